// SPDX-License-Identifier: MIT
/*
 * libFuzzer target for update_config: any file (or none), table and section
 * (layout in fuzz_case.h).  Beyond the sanitizers' own checks, what must hold
 * for every input: a section text that no line can begin with is refused
 * with EINVAL and nothing touched; otherwise, in a healthy directory, the
 * update succeeds, leaves no "temp.$$$" and changes no variable; a new file
 * counts every valid row that has a name.  Where the names and the header
 * cannot be mistaken for line structure ("plain" below), two more: a second
 * update with the same values changes nothing, and reading a new file back
 * gives every valid row its value again, as far as its written form holds it.
 */
#include "fuzz_case.h"

#include <algorithm>
#include <cerrno>

namespace {

using fuzz::fuzz_case;
using fuzz::row;

/* The C text of s: up to its first NUL. */
std::string c_text(const std::string &s) { return s.substr(0, s.find('\0')); }

/* The text a CFG_STRING row is written as: up to a NUL within its array. */
std::string string_value(const row &r)
{
    const char *s = r.variable.get();
    return std::string(s, strnlen(s, r.capacity));
}

bool has_any(const std::string &s, const char *bytes) { return s.find_first_of(bytes, 0, std::strlen(bytes)) != std::string::npos; }

std::string folded(std::string s)
{
    for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
}

/* Some line can begin with the header text s: a line read holds at most 254
   characters, an LF only last, and never a byte 26. */
bool matchable(const std::string &s)
{
    std::size_t lf = s.find('\n');
    return s.size() <= 254 && s.find('\x1a') == std::string::npos && (lf == std::string::npos || lf + 1 == s.size());
}

/* What a CFG_STRING row's entry line carries behind its name: the text up to
   an LF, CR or byte 26, and no more than fits the line into one read. */
std::string written_string(const row &r)
{
    std::string v = string_value(r);
    v = v.substr(0, v.find_first_of("\n\r\x1a", 0, 3));
    std::size_t name_length = c_text(r.name).size();
    return v.substr(0, name_length < 252 ? 252 - name_length : 0);
}

/* Longest written form of a value other than a string ("-1.79769e+308"). */
constexpr std::size_t longest_number = 24;

/* Every line the update writes from the arguments is a single line read:
   the header has no line end or byte 26 inside and fits one read, and each
   entry line of a valid row with a name has a name without a line end, byte
   26 or other delimiter, fits one read (a string's written form always
   does), and has a name that no other such row shares. */
bool plain(const fuzz_case &c)
{
    if (!c.null_section) {
        std::string s = c_text(c.section);
        if (s.size() > 254 || has_any(s, "\n\x1a")) return false;
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.live_rows(); ++i) {
        const row &r = c.rows[i];
        if (!fuzz::valid_type(r.type) || r.null_name) continue;
        std::string name = c_text(r.name);
        /* Without a name, the line's first text would name a row. */
        if (name.empty() || has_any(name, "=\r\n\x1a")) return false;
        if (r.type != CFG_STRING && name.size() + 1 + longest_number > 253) return false;
        names.push_back(folded(name));
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

/* A new file read back: every valid row is assigned once, from its own line;
   integers and booleans 0 and 1 come back exactly, and so do strings
   without '=' or CR, which the split would end them at.  Requires every
   valid row's name to start no comment or header line. */
void check_read_back(const fuzz_case &c, std::size_t valid)
{
    for (std::size_t i = 0; i < c.live_rows(); ++i) {
        const row &r = c.rows[i];
        if (!fuzz::valid_type(r.type) || r.null_name) continue;
        std::string name = c_text(r.name);
        if (name[0] == '#' || name[0] == '[') return;
    }
    /* Variables that differ from the written ones in every byte. */
    std::vector<fuzz::block> vars;
    std::vector<config_entry> table = c.table;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const row &r = c.rows[i];
        vars.emplace_back(new char[r.capacity]);
        for (std::size_t k = 0; k < r.capacity; ++k) vars.back()[k] = char(r.initial[k] ^ 0xa5);
        table[i].value = vars.back().get();
    }
    int count = input_config(fuzz::config_name, c.null_table ? nullptr : table.data(), c.section_arg());
    if (count != static_cast<int>(valid)) fuzz::fail("a new file read back gives another count");

    for (std::size_t i = 0; i < c.live_rows(); ++i) {
        const row &r = c.rows[i];
        const char *got = vars[i].get();
        if (r.null_name) {
            for (std::size_t k = 0; k < r.capacity; ++k)
                if (got[k] != char(r.initial[k] ^ 0xa5)) fuzz::fail("a row without a name was assigned");
            continue;
        }
        switch (r.type) {
        case CFG_CHAR: case CFG_SHORT: case CFG_LONG: case CFG_OCT_SHORT:
        case CFG_OCT_LONG: case CFG_HEX_SHORT: case CFG_HEX_LONG:
            if (std::memcmp(got, r.initial.data(), r.capacity) != 0) fuzz::fail("an integer read back differs");
            break;
        case CFG_BOOL: {
            int16_t was;
            std::memcpy(&was, r.initial.data(), sizeof was);
            if ((was == 0 || was == 1) && std::memcmp(got, &was, sizeof was) != 0)
                fuzz::fail("a boolean read back differs");
            break;
        }
        case CFG_STRING: {
            std::string was = written_string(r);
            if (was.size() < r.capacity && !has_any(was, "=") && std::string(got, strnlen(got, r.capacity)) != was)
                fuzz::fail("a string read back differs");
            break;
        }
        default: break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::enter_private_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_case c(data, size);
    ::unlink(fuzz::temp_name);
    ::unlink(fuzz::config_name);
    if (c.write_file && !fuzz::write_bytes(fuzz::config_name, c.file)) fuzz::fail("cannot write the file");

    errno = 0;
    int result = update_config(fuzz::config_name, c.table_arg(), c.section_arg());

    if (!c.null_section && !matchable(c_text(c.section))) {
        if (result != -1 || errno != EINVAL) fuzz::fail("an unmatchable section text was not refused");
        if (fuzz::exists(fuzz::temp_name)) fuzz::fail("a refused update made temp.$$$");
        if (fuzz::exists(fuzz::config_name) != c.write_file || fuzz::read_bytes(fuzz::config_name) != (c.write_file ? c.file : ""))
            fuzz::fail("a refused update touched the file");
        return 0;
    }
    if (result < 0) fuzz::fail("the update failed");
    if (fuzz::exists(fuzz::temp_name)) fuzz::fail("temp.$$$ left behind");
    std::size_t valid = 0;
    for (std::size_t i = 0; i < c.live_rows(); ++i) {
        const row &r = c.rows[i];
        if (std::memcmp(r.variable.get(), r.initial.data(), r.capacity) != 0) fuzz::fail("a variable was written");
        if (fuzz::valid_type(r.type) && !r.null_name) ++valid;
    }
    if (!c.write_file && result != static_cast<int>(valid)) fuzz::fail("a new file does not count every valid row");
    if (!plain(c)) return 0;

    if (!c.write_file) check_read_back(c, valid);

    const std::string once = fuzz::read_bytes(fuzz::config_name);
    if (update_config(fuzz::config_name, c.table_arg(), c.section_arg()) < 0) fuzz::fail("a second update failed");
    if (fuzz::read_bytes(fuzz::config_name) != once) fuzz::fail("a second update changed the file");
    return 0;
}
