// SPDX-License-Identifier: MIT
/*
 * input_config: one pass over the file, front to back.  The header search
 * reads as lines only the pieces that can begin the header; in the section,
 * the entry lines that can name a row are split and assigned to every row
 * they name.  Nothing is ever written.  The file is read under a shared lock, which an update holds
 * exclusively from before it reads the file until the file holds its new
 * text; after a crash that left the file's record (see record.cpp), the
 * complete text is read where recovery.cpp finds it.  Nothing that another
 * program puts in the way holds the call for ever: the file is opened
 * without waiting, the wait for its lock is bounded, and pipes and FIFOs
 * are read into memory, up to a limit, before their text is looked at.
 */
#include "reader.h"
#include "conversions.h"
#include "copy.h"
#include "export.h"
#include "failure.h"
#include "guards.h"
#include "line_rules.h"
#include "notes.h"
#include "platform.h"
#include "recovery.h"
#include "textfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace cfgfile::detail;

namespace {

/* The text of a pipe or FIFO, read into memory up to max_stream_text
   bytes: one more fails with EFBIG, since such a source may never end.  A
   FIFO is read without waiting: what it holds now is its text, and one
   without a writer is empty, so that a FIFO that someone made in place of
   a missing file cannot hold the caller.  An unnamed pipe, which only the
   caller can have handed over (as /dev/fd/N), is read to its end as cat
   would.  Devices and sockets, and FIFOs of another user than the caller
   or the system's administrator, are refused (ENOTSUP). */
int read_stream(os_handle h, const file_info &info, buffer_guard &text, std::size_t &length)
{
    length = 0;
    stream_kind kind = os_stream_kind(h);
    if (kind != stream_kind::pipe && (kind != stream_kind::fifo || !os_owned_or_system(info))) return ENOTSUP;
    if (kind == stream_kind::pipe)
        if (int e = os_set_blocking(h)) return e;
    std::size_t size = 0;
    for (;;) {
        if (length == size) {
            if (size > max_stream_text) return EFBIG;
            std::size_t grown = size == 0 ? 4096 : size * 2;
            if (grown > max_stream_text + 1) grown = max_stream_text + 1;
            char *p = static_cast<char *>(std::realloc(text.p, grown));
            if (!p) return ENOMEM;
            text.p = p;
            size = grown;
        }
        std::size_t n = 0;
        int e = kind == stream_kind::fifo ? os_read_available(h, text.p + length, size - length, n)
                                          : os_read(h, text.p + length, size - length, n);
        if ((e == 0 && n == 0) || (e == EAGAIN && kind == stream_kind::fifo)) break;
        if (e) return e;
        length += n;
    }
    if (length > max_stream_text) return EFBIG;
    return 0;
}

/* Opens path locked, and in attaches wherever its complete text lies (see
   recovery.cpp); file stays open (and locked) while in reads, and found
   holds a text read from a record (through recorded, which takes the rest
   from the file itself where the record holds only the changed bytes),
   stream one read from a pipe or FIFO.
   The error of a failure, else 0. */
int open_text(const char *path, unsigned wait_ms, handle_guard &file, recovery &found, text_source &recorded,
              buffer_guard &stream, text_reader &in)
{
    /* Opened without waiting: a FIFO without a writer would hold the open
       for ever. */
    if (int e = os_open(path, open_read | open_nonblock | open_protected, file.h)) {
        /* Only what is no regular file gives ENXIO (a socket, a device
           without its driver), and it is refused as such. */
        return e == ENXIO ? ENOTSUP : e;
    }
    file_info info;
    if (int e = os_info(file.h, info)) return e;
    /* A directory opens for reading here but is no configuration file. */
    if (info.kind == file_kind::directory) return EISDIR;
    if (info.kind != file_kind::regular) {
        std::size_t length = 0;
        if (int e = read_stream(file.h, info, stream, length)) return e;
        return in.attach(stream.p, length) ? 0 : in.error();
    }
    /* Locked first, so that the length seen is that of a complete text. */
    if (int e = os_set_blocking(file.h)) return e;
    if (int e = os_lock(file.h, false, wait_ms)) return failed(failed_file::config, failed_step::lock, e);
    if (int e = os_info(file.h, info)) return e;
    find_text(file.h, info, found);
    switch (found.place) {
    case text_place::file:
        /* A size of 0 may be a file whose size the system does not know
           (under /proc): it is read to its end. */
        if (info.size > 0) in.expect(info.size);
        return in.attach(file.h, false) ? 0 : in.error();
    case text_place::temp: {
        os_handle temp = found.temp.h;
        found.temp.h = os_handle::none;
        return in.attach(temp, true) ? 0 : failed(failed_file::temp, failed_step::read, in.error());
    }
    case text_place::record:
        recorded = recorded_text(file.h, found.rec);
        return in.attach(recorded) ? 0 : in.error();
    case text_place::missing: return ENOENT;
    case text_place::busy:
    case text_place::failed: return failed(failed_file::config, failed_step::record, found.error);
    }
    return EIO;
}

} // namespace

