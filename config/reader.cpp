// SPDX-License-Identifier: MIT
/*
 * input_config: one pass over the file, front to back.  The header search
 * reads as lines only the pieces that can begin the header; in the section,
 * the entry lines that can name a row are split and assigned to every row
 * they name.  Nothing is ever written.  The file is read under a shared lock, which an update holds
 * exclusively from before it reads the file until the file holds its new
 * text; after a crash that left the file's record (see record.cpp), the
 * complete text is read where recovery.cpp finds it.
 */
#include "detail.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

using namespace cfgfile::detail;

namespace {

/* Opens path locked, and in attaches wherever its complete text lies (see
   recovery.cpp); file stays open (and locked) while in reads, and found
   holds a text read from a record.  False with errno. */
bool open_text(const char *path, handle_guard &file, recovery &found, text_reader &in)
{
    file.h = os_open(path, open_read);
    if (file.h == os_handle::none) return false;
    /* Locked first, so that the length seen is that of a complete text. */
    if (!os_lock(file.h, false)) return false;
    file_info info;
    if (!os_info(file.h, info)) return false;
    /* A directory opens for reading here but is no configuration file. */
    if (info.kind == file_kind::directory) {
        errno = EISDIR;
        return false;
    }
    /* Anything else that reads (a pipe, /dev/fd/N) is read as it comes. */
    if (info.kind != file_kind::regular) return in.attach(file.h, false);
    find_text(file.h, info, found);
    switch (found.place) {
    case text_place::file:
        in.expect(info.size);
        return in.attach(file.h, false);
    case text_place::temp: {
        os_handle temp = found.temp.h;
        found.temp.h = os_handle::none;
        return in.attach(temp, true);
    }
    case text_place::record: return in.attach(found.rec.text, static_cast<std::size_t>(found.rec.length));
    case text_place::missing: errno = ENOENT; return false;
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

namespace {

int read_section(const char *path, const struct config_entry *table, const char *section)
{
    handle_guard file(os_handle::none);
    recovery found;
    text_reader in;
    if (!open_text(path, file, found, in)) return -1;
    return read_section_lines(in, table, section, path);
}

} // namespace

extern "C" CFGFILE_EXPORT int input_config(const char *path, const struct config_entry *table, const char *section)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int saved = errno;
    int r = read_section(path, table, section);
    if (r >= 0) errno = saved;
    return r;
}
