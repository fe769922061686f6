/* SPDX-License-Identifier: MIT */
/*
 * cfgfile.hpp: option tables for C++17 that the compiler checks, over the C
 * API of cfgfile.h.
 *
 * cfgfile::row() picks a row's type code from its variable's type, so that a
 * code can no longer point at a variable of another width; cfgfile::table()
 * adds the end row; the thin calls take the table with the paths and section
 * texts a C++ program holds.  They build plain config_entry rows and call the
 * C functions: the results are the same, and a table made here is also a
 * table for input_config() and update_config() themselves (table.data()).
 *
 *     static std::int16_t verbose = 0;
 *     static std::int32_t port = 8080;
 *     static std::uint16_t mask = 0xff;
 *     static char host[64] = "localhost";
 *
 *     constexpr auto settings = cfgfile::table(
 *         cfgfile::row("verbose", cfgfile::boolean, verbose),
 *         cfgfile::row("port", port),
 *         cfgfile::row("mask", cfgfile::hex, mask),
 *         cfgfile::row("host", host));
 *
 *     int n = cfgfile::input_config("app.cfg", settings, "[server]");
 *
 * With a cfgfile::options as the last argument, the calls are those of
 * input_config_with() and update_config_with(): notes go to any callable,
 * and the result holds the count and the found flags, one bool per row.
 *
 * Types and codes:
 *
 *   std::int8_t    CFG_CHAR      std::uint16_t + octal  CFG_OCT_SHORT
 *   std::int16_t   CFG_SHORT     std::uint32_t + octal  CFG_OCT_LONG
 *   std::int32_t   CFG_LONG      std::uint16_t + hex    CFG_HEX_SHORT
 *   float          CFG_FLOAT     std::uint32_t + hex    CFG_HEX_LONG
 *   double         CFG_DOUBLE    std::int16_t + boolean CFG_BOOL
 *   char[N]        CFG_STRING with size N
 *
 * Any other variable (bool, long, a 64-bit integer, an unsigned one without
 * a tag, a const one, a char pointer, ...) stops the compilation with a
 * message that says what to use instead.
 *
 * Two rows whose names are equal, ASCII letter case ignored, would make
 * every update write that name's lines once for each row, so that the file
 * grows at each update.  A constexpr table with such rows does not compile
 * (the error names table_has_two_rows_of_one_name); a table built at run
 * time, over local variables or members, is refused by the thin calls: -1
 * with errno EINVAL, and the file is not touched.
 *
 * Nothing here throws or allocates, and it works with -fno-exceptions and
 * -fno-rtti.  Everything is inline: the shared library exports nothing more.
 */
#ifndef CFGFILE_HPP
#define CFGFILE_HPP

#if __cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#error "cfgfile.hpp needs C++17 or later; cfgfile.h alone works in any C++"
#else

#include "cfgfile.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

