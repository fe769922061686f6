// SPDX-License-Identifier: MIT
/*
 * The line rules shared by the reader and the updater, as pure functions on
 * a line as the text-mode layer delivers it: which section a header line
 * opens, how an entry line splits into name and value, and when a name names
 * a table row.
 */
#include "line_rules.h"
#include "textfile.h"

#include <cstring>

namespace cfgfile::detail {

namespace {
constexpr bool is_delimiter(char c) { return c == '=' || c == '\n' || c == '\r'; }

/* Equal lengths assumed: byte for byte, ASCII letter case ignored. */
bool equal_folded(const char *a, const char *b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}
} // namespace

bool matches_section(std::string_view line, std::string_view section)
{
    return line.size() >= section.size() && equal_folded(line.data(), section.data(), section.size());
}

bool matchable_section(std::string_view section)
{
    std::size_t lf = section.find('\n');
    return section.size() <= max_piece && section.find(ctrl_z) == std::string_view::npos &&
           (lf == std::string_view::npos || lf + 1 == section.size());
}

read_result find_section(text_reader &in, std::string_view section, std::string_view &line, text_writer *copy)
{
    /* An empty header text matches the first piece. */
    if (section.empty()) return in.read_line(line);
    for (;;) {
        if (!in.skip_to(section, copy)) return read_result::error;
        read_result r = in.read_line(line);
        if (r != read_result::line || matches_section(line, section)) return r;
        if (copy) copy->put_line(line, in.line_crlf());
    }
}

split_line split(std::string_view line)
{
    split_line out;
    /* A NUL byte read from the file ends the texts as a terminator would;
       the bytes behind it are still kept when the line is copied. */
    if (const void *nul = std::memchr(line.data(), '\0', line.size()))
        line = line.substr(0, static_cast<std::size_t>(static_cast<const char *>(nul) - line.data()));
    std::size_t i = 0, n = line.size();
    while (i < n && is_delimiter(line[i])) ++i;
    if (i == n) return out;
    std::size_t start = i;
    while (i < n && !is_delimiter(line[i])) ++i;
    out.has_name = true;
    out.name = line.substr(start, i - start);
    while (i < n && is_delimiter(line[i])) ++i;
    start = i;
    while (i < n && !is_delimiter(line[i])) ++i;
    out.value = line.substr(start, i - start);
    return out;
}

bool names_row(std::string_view name, const char *row_name)
{
    if (!row_name) return false;
    /* Most names differ early: the row name is read only that far. */
    for (std::size_t i = 0; i < name.size(); ++i)
        if (row_name[i] == '\0' || fold(row_name[i]) != fold(name[i])) return false;
    return row_name[name.size()] == '\0';
}

bool nameable(const char *row_name)
{
    if (!row_name || row_name[0] == '\0') return false;
    std::string_view name(row_name);
    /* Its delimiter must end the line's first piece for the whole name to
       be read. */
    if (name.size() >= max_piece || classify(name) != line_class::entry) return false;
    for (char c : name) {
        if (is_delimiter(c) || c == ctrl_z) return false;
    }
    return true;
}

bool name_starts::may_name(std::string_view line, const config_entry *table) const
{
    unsigned char first = static_cast<unsigned char>(line[0]);
    if (!may_[first]) return false;
    /* Delimiters first: the split finds where the name begins. */
    if (is_delimiter(line[0])) return true;
    /* Otherwise the name text is the line up to its first delimiter or NUL. */
    for (const config_entry *row = table; row && row->value; ++row) {
        const char *name = row->name;
        if (!name) continue;
        std::size_t i = 0;
        while (name[i] != '\0' && i < line.size() && fold(name[i]) == fold(line[i])) ++i;
        if (name[i] == '\0' && (i == line.size() || is_delimiter(line[i]) || line[i] == '\0')) return true;
    }
    return false;
}

name_starts::name_starts(const config_entry *table)
{
    std::memset(may_, 0, sizeof may_);
    /* The split passes over delimiters in front of a name: these lines
       take it.  An LF first is the whole piece, and a NUL first ends the
       texts: neither leaves a name. */
    for (unsigned char c : {'=', '\r'}) may_[c] = true;
    for (const config_entry *row = table; row && row->value; ++row) {
        if (!row->name || !row->name[0]) continue;
        char c = row->name[0];
        may_[static_cast<unsigned char>(c)] = true;
        if (c >= 'a' && c <= 'z') may_[static_cast<unsigned char>(c - 'a' + 'A')] = true;
        if (c >= 'A' && c <= 'Z') may_[static_cast<unsigned char>(fold(c))] = true;
    }
    std::memcpy(stops_, may_, sizeof stops_);
    stops_[static_cast<unsigned char>('[')] = true;
    stops_[static_cast<unsigned char>('#')] = false;
}

} // namespace cfgfile::detail
