/* SPDX-License-Identifier: MIT */
/*
 * The line rules (line_rules.cpp), as pure functions on a line as the text
 * layer delivers it: a line's class, the section rule, the split at the
 * delimiters, the name rule, and the header search.
 */
#ifndef CFGFILE_LINE_RULES_H
#define CFGFILE_LINE_RULES_H

#include "cfgfile.h"
#include "textfile.h"

#include <string_view>

namespace cfgfile::detail {

enum class line_class { comment, header, entry };

/* A line's class is decided by its first character alone. */
inline line_class classify(std::string_view line)
{
    if (!line.empty() && line[0] == '#') return line_class::comment;
    if (!line.empty() && line[0] == '[') return line_class::header;
    return line_class::entry;
}

/* The line begins with section, compared over section's length with ASCII
   letter case ignored; a line shorter than section never matches. */
bool matches_section(std::string_view line, std::string_view section);

/* Some line can begin with section: a line read holds at most max_piece
   characters, an LF only as its last one, and never a byte 26. */
bool matchable_section(std::string_view section);

/* The header search shared by the reader and the updater: reads up to and
   including the first piece that matches section, which it delivers in
   line; the end when none does.  The pieces in front of it go to copy, when
   given, as put_line writes them.  Only pieces that begin with the header
   text's first character (in either case; an LF also as a CR LF's CR) are
   read as lines; the others are passed over in bulk. */
read_result find_section(text_reader &in, std::string_view section, std::string_view &line, text_writer *copy);

struct split_line {
    bool has_name = false;      /* false: the line holds only delimiters */
    std::string_view name;
    std::string_view value;     /* empty when the value text is missing */
};

/* Splits an entry line at the delimiters '=', LF and CR: the first run of
   non-delimiters is the name text, the next the value text. */
split_line split(std::string_view line);

/* Whole texts equal, ASCII letter case ignored.  A NULL row name names
   nothing. */
bool names_row(std::string_view name, const char *row_name);

/* The entry line written for a row of this name names the row when read
   again: a name that is empty, holds a delimiter or a byte 26, begins a
   comment or a header, or fills a piece can never be named by a line. */
bool nameable(const char *row_name);

/* Which entry lines can name a row of a table, told from their first byte:
   a name text begins with the line's first byte unless that is a delimiter,
   so a line that begins with anything else names a row only when some row's
   name begins with the same byte, ASCII letter case ignored.  Lines that
   cannot are passed over without a split. */
class name_starts {
public:
    explicit name_starts(const config_entry *table);
    /* The entry line may name a row of table, the one given to the
       constructor: its first byte may begin a name, and where the name text
       begins at the line's start, some row's name is that text.  line is
       not empty, as every line read delivers. */
    bool may_name(std::string_view line, const config_entry *table) const;
    /* The first characters of the pieces a section's reading must look
       at: those of header lines and of lines that may name a row. */
    const bool (&section_stops() const)[256] { return stops_; }

private:
    bool may_[256];
    bool stops_[256];
};

} // namespace cfgfile::detail

#endif
