/*
 * input_config: one pass over the file, front to back.  The header search
 * looks at each line only as far as the header text reaches; the section's
 * entry lines are split and assigned to every row they name.  The file is
 * never written.
 */
#include "detail.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

using namespace cfgfile::detail;

namespace {

/* The whole read: the count, or -1 with errno set to the reason. */
int read_section(const char *path, const struct config_entry *table, const char *section)
{
    text_reader in;
    int err = 0;
    if (!in.open(path, err)) {
        errno = err;
        return -1;
    }

    std::string_view line;
    if (section) {
        std::string_view header(section);
        for (;;) {
            /* A read error ends the search as the end of the file would. */
            if (in.read_line(line) != read_result::line) return 0;
            if (may_match_section(line, header) && matches_section(line, header)) break;
        }
    }

    int count = 0;
    int line_number = 0;
    while (in.read_line(line) == read_result::line) {
        bump(line_number);
        line_class kind = classify(line);
        if (kind == line_class::header) break;
        if (kind == line_class::comment) continue;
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

} // namespace

extern "C" CFGFILE_EXPORT int input_config(const char *path, const struct config_entry *table, const char *section)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    /* A count leaves errno as the caller had it, whatever the calls on the
       way set (a read error ends the section and still gives a count). */
    const int caller_errno = errno;
    int result = read_section(path, table, section);
    if (result >= 0) errno = caller_errno;
    return result;
}
