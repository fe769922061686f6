// SPDX-License-Identifier: MIT
/*
 * The options of input_config_with and update_config_with, and the notes
 * they hand out.  A caller's cfgfile_options is read no further than the
 * size it gives, so that a program built against an older header, with a
 * shorter struct, keeps working.  The two messages go to stdout, as they
 * always have, unless a note function takes them; the other notes exist
 * only for a note function.
 */
#include "notes.h"
#include "failure.h"
#include "guards.h"
#include "line_rules.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace cfgfile::detail {

namespace {

/* The field lies wholly inside the first size bytes the caller has. */
#define CFGFILE_HAS_FIELD(options, field) \
    ((options)->size >= offsetof(cfgfile_options, field) + sizeof((options)->field))

constexpr bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

/* A row whose name is the whole of text, ASCII letter case ignored. */
const config_entry *row_named(std::string_view text, const config_entry *table)
{
    if (text.empty()) return nullptr;
    for (const config_entry *row = table; row && row->value; ++row) {
        if (names_row(text, row->name)) return row;
    }
    return nullptr;
}

} // namespace

call_context::call_context(const char *p, const config_entry *table, const cfgfile_options *options) : path(p)
{
    if (!options) return;
    if (CFGFILE_HAS_FIELD(options, note)) note = options->note;
    if (CFGFILE_HAS_FIELD(options, context)) note_context = options->context;
    if (CFGFILE_HAS_FIELD(options, found)) found = options->found;
    if (CFGFILE_HAS_FIELD(options, line_ends)) keep_line_ends = options->line_ends == CFGFILE_LINE_ENDS_KEEP;
    if (CFGFILE_HAS_FIELD(options, add_missing)) add_missing = options->add_missing != 0;
    if (CFGFILE_HAS_FIELD(options, lock_wait_ms)) lock_wait_ms = options->lock_wait_ms;
    rows = row_count(table);
    if (found && rows > 0) std::memset(found, 0, rows);
}

void call_context::clear_found() const
{
    if (found && rows > 0) std::memset(found, 0, rows);
}

int call_context::finish(int r, int saved) const
{
    if (r >= 0) {
        errno = saved;
    } else {
        clear_found();
        tell_failure(*this);
    }
    return r;
}

int call_context::refuse(int error) const
{
    errno = error;
    tell_failure(*this);
    return -1;
}

void call_context::table_message(const config_entry &row) const
{
    static const char text[] = "Error in Config structure (Contact author).";
    if (!note) {
        std::printf("%s\n", text);
        return;
    }
    tell(CFGFILE_NOTE_TABLE, 0, row.name, text);
}

void call_context::file_message(int piece, int line, const config_entry &row) const
{
    if (!note) {
        std::printf("Error in Config file %s on line %d\n", path, piece);
        return;
    }
    /* The text as it would have been printed, however long the path. */
    static const char form[] = "Error in Config file %s on line %d";
    char small[256];
    int n = std::snprintf(small, sizeof small, form, path, piece);
    if (n >= 0 && std::size_t(n) >= sizeof small) {
        buffer_guard big(std::size_t(n) + 1);
        if (big.p) {
            std::snprintf(big.p, std::size_t(n) + 1, form, path, piece);
            tell(CFGFILE_NOTE_FILE, line, row.name, big.p);
            return;
        }
    }
    tell(CFGFILE_NOTE_FILE, line, row.name, small);
}

void call_context::tell(int kind, int line, const char *name, const char *message) const
{
    if (!note) return;
    cfgfile_note n;
    n.kind = kind;
    n.path = path;
    n.line = line;
    n.name = name;
    n.message = message;
    note(note_context, &n);
}

void tell_long_line(const call_context &ctx, int line)
{
    char message[96];
    std::snprintf(message, sizeof message,
                  "line %d is longer than 253 characters: its tail was read as lines of their own", line);
    ctx.tell(CFGFILE_NOTE_LONG_LINE, line, nullptr, message);
}

const config_entry *near_miss(std::string_view name, std::string_view line, const config_entry *table)
{
    std::string_view trimmed = name;
    while (!trimmed.empty() && is_blank_or_tab(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_blank_or_tab(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.size() != name.size()) {
        if (const config_entry *row = row_named(trimmed, table)) return row;
    }
    /* "  port 9000": blanks or tabs, then a row's name and a blank. */
    if (line.empty() || !is_blank_or_tab(line.front())) return nullptr;
    std::string_view rest = name;
    while (!rest.empty() && is_blank_or_tab(rest.front())) rest.remove_prefix(1);
    for (std::size_t k = 1; k < rest.size(); ++k) {
        if (is_blank_or_tab(rest[k])) {
            if (const config_entry *row = row_named(rest.substr(0, k), table)) return row;
            break;
        }
    }
    return nullptr;
}

} // namespace cfgfile::detail