namespace cfgfile {

/* The tags of the codes that share a storage type with another code. */
struct boolean_tag {
    explicit constexpr boolean_tag() = default;
};
struct octal_tag {
    explicit constexpr octal_tag() = default;
};
struct hex_tag {
    explicit constexpr hex_tag() = default;
};
inline constexpr boolean_tag boolean{};
inline constexpr octal_tag octal{};
inline constexpr hex_tag hex{};

namespace detail {

/* What a variable's type makes of a row; report() has a message for each
   verdict but `ok`. */
enum class verdict {
    ok,
    is_const,
    is_bool,
    is_wide_signed,
    is_wide_unsigned,
    is_unsigned_without_tag,
    is_unsigned_char,
    is_plain_char,
    is_char_pointer,
    is_long_double,
    is_other,
    boolean_needs_int16,
    tag_needs_unsigned,
};

template <class T>
constexpr verdict judge_untagged() noexcept
{
    using std::is_same_v;
    if constexpr (std::is_const_v<T>) return verdict::is_const;
    else if constexpr (std::is_volatile_v<T>) return verdict::is_other;
    else if constexpr (is_same_v<T, std::int8_t> || is_same_v<T, std::int16_t> ||
                       is_same_v<T, std::int32_t> || is_same_v<T, float> || is_same_v<T, double>)
        return verdict::ok;
    else if constexpr (is_same_v<T, bool>) return verdict::is_bool;
    else if constexpr (is_same_v<T, char>) return verdict::is_plain_char;
    else if constexpr (is_same_v<T, unsigned char>) return verdict::is_unsigned_char;
    else if constexpr (is_same_v<T, std::uint16_t> || is_same_v<T, std::uint32_t>)
        return verdict::is_unsigned_without_tag;
    else if constexpr (is_same_v<T, long> || is_same_v<T, long long>) return verdict::is_wide_signed;
    else if constexpr (is_same_v<T, unsigned long> || is_same_v<T, unsigned long long>)
        return verdict::is_wide_unsigned;
    else if constexpr (std::is_pointer_v<T> &&
                       is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>)
        return verdict::is_char_pointer;
    else if constexpr (is_same_v<T, long double>) return verdict::is_long_double;
    else return verdict::is_other;
}

template <class T>
constexpr int untagged_code() noexcept
{
    if constexpr (std::is_same_v<T, std::int8_t>) return CFG_CHAR;
    else if constexpr (std::is_same_v<T, std::int16_t>) return CFG_SHORT;
    else if constexpr (std::is_same_v<T, std::int32_t>) return CFG_LONG;
    else if constexpr (std::is_same_v<T, float>) return CFG_FLOAT;
    else return CFG_DOUBLE;
}

/* Stops the compilation with the message of a verdict other than `ok`. */
template <verdict v>
constexpr void report() noexcept
{
    static_assert(v != verdict::is_const,
                  "cfgfile::row: the variable is const, but reading the file writes it: give a variable that is not const");
    static_assert(v != verdict::is_bool,
                  "cfgfile::row: no code holds a bool: use std::int16_t with cfgfile::boolean");
    static_assert(v != verdict::is_wide_signed,
                  "cfgfile::row: the LONG code holds 32 bits: use std::int32_t, not long or int64_t");
    static_assert(v != verdict::is_wide_unsigned,
                  "cfgfile::row: the LONG codes hold 32 bits: use std::uint32_t with cfgfile::octal or cfgfile::hex");
    static_assert(v != verdict::is_unsigned_without_tag,
                  "cfgfile::row: an unsigned variable is written in octal or hexadecimal: add the tag cfgfile::octal or cfgfile::hex");
    static_assert(v != verdict::is_unsigned_char,
                  "cfgfile::row: no code holds an unsigned 8-bit number: use std::int8_t, or std::uint16_t with cfgfile::octal or cfgfile::hex");
    static_assert(v != verdict::is_plain_char,
                  "cfgfile::row: a char is neither a number nor a text: use std::int8_t for a number, a char array for a text");
    static_assert(v != verdict::is_char_pointer,
                  "cfgfile::row: a char pointer has no size: use a char array, whose size the row takes");
    static_assert(v != verdict::is_long_double,
                  "cfgfile::row: no code holds a long double: use double");
    static_assert(v != verdict::is_other,
                  "cfgfile::row: no code holds this type: use std::int8_t, std::int16_t, std::int32_t, float, double or a char array");
    static_assert(v != verdict::boolean_needs_int16,
                  "cfgfile::boolean needs a std::int16_t variable (0 false, 1 true), not a bool or an int");
    static_assert(v != verdict::tag_needs_unsigned,
                  "cfgfile::octal and cfgfile::hex need a std::uint16_t or std::uint32_t variable");
}

template <class T>
constexpr verdict judge_boolean() noexcept
{
    if constexpr (std::is_const_v<T>) return verdict::is_const;
    else if constexpr (std::is_same_v<T, std::int16_t>) return verdict::ok;
    else return verdict::boolean_needs_int16;
}

template <class T>
constexpr verdict judge_unsigned() noexcept
{
    using std::is_same_v;
    if constexpr (std::is_const_v<T>) return verdict::is_const;
    else if constexpr (is_same_v<T, std::uint16_t> || is_same_v<T, std::uint32_t>) return verdict::ok;
    else if constexpr (is_same_v<T, unsigned long> || is_same_v<T, unsigned long long>)
        return verdict::is_wide_unsigned;
    else return verdict::tag_needs_unsigned;
}

/* The row of an octal or hexadecimal variable: short_code for a uint16_t,
   long_code for a uint32_t. */
template <class T>
constexpr config_entry unsigned_row(const char *name, int short_code, int long_code, T &variable) noexcept
{
    constexpr verdict v = judge_unsigned<T>();
    report<v>();
    if constexpr (v == verdict::ok)
        return {name, std::is_same_v<T, std::uint16_t> ? short_code : long_code, &variable, 0};
    else return {};
}

constexpr char fold(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Whole texts equal with ASCII letter case ignored, as the file's names
   compare; a NULL name names nothing. */
constexpr bool same_name(const char *a, const char *b) noexcept
{
    if (a == nullptr || b == nullptr) return false;
    for (;; ++a, ++b) {
        if (fold(*a) != fold(*b)) return false;
        if (*a == '\0') return true;
    }
}

/* Whether two of the first n rows name the same setting. */
constexpr bool has_two_rows_of_one_name(const config_entry *rows, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (same_name(rows[i].name, rows[j].name)) return true;
    return false;
}

/* Not constexpr on purpose: reached while a constant table is evaluated,
   it makes the compiler reject the table and name this function.  At run
   time it does nothing; the thin calls refuse such a table. */
inline void table_has_two_rows_of_one_name() noexcept {}

/* Whether the C functions may be given these rows: an end row among them
   (a NULL value), and no two rows of one name in front of it. */
constexpr bool usable(const config_entry *rows, std::size_t n) noexcept
{
    for (std::size_t end = 0; end < n; ++end)
        if (rows[end].value == nullptr) return !has_two_rows_of_one_name(rows, end);
    return false;
}

/* call (input_config or update_config) on the n rows, or -1 with errno
   EINVAL where they are not usable. */
inline int call_checked(int (*call)(const char *, const config_entry *, const char *), const char *path,
                        const config_entry *rows, std::size_t n, const char *section) noexcept
{
    if (!usable(rows, n)) {
        errno = EINVAL;
        return -1;
    }
    return call(path, rows, section);
}

#if defined(_WIN32)
/* A UTF-16 text as UTF-8 into out (size bytes, terminator included); false
   for a lone surrogate or a text that does not fit. */
inline bool utf8_of(const wchar_t *text, char *out, std::size_t size) noexcept
{
    std::size_t n = 0;
    for (; *text; ++text) {
        std::uint32_t c = static_cast<std::uint16_t>(*text);
        if (c >= 0xD800 && c < 0xDC00) {
            std::uint32_t low = static_cast<std::uint16_t>(text[1]);
            if (low < 0xDC00 || low >= 0xE000) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++text;
        } else if (c >= 0xDC00 && c < 0xE000) {
            return false;
        }
        std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + length >= size) return false;
        if (length == 1) {
            out[n++] = static_cast<char>(c);
            continue;
        }
        static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (std::size_t k = length; k-- > 1;) {
            out[n + k] = static_cast<char>(0x80 | (c & 0x3F));
            c >>= 6;
        }
        out[n] = static_cast<char>(lead[length] | c);
        n += length;
    }
    out[n] = '\0';
    return true;
}
#endif

} // namespace detail

/* A row for variable, its code chosen by the variable's type (see the list
   at the top).  A char array gives a CFG_STRING row of the array's size. */
template <class T>
constexpr config_entry row(const char *name, T &variable) noexcept
{
    constexpr detail::verdict v = detail::judge_untagged<T>();
    detail::report<v>();
    if constexpr (v == detail::verdict::ok) return {name, detail::untagged_code<T>(), &variable, 0};
    else return {};
}

template <std::size_t N>
constexpr config_entry row(const char *name, char (&variable)[N]) noexcept
{
    return {name, CFG_STRING, variable, N};
}

/* A CFG_BOOL row: an int16_t holding 0 (FALSE) or 1 (TRUE). */
template <class T>
constexpr config_entry row(const char *name, boolean_tag, T &variable) noexcept
{
    constexpr detail::verdict v = detail::judge_boolean<T>();
    detail::report<v>();
    if constexpr (v == detail::verdict::ok) return {name, CFG_BOOL, &variable, 0};
    else return {};
}

/* CFG_OCT_SHORT for a uint16_t, CFG_OCT_LONG for a uint32_t. */
template <class T>
constexpr config_entry row(const char *name, octal_tag, T &variable) noexcept
{
    return detail::unsigned_row(name, CFG_OCT_SHORT, CFG_OCT_LONG, variable);
}

/* CFG_HEX_SHORT for a uint16_t, CFG_HEX_LONG for a uint32_t. */
template <class T>
constexpr config_entry row(const char *name, hex_tag, T &variable) noexcept
{
    return detail::unsigned_row(name, CFG_HEX_SHORT, CFG_HEX_LONG, variable);
}

/* The rows followed by the end row.  Constant when the rows are (variables
   of static storage); see the top of the file for two rows of one name. */
template <class... Rows>
constexpr std::array<config_entry, sizeof...(Rows) + 1> table(const Rows &...rows) noexcept
{
    static_assert((std::is_same_v<Rows, config_entry> && ...),
                  "cfgfile::table takes rows: cfgfile::row(name, variable)");
    std::array<config_entry, sizeof...(Rows) + 1> made{{rows..., config_entry{nullptr, 0, nullptr, 0}}};
    if (detail::has_two_rows_of_one_name(made.data(), sizeof...(Rows)))
        detail::table_has_two_rows_of_one_name();
    return made;
}

/* The path argument of the thin calls: a C string, a std::string or a
   std::filesystem::path.  It keeps only the text's address, for the length
   of the call. */
class path_arg {
public:
    constexpr path_arg(const char *path) noexcept : text_(path) {}
    path_arg(const std::string &path) noexcept : text_(path.c_str()) {}
    /* A template, so that it only needs the native text to be a char string
       (as it is on POSIX systems) where a path is given.  Windows keeps it in
       UTF-16, which is turned here into the UTF-8 that the library takes,
       without allocating; a text that is no valid UTF-16 or longer than
       max_utf8 bytes gives a NULL path (-1, EINVAL). */
    template <class P, std::enable_if_t<std::is_same_v<P, std::filesystem::path>, int> = 0>
    path_arg(const P &path) noexcept : text_(nullptr)
    {
        if constexpr (std::is_same_v<typename P::value_type, char>) {
            text_ = path.c_str();
        } else {
#if defined(_WIN32)
            if (detail::utf8_of(path.c_str(), utf8_, sizeof utf8_)) text_ = utf8_;
#endif
        }
    }
    constexpr const char *c_str() const noexcept { return text_; }

private:
    const char *text_;
#if defined(_WIN32)
    static constexpr std::size_t max_utf8 = 3 * 4096;
    char utf8_[max_utf8 + 1] = {};
#endif
};

/* The section argument of the thin calls: a C string or a std::string. */
class section_arg {
public:
    constexpr section_arg(const char *section) noexcept : text_(section) {}
    section_arg(const std::string &section) noexcept : text_(section.c_str()) {}
    constexpr const char *c_str() const noexcept { return text_; }

private:
    const char *text_;
};

/* input_config() and update_config() of cfgfile.h for a table of this
   header, with the same results; without a section they work on the lines
   in front of the file's first header line.  A table with two rows of one
   name, or without an end row, gives -1 with errno EINVAL. */
template <std::size_t N>
int input_config(path_arg path, const std::array<config_entry, N> &table, section_arg section) noexcept
{
    return detail::call_checked(::input_config, path.c_str(), table.data(), N, section.c_str());
}

template <std::size_t N>
int input_config(path_arg path, const std::array<config_entry, N> &table) noexcept
{
    return detail::call_checked(::input_config, path.c_str(), table.data(), N, nullptr);
}

template <std::size_t N>
int update_config(path_arg path, const std::array<config_entry, N> &table, section_arg section) noexcept
{
    return detail::call_checked(::update_config, path.c_str(), table.data(), N, section.c_str());
}

template <std::size_t N>
int update_config(path_arg path, const std::array<config_entry, N> &table) noexcept
{
    return detail::call_checked(::update_config, path.c_str(), table.data(), N, nullptr);
}

/* The line ends an update writes (see CFGFILE_LINE_ENDS_ in cfgfile.h). */
enum class line_ends : int {
    crlf = CFGFILE_LINE_ENDS_CRLF,   /* CR LF on every line */
    keep = CFGFILE_LINE_ENDS_KEEP    /* the file's own, copied lines byte for byte */
};

/*
 * The options of the calls with options: a callable for the notes, the
 * line ends and add_missing of cfgfile_options.  The callable is any
 * object that takes a const cfgfile_note & (a lambda, a functor); the
 * options keep its address, not a copy, so it must outlive the calls that
 * use them, and a temporary is refused.  An exception that it throws ends
 * the program (std::terminate): none may cross the C library.
 *
 *     int unknown = 0;
 *     auto tell = [&](const cfgfile_note &n) { unknown += n.kind == CFGFILE_NOTE_UNKNOWN; };
 *     auto r = cfgfile::input_config("app.cfg", settings, "[server]", cfgfile::options().notes(tell));
 *     if (!r.found[1]) ...   // no line named the second row
 */
class options {
public:
    constexpr options() noexcept = default;

