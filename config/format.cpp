/*
 * The line rules shared by the reader and the updater, as pure functions on
 * a line as the text-mode layer delivers it: which section a header line
 * opens, how an entry line splits into name and value, and when a name names
 * a table row.
 */
#include "detail.h"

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
    std::size_t n = std::strlen(row_name);
    return n == name.size() && equal_folded(name.data(), row_name, n);
}

} // namespace cfgfile::detail