int cfgfile::detail::read_section_lines(text_reader &in, const config_entry *table, const char *section,
                                        const char *path)
{
    return read_section_lines(in, table, section, call_context(path));
}

namespace {

/* One line's name text as a C string for a note; name texts are pieces of
   at most max_piece characters. */
struct name_text {
    char text[max_piece + 1];
    explicit name_text(std::string_view name)
    {
        std::memcpy(text, name.data(), name.size());
        text[name.size()] = '\0';
    }
};

/* The notes on a value text that row's conversion did not take whole. */
void tell_fit(const call_context &ctx, int line, const config_entry &row, std::string_view value)
{
    const char *why = nullptr;
    switch (fit_value(row, value)) {
    case value_fit::whole: return;
    case value_fit::none: why = "holds no value of its type: the variable keeps its value"; break;
    case value_fit::partial: why = "holds more than a number: only the number in front was read"; break;
    case value_fit::out_of_range:
        why = row.type == CFG_FLOAT || row.type == CFG_DOUBLE
                  ? "holds a number beyond its type: the variable keeps its value"
                  : "holds a number beyond its type: it was stored wrapped around";
        break;
    }
    char message[max_piece + 160];
    std::snprintf(message, sizeof message, "line %d: the value \"%.*s\" of %s %s", line, int(value.size()),
                  value.data(), row.name, why);
    ctx.tell(CFGFILE_NOTE_BAD_VALUE, line, row.name, message);
}

/* The reading of a section with notes: every piece is read, so that each
   line has its number in the file.  Counts, variables and messages are the
   plain reading's. */
int read_noted(text_reader &in, const config_entry *table, const char *section, const call_context &ctx)
{
    std::string_view line;
    line_counter lines;
    if (section) {
        std::string_view header(section);
        for (;;) {
            read_result r = in.read_line(line);
            if (r != read_result::line) {
                char message[64];
                std::snprintf(message, sizeof message, "the section's header line was not found");
                ctx.tell(CFGFILE_NOTE_NO_SECTION, 0, nullptr, message);
                return 0;
            }
            lines.count(line);
            if (matches_section(line, header)) break;
        }
    }

    /* Which rows a line has assigned, for the notes on repeated ones. */
    const std::size_t rows = row_count(table) + 1;
    buffer_guard assigned(rows);
    if (assigned.p) std::memset(assigned.p, 0, rows);

    int count = 0;
    int piece_number = 0;
    while (in.read_line(line) == read_result::line) {
        bump(piece_number);
        if (lines.count(line)) tell_long_line(ctx, lines.line);
        line_class kind = classify(line);
        if (kind == line_class::header) break;
        if (kind == line_class::comment) continue;
        split_line entry = split(line);
        if (!entry.has_name) continue;
        bool named = false;
        for (const config_entry *row = table; row && row->value; ++row) {
            if (!names_row(entry.name, row->name)) continue;
            named = true;
            if (!valid_type(row->type)) {
                ctx.file_message(piece_number, lines.line, *row);
                continue;
            }
            tell_fit(ctx, lines.line, *row, entry.value);
            read_value(*row, entry.value);
            bump(count);
            ctx.mark_found(table, row);
            std::size_t i = static_cast<std::size_t>(row - table);
            if (assigned.p && assigned.p[i]) {
                char message[max_piece + 96];
                std::snprintf(message, sizeof message, "line %d assigns %s again: the last value read stays",
                              lines.line, row->name);
                ctx.tell(CFGFILE_NOTE_REPEATED, lines.line, row->name, message);
            }
            if (assigned.p) assigned.p[i] = 1;
        }
        if (named) continue;
        name_text name(entry.name);
        char message[2 * max_piece + 128];
        if (const config_entry *row = near_miss(entry.name, line, table)) {
            std::snprintf(message, sizeof message,
                          "line %d: \"%s\" names no row: the blanks and tabs around a name are part of it "
                          "(without them it would name %s)",
                          lines.line, name.text, row->name);
            ctx.tell(CFGFILE_NOTE_NEAR_MISS, lines.line, row->name, message);
        } else {
            std::snprintf(message, sizeof message, "line %d: \"%s\" names no row", lines.line, name.text);
            ctx.tell(CFGFILE_NOTE_UNKNOWN, lines.line, name.text, message);
        }
    }
    return count;
}

} // namespace

