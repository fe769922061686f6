// SPDX-License-Identifier: MIT
/*
 * input_config: one pass over the file, front to back.  The header search
 * reads as lines only the pieces that can begin the header; in the section,
 * the entry lines that can name a row are split and assigned to every row
 * they name.  Nothing is ever written.  The file is read under a shared lock, which an update holds
 * exclusively from before it reads the file until the file holds its new
 * text; after a crash that left the file's record (see record.cpp), the
 * complete text is read where the record says it lies.  Nothing that
 * another program puts in the way holds the call for ever: the file is
 * opened without waiting, the wait for its lock is bounded, and pipes and
 * FIFOs are read into memory, up to a limit, before their text is looked at.
 */
#include "detail.h"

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
bool read_stream(os_handle h, const file_info &info, buffer_guard &text, std::size_t &length)
{
    length = 0;
    stream_kind kind = os_stream_kind(h);
    if (kind != stream_kind::pipe && (kind != stream_kind::fifo || !os_owned_or_system(info))) {
        errno = ENOTSUP;
        return false;
    }
    if (kind == stream_kind::pipe && !os_set_blocking(h)) return false;
    std::size_t size = 0;
    for (;;) {
        if (length == size) {
            if (size > max_stream_text) {
                errno = EFBIG;
                return false;
            }
            std::size_t grown = size == 0 ? 4096 : size * 2;
            if (grown > max_stream_text + 1) grown = max_stream_text + 1;
            char *p = static_cast<char *>(std::realloc(text.p, grown));
            if (!p) {
                errno = ENOMEM;
                return false;
            }
            text.p = p;
            size = grown;
        }
        std::ptrdiff_t n = kind == stream_kind::fifo ? os_read_available(h, text.p + length, size - length)
                                                     : os_read(h, text.p + length, size - length);
        if (n == 0 || (n < 0 && kind == stream_kind::fifo && errno == EAGAIN)) break;
        if (n < 0) return false;
        length += static_cast<std::size_t>(n);
    }
    if (length > max_stream_text) {
        errno = EFBIG;
        return false;
    }
    return true;
}

/* Opens path locked, and in attaches wherever its complete text lies; file
   stays open (and locked) while in reads, and rec holds a text read from a
   record, stream one read from a pipe or FIFO.  False with errno. */
bool open_text(const char *path, unsigned wait_ms, handle_guard &file, update_record &rec, buffer_guard &stream,
               text_reader &in)
{
    /* Opened without waiting: a FIFO without a writer would hold the open
       for ever. */
    file.h = os_open(path, open_read | open_nonblock | open_protected);
    if (file.h == os_handle::none) {
        /* Only what is no regular file gives ENXIO (a socket, a device
           without its driver), and it is refused as such. */
        if (errno == ENXIO) errno = ENOTSUP;
        return false;
    }
    file_info info;
    if (!os_info(file.h, info)) return false;
    /* A directory opens for reading here but is no configuration file. */
    if (info.kind == file_kind::directory) {
        errno = EISDIR;
        return false;
    }
    if (info.kind != file_kind::regular) {
        std::size_t length = 0;
        return read_stream(file.h, info, stream, length) && in.attach(stream.p, length);
    }
    /* Locked first, so that the length seen is that of a complete text. */
    if (!os_set_blocking(file.h) || !os_lock(file.h, false, wait_ms) || !os_info(file.h, info)) return false;
    os_handle temp = os_handle::none;
    switch (locate_text(file.h, info, rec, temp)) {
    case text_place::file:
    case text_place::stale:
        /* A size of 0 may be a file whose size the system does not know
           (under /proc): it is read to its end. */
        if (info.size > 0) in.expect(info.size);
        return in.attach(file.h, false);
    case text_place::temp: return in.attach(temp, true);
    case text_place::record: return in.attach(rec.text, static_cast<std::size_t>(rec.length));
    case text_place::created: errno = ENOENT; return false;
    case text_place::busy:
    case text_place::failed: return false;
    }
    return false;
}

} // namespace

int cfgfile::detail::read_section_lines(text_reader &in, const config_entry *table, const char *section,
                                        const char *path)
{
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
            } else {
                std::printf("Error in Config file %s on line %d\n", path, line_number);
            }
        }
    }
    return count;
}

int cfgfile::detail::read_section(const char *path, const struct config_entry *table, const char *section,
                                  unsigned wait_ms)
{
    handle_guard file(os_handle::none);
    update_record rec;
    buffer_guard stream(0);
    text_reader in;
    if (!open_text(path, wait_ms, file, rec, stream, in)) return -1;
    return read_section_lines(in, table, section, path);
}

extern "C" CFGFILE_EXPORT int input_config(const char *path, const struct config_entry *table, const char *section)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int saved = errno;
    int r = read_section(path, table, section, 0);
    if (r >= 0) errno = saved;
    return r;
}
