/* SPDX-License-Identifier: MIT */
/*
 * The line rules the plain way, as the definition that the library's fast
 * paths are checked against: a line read that takes one character at a time
 * from the file's bytes in memory, a header search that reads every piece as
 * a line, and the reader and the updater's new text built from those, with
 * messages kept in a string.  Only the pure rules (section rule, split, name
 * rule) and the value conversions come from the library; they have no fast
 * path of their own.  Shared by the differential test and a fuzz target.
 */
#ifndef CFGFILE_TESTS_REFERENCE_H
#define CFGFILE_TESTS_REFERENCE_H

#include "line_rules.h"
#include "conversions.h"
#include "textfile.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace reference {

using namespace cfgfile::detail;

/* The text-mode line read over a file's bytes; a byte-order mark that
   begins the data is no part of the first line. */
class line_reader {
public:
    explicit line_reader(std::string_view bytes) : data_(bytes.substr(0, bytes.find('\x1a')))
    {
        if (data_.substr(0, byte_order_mark.size()) == byte_order_mark) {
            pos_ = byte_order_mark.size();
            mark_ = true;
        }
    }

    /* The next piece into line (it keeps what it held when there is none):
       characters until an LF is stored, max_piece are stored, or the data
       has ended. */
    bool read(std::string &line)
    {
        std::string piece;
        while (piece.size() < max_piece) {
            int c = get();
            if (c < 0) {
                eof_ = true;
                break;
            }
            piece += char(c);
            if (c == '\n') break;
        }
        if (piece.empty()) return false;
        line = piece;
        return true;
    }

    bool at_end() const { return eof_; }
    bool has_mark() const { return mark_; }

private:
    /* One character after the translation: CR LF arrives as LF. */
    int get()
    {
        if (pos_ == data_.size()) return -1;
        char c = data_[pos_++];
        if (c == '\r' && pos_ < data_.size() && data_[pos_] == '\n') {
            ++pos_;
            return '\n';
        }
        return static_cast<unsigned char>(c);
    }

    std::string_view data_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool mark_ = false;
};

/* The text-mode write: each LF as CR LF.  Text that would begin with a
   mark's bytes gets a mark in front, so that a reader keeps them. */
struct text_out {
    std::string bytes;
    bool started = false;
    bool open = false;   /* the last line written has no line end */

    void put(std::string_view text)
    {
        if (text.empty()) return;
        if (!started && text.substr(0, byte_order_mark.size()) == byte_order_mark) bytes += byte_order_mark;
        started = true;
        for (char c : text) {
            if (c == '\n') bytes += '\r';
            bytes += c;
        }
        open = text.back() != '\n';
    }
    void put_mark()
    {
        started = true;
        bytes += byte_order_mark;
    }
};

/* Reads pieces until one matches section; those in front go to copy. */
inline bool find_section(line_reader &in, std::string_view section, std::string &line, text_out *copy)
{
    while (in.read(line)) {
        if (matches_section(line, section)) return true;
        if (copy) copy->put(line);
    }
    return false;
}

inline std::string message(const char *path, int line_number)
{
    char text[64];
    std::snprintf(text, sizeof text, " on line %d\n", line_number);
    return std::string("Error in Config file ") + path + text;
}

struct outcome {
    int result = 0;
    text_out text;          /* the updater's new file text */
    std::string messages;   /* what the library prints on stdout */
};

/* input_config on a file that opens: every piece of the section is split. */
inline outcome input(std::string_view bytes, const config_entry *table, const char *section, const char *path)
{
    outcome out;
    line_reader in(bytes);
    std::string line;
    if (section && !find_section(in, section, line, nullptr)) return out;
    int line_number = 0;
    while (in.read(line)) {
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
                bump(out.result);
            } else {
                out.messages += message(path, line_number);
            }
        }
    }
    return out;
}

inline void put_entry(text_out &out, std::string_view name, const config_entry &row)
{
    char scratch[value_text_size];
    out.put(name);
    out.put("=");
    out.put(write_value(row, name.size(), scratch));
    out.put("\n");
}

/* The header, when given, and one entry line per valid row. */
inline void put_section(outcome &out, const config_entry *table, const char *section)
{
    if (section) {
        out.text.put(section);
        out.text.put("\n");
    }
    for (const config_entry *row = table; row && row->value; ++row) {
        if (valid_type(row->type)) {
            /* A row without a name writes nothing. */
            if (!row->name) continue;
            put_entry(out.text, row->name, *row);
            bump(out.result);
        } else {
            out.messages += "Error in Config structure (Contact author).\n";
        }
    }
}

/* update_config's new text for a file that does not exist (none when the
   update is refused). */
inline outcome new_file(const config_entry *table, const char *section)
{
    outcome out;
    /* Refused: no line could ever match it. */
    if (section && !matchable_section(section)) {
        out.result = -1;
        return out;
    }
    put_section(out, table, section);
    return out;
}

/* update_config's new text for an existing file: the lines up to the header
   copied, then each section line that names rows replaced by their entry
   lines (the tail pieces of a replaced line dropped), the rest copied; the
   section appended when its header is missing.  A refused update leaves
   the text as it was. */
inline outcome update(std::string_view bytes, const config_entry *table, const char *section, const char *path)
{
    outcome out;
    if (section && !matchable_section(section)) {
        out.result = -1;
        out.text.bytes = std::string(bytes);
        return out;
    }
    line_reader in(bytes);
    if (in.has_mark()) out.text.put_mark();
    std::string line;
    if (section) {
        if (!find_section(in, section, line, &out.text)) {
            if (out.text.open) out.text.put("\n");
            put_section(out, table, section);
            return out;
        }
        out.text.put(line);
    }
    int line_number = 0;
    bool continues = false, dropping = false, rest = false;
    while (in.read(line)) {
        if (rest) {
            out.text.put(line);
            continue;
        }
        bump(line_number);
        if (!continues) dropping = false;
        continues = line.back() != '\n';
        line_class kind = classify(line);
        if (kind == line_class::header) {
            out.text.put(line);
            rest = true;
            continue;
        }
        if (kind == line_class::comment) {
            out.text.put(line);
            dropping = false;
            continue;
        }
        int written = 0;
        split_line entry = split(line);
        if (entry.has_name) {
            for (const config_entry *row = table; row && row->value; ++row) {
                if (!names_row(entry.name, row->name)) continue;
                if (valid_type(row->type)) {
                    put_entry(out.text, entry.name, *row);
                    ++written;
                    bump(out.result);
                } else {
                    out.messages += message(path, line_number);
                }
            }
        }
        if (written > 0) {
            dropping = true;
        } else if (!dropping) {
            out.text.put(line);
        }
    }
    return out;
}

} // namespace reference

#endif
