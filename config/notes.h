/* SPDX-License-Identifier: MIT */
/*
 * The options of one call and its messages and notes (notes.cpp), and the
 * counts the noted paths keep: the rows of a table, the lines of a file.
 */
#ifndef CFGFILE_NOTES_H
#define CFGFILE_NOTES_H

#include "cfgfile.h"
#include "textfile.h"

#include <cstddef>
#include <string_view>

namespace cfgfile::detail {

/*
 * One call's options as the library uses them, read from a caller's
 * cfgfile_options no further than its size, and the one place that prints
 * the two messages or hands them, and every note, to the note function.
 */
struct call_context {
    const char *path = nullptr;
    cfgfile_note_fn note = nullptr;
    void *note_context = nullptr;
    unsigned char *found = nullptr;   /* rows flags, all 0 at the start */
    std::size_t rows = 0;             /* rows in front of the end row */
    bool keep_line_ends = false;
    bool add_missing = false;
    /* The bound on a wait for a turn in milliseconds, 0 (or less) for the
       default. */
    int lock_wait_ms = 0;

    /* The options of a call of path with table; NULL options are none. */
    call_context(const char *path, const config_entry *table, const cfgfile_options *options);
    call_context(const char *p) : path(p) {}

    bool notes() const { return note != nullptr; }
    /* The bound as the seam's locks take it: 0 for the default. */
    unsigned wait_ms() const { return lock_wait_ms > 0 ? static_cast<unsigned>(lock_wait_ms) : 0u; }
    /* Flags row number i as found. */
    void mark_found(const config_entry *table, const config_entry *row) const
    {
        if (found) found[row - table] = 1;
    }
    /* A call that fails leaves no flag set. */
    void clear_found() const;
    /* The end of a public call that returned r: on success errno as the
       caller had it (saved), on -1 no flag set and the failure told. */
    int finish(int r, int saved) const;
    /* A call refused before it opened anything: -1 with error, told. */
    int refuse(int error) const;

    /* "Error in Config structure (Contact author)." for row. */
    void table_message(const config_entry &row) const;
    /* "Error in Config file <path> on line <piece>" for row, named by the
       line numbered line in the file (0 where not counted). */
    void file_message(int piece, int line, const config_entry &row) const;
    /* A note of kind with its message, for the note function only. */
    void tell(int kind, int line, const char *name, const char *message) const;
};

/* The notes on one entry line of a section that names no row: a near miss
   (its name with the blanks and tabs around it removed, or the row name
   that follows its leading blanks and tabs, names a row, which it returns)
   or an unknown name (nullptr). */
const config_entry *near_miss(std::string_view name, std::string_view line, const config_entry *table);

/* The long-line note on line. */
void tell_long_line(const call_context &ctx, int line);

/* The rows of table in front of its end row. */
inline std::size_t row_count(const config_entry *table)
{
    std::size_t n = 0;
    for (const config_entry *row = table; row && row->value; ++row) ++n;
    return n;
}

/* The numbers in the file of the lines the pieces read belong to, counted
   a piece at a time (the pieces of a long line share one). */
struct line_counter {
    int line = 0;             /* the current piece's line */
    bool continues = false;   /* the next piece continues the current line */
    bool told_long = false;   /* the current line's long-line note is out */

    /* Counts piece; true for the first piece of a line's tail, where the
       line shows itself longer than one piece. */
    bool count(std::string_view piece)
    {
        bool tail = continues;
        if (!continues) {
            bump(line);
            told_long = false;
        }
        continues = piece.empty() || piece.back() != '\n';
        if (!tail || told_long) return false;
        told_long = true;
        return true;
    }
};

} // namespace cfgfile::detail

#endif