int cfgfile::detail::read_section_lines(text_reader &in, const config_entry *table, const char *section,
                                        const call_context &ctx)
{
    if (ctx.notes()) return read_noted(in, table, section, ctx);

    std::string_view line;
    if (section) {
        /* A read error ends the search as the end of the file would. */
        if (find_section(in, section, line, nullptr) != read_result::line) return 0;
    }

    int count = 0;
    int line_number = 0;
    name_starts starts(table);
    /* A read error ends the section as the end of the file would. */
    while (in.skip_pieces(starts.section_stops(), line_number, nullptr) && in.read_line(line) == read_result::line) {
        bump(line_number);
        line_class kind = classify(line);
        if (kind == line_class::header) break;
        if (kind == line_class::comment || !starts.may_name(line, table)) continue;
        split_line entry = split(line);
        if (!entry.has_name) continue;
        for (const config_entry *row = table; row && row->value; ++row) {
            if (!names_row(entry.name, row->name)) continue;
            if (valid_type(row->type)) {
                read_value(*row, entry.value);
                bump(count);
                ctx.mark_found(table, row);
            } else {
                ctx.file_message(line_number, 0, *row);
            }
        }
    }
    return count;
}

namespace {

call_result read_section(const struct config_entry *table, const char *section, const call_context &ctx)
{
    handle_guard file(os_handle::none);
    recovery found;
    text_source recorded;
    buffer_guard stream(0);
    text_reader in;
    if (int e = open_text(ctx.path, ctx.wait_ms(), file, found, recorded, stream, in))
        return {-1, failed(failed_file::config, failed_step::open, e)};
    return {read_section_lines(in, table, section, ctx)};
}

/* Both entries: the result and errno of one read. */
int input(const struct config_entry *table, const char *section, const call_context &ctx)
{
    clear_failure();
    if (!ctx.path) return ctx.refuse(EINVAL);
    const int saved = errno;
    return ctx.finish(read_section(table, section, ctx), saved);
}

} // namespace

extern "C" CFGFILE_EXPORT int input_config(const char *path, const struct config_entry *table, const char *section)
{
    return input(table, section, call_context(path));
}

extern "C" CFGFILE_EXPORT int input_config_with(const char *path, const config_entry *table, const char *section,
                                                const cfgfile_options *options)
{
    return input(table, section, call_context(path, table, options));
}