    template <class F>
    options &notes(F &callable) noexcept
    {
        static_assert(!std::is_function_v<F>, "cfgfile::options::notes takes an object: wrap a function in a lambda");
        static_assert(std::is_invocable_v<F &, const cfgfile_note &>,
                      "cfgfile::options::notes takes a callable of a const cfgfile_note &");
        note_ = &trampoline<F>;
        context_ = const_cast<void *>(static_cast<const void *>(std::addressof(callable)));
        return *this;
    }
    template <class F>
    options &notes(const F &&) noexcept = delete;   /* it would be gone before the call */

    options &line_ends(cfgfile::line_ends ends) noexcept
    {
        line_ends_ = ends;
        return *this;
    }
    options &add_missing(bool add = true) noexcept
    {
        add_missing_ = add;
        return *this;
    }
    options &lock_wait_ms(int ms) noexcept
    {
        lock_wait_ms_ = ms;
        return *this;
    }

    /* The options as cfgfile.h takes them, with found (NULL: none). */
    cfgfile_options c_options(unsigned char *found = nullptr) const noexcept
    {
        cfgfile_options o{};
        o.size = sizeof o;
        o.note = note_;
        o.context = context_;
        o.found = found;
        o.line_ends = static_cast<int>(line_ends_);
        o.add_missing = add_missing_ ? 1 : 0;
        o.lock_wait_ms = lock_wait_ms_;
        return o;
    }

private:
    template <class F>
    static void trampoline(void *context, const cfgfile_note *note) noexcept
    {
        (*static_cast<F *>(context))(*note);
    }

    cfgfile_note_fn note_ = nullptr;
    void *context_ = nullptr;
    cfgfile::line_ends line_ends_ = cfgfile::line_ends::crlf;
    bool add_missing_ = false;
    int lock_wait_ms_ = 0;
};

/* The result of a call with options on a table of N entries (its end row
   included): the C call's result, and for each row in front of the end
   row whether a line named it (a read) or the call wrote it (an update). */
template <std::size_t N>
struct result {
    int count = 0;
    std::array<bool, (N > 0 ? N - 1 : 0)> found{};
};

namespace detail {

using call_with_fn = int (*)(const char *, const config_entry *, const char *, const cfgfile_options *);

template <std::size_t N>
result<N> call_with(call_with_fn call, const char *path, const std::array<config_entry, N> &table,
                    const char *section, const options &o) noexcept
{
    result<N> r;
    if (!usable(table.data(), N)) {
        errno = EINVAL;
        r.count = -1;
        return r;
    }
    unsigned char found[N > 0 ? N : 1] = {};
    cfgfile_options c = o.c_options(found);
    r.count = call(path, table.data(), section, &c);
    for (std::size_t i = 0; i < r.found.size(); ++i) r.found[i] = found[i] != 0;
    return r;
}

} // namespace detail

/* input_config_with() and update_config_with() of cfgfile.h for a table of
   this header: the C results in count, the found flags as bools.  A table
   with two rows of one name, or without an end row, gives count -1 with
   errno EINVAL. */
template <std::size_t N>
result<N> input_config(path_arg path, const std::array<config_entry, N> &table, section_arg section,
                       const options &o) noexcept
{
    return detail::call_with(::input_config_with, path.c_str(), table, section.c_str(), o);
}

template <std::size_t N>
result<N> input_config(path_arg path, const std::array<config_entry, N> &table, const options &o) noexcept
{
    return detail::call_with(::input_config_with, path.c_str(), table, nullptr, o);
}

template <std::size_t N>
result<N> update_config(path_arg path, const std::array<config_entry, N> &table, section_arg section,
                        const options &o) noexcept
{
    return detail::call_with(::update_config_with, path.c_str(), table, section.c_str(), o);
}

template <std::size_t N>
result<N> update_config(path_arg path, const std::array<config_entry, N> &table, const options &o) noexcept
{
    return detail::call_with(::update_config_with, path.c_str(), table, nullptr, o);
}

} // namespace cfgfile

#endif /* C++17 */
#endif /* CFGFILE_HPP */
