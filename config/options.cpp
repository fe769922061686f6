/*
 * The type codes and their value conversions: a value text of the file into
 * the application's variable (the reader), and the variable back into its
 * written form (the writer).  Numbers are scanned and written here byte by
 * byte, never through the locale: integer texts wrap modulo 2^32 where the C
 * library would saturate, and floating values are written with a three-digit
 * exponent and rounded half-up on their exact decimal value.
 */
#include "detail.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

extern "C" CFGFILE_EXPORT const char *const bool_names[3] = {"ERROR", "FALSE", "TRUE"};

namespace cfgfile::detail {

namespace {

enum class family : unsigned char { integer, boolean, floating, string };

/* What a type code addresses; width is the variable's size in bytes. */
struct type_entry {
    family kind;
    unsigned char width;
    unsigned char base;     /* integers: the base of their texts */
    bool is_signed;         /* integers: written with a sign */
};

constexpr type_entry types[] = {
    /* CFG_CHAR      */ {family::integer, 1, 10, true},
    /* CFG_BOOL      */ {family::boolean, 2, 0, true},
    /* CFG_SHORT     */ {family::integer, 2, 10, true},
    /* CFG_LONG      */ {family::integer, 4, 10, true},
    /* CFG_OCT_SHORT */ {family::integer, 2, 8, false},
    /* CFG_OCT_LONG  */ {family::integer, 4, 8, false},
    /* CFG_HEX_SHORT */ {family::integer, 2, 16, false},
    /* CFG_HEX_LONG  */ {family::integer, 4, 16, false},
    /* CFG_FLOAT     */ {family::floating, 4, 0, true},
    /* CFG_DOUBLE    */ {family::floating, 8, 0, true},
    /* CFG_STRING    */ {family::string, 0, 0, false},
};
static_assert(sizeof types / sizeof types[0] == CFG_STRING - CFG_CHAR + 1, "one entry per type code");

/* Callers have checked the code with valid_type(). */
const type_entry &entry_of(int type) { return types[type - CFG_CHAR]; }

/* The variables may be of any type the code names: copy bytes, never alias. */
template <class T> T load(const void *var)
{
    T v;
    std::memcpy(&v, var, sizeof v);
    return v;
}

template <class T> void store(void *var, T v) { std::memcpy(var, &v, sizeof v); }

/* The blanks a number may follow; LF and CR never reach a value text. */
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

/* Digit value in bases up to 16; 99 for any other byte. */
constexpr unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    return 99;
}

constexpr bool is_decimal(char c) { return c >= '0' && c <= '9'; }

/* Skips the blanks and a sign at text[i]; true for '-'. */
bool skip_blanks_and_sign(std::string_view text, std::size_t &i)
{
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) return text[i++] == '-';
    return false;
}

/* The low width bytes of bits, into a variable of that width. */
void store_integer(void *var, std::uint32_t bits, unsigned width)
{
    switch (width) {
    case 1: store(var, static_cast<std::uint8_t>(bits)); break;
    case 2: store(var, static_cast<std::uint16_t>(bits)); break;
    default: store(var, bits); break;
    }
}

/* The variable's number, sign-extended for the signed codes. */
std::int64_t load_integer(const void *var, const type_entry &t)
{
    switch (t.width) {
    case 1: return load<std::int8_t>(var);
    case 2: return t.is_signed ? std::int64_t(load<std::int16_t>(var)) : std::int64_t(load<std::uint16_t>(var));
    default: return t.is_signed ? std::int64_t(load<std::int32_t>(var)) : std::int64_t(load<std::uint32_t>(var));
    }
}

/* Whole texts equal, ASCII letter case ignored. */
bool equal_folded(std::string_view text, std::string_view word)
{
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (fold(text[i]) != fold(word[i])) return false;
    }
    return true;
}

/* From here a double rounds to a float infinity: the midpoint between
   FLT_MAX and 2^128, where the tie goes to the even infinity. */
constexpr double float_overflow = 0x1.ffffffp+127;

void read_floating(void *var, unsigned width, std::string_view text)
{
    std::optional<double> v = scan_decimal(text);
    if (!v) return;
    /* A number beyond the variable's range leaves it as it was; one too
       small becomes the nearest subnormal or a zero of its sign. */
    if (width == sizeof(float)) {
        if (std::fabs(*v) >= float_overflow) return;
        store(var, static_cast<float>(*v));
    } else {
        if (std::isinf(*v)) return;
        store(var, *v);
    }
}

void read_string(const config_entry &row, std::string_view text)
{
    std::size_t capacity = row.size ? row.size : standard_string_size;
    std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    char *var = static_cast<char *>(row.value);
    if (n) std::memcpy(var, text.data(), n);
    var[n] = '\0';
}

/* A string's written form: its text up to a terminator within its array,
   which need not hold one, and up to the first LF, CR or byte 26, and no more
   than the entry line "name=value" and its LF leave room for in one piece.
   So nothing the value holds can start a line, start a piece or end the
   file's data. */
std::string_view written_string(const config_entry &row, std::size_t name_length)
{
    const char *s = static_cast<const char *>(row.value);
    std::size_t capacity = row.size ? row.size : standard_string_size;
    std::size_t room = name_length + 2 < max_piece ? max_piece - 2 - name_length : 0;
    std::size_t limit = capacity < room ? capacity : room;
    std::size_t n = 0;
    while (n < limit && s[n] != '\0' && s[n] != '\n' && s[n] != '\r' && s[n] != ctrl_z) ++n;
    return {s, n};
}

/* Significant digits kept by scan_decimal: a midpoint between two doubles has
   at most 767 of them, so digits beyond this count matter only as a sticky
   nonzero digit. */
constexpr std::size_t kept_digits = 780;

} // namespace

std::optional<std::uint32_t> scan_integer(std::string_view text, unsigned base)
{
    std::size_t i = 0;
    bool negative = skip_blanks_and_sign(text, i);
    if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    std::uint32_t value = 0;
    std::size_t first = i;
    for (; i < text.size(); ++i) {
        unsigned d = digit_value(text[i]);
        if (d >= base) break;
        value = value * base + d;
    }
    if (i == first) return std::nullopt;
    return negative ? 0u - value : value;
}

std::optional<double> scan_decimal(std::string_view text)
{
    std::size_t i = 0, n = text.size();
    bool negative = skip_blanks_and_sign(text, i);

    /* The number is digits × 10^scale, digits without leading zeros. */
    char digits[kept_digits + 32];   /* room for a sticky digit and "e-1105" */
    std::size_t count = 0;
    long scale = 0;
    bool any_digit = false, sticky = false;
    auto take = [&](char c, bool fraction) {
        any_digit = true;
        if (count == 0 && c == '0') {
            if (fraction) --scale;
        } else if (count < kept_digits) {
            digits[count++] = c;
            if (fraction) --scale;
        } else {
            if (!fraction) ++scale;
            sticky |= c != '0';
        }
    };
    for (; i < n && is_decimal(text[i]); ++i) take(text[i], false);
    if (i < n && text[i] == '.') {
        for (++i; i < n && is_decimal(text[i]); ++i) take(text[i], true);
    }
    if (!any_digit) return std::nullopt;

    /* An 'e' without digits behind it is not part of the number. */
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool exponent_negative = false;
        if (j < n && (text[j] == '+' || text[j] == '-')) exponent_negative = text[j++] == '-';
        if (j < n && is_decimal(text[j])) {
            long exponent = 0;
            for (; j < n && is_decimal(text[j]); ++j) {
                /* Far beyond any double's range; saturating keeps it so. */
                if (exponent < 100000) exponent = exponent * 10 + (text[j] - '0');
            }
            scale += exponent_negative ? -exponent : exponent;
        }
    }

    const double zero = negative ? -0.0 : 0.0;
    const double infinity = negative ? -HUGE_VAL : HUGE_VAL;
    if (count == 0) return zero;
    if (sticky) {
        digits[count++] = '1';
        --scale;
    }
    /* The power of ten of the first digit: beyond these bounds the result
       is an infinity or a zero whatever the digits. */
    long magnitude = scale + long(count) - 1;
    if (magnitude > 309) return infinity;
    if (magnitude < -325) return zero;

    digits[count++] = 'e';
    std::to_chars_result end = std::to_chars(digits + count, digits + sizeof digits, scale);
    double v = 0;
    std::from_chars_result r = std::from_chars(digits, end.ptr, v, std::chars_format::scientific);
    if (r.ec == std::errc::result_out_of_range) return magnitude > 0 ? infinity : zero;
    if (r.ec != std::errc() || r.ptr != end.ptr) return std::nullopt;
    return negative ? -v : v;
}

std::size_t format_general(double v, char *out)
{
    std::size_t n = 0;
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    /* Zero is written 0, also a zero with the sign bit set. */
    if (v == 0) {
        out[n++] = '0';
        return n;
    }
    if (std::signbit(v)) {
        out[n++] = '-';
        v = -v;
    }
    if (std::isinf(v)) {
        std::memcpy(out + n, "inf", 3);
        return n + 3;
    }

    /* 766 digits behind the point reach the end of any double's exact
       expansion, so this never rounds: the digits are v's own, and the
       seventh decides the rounding alone (half-up, not half-even). */
    char exact[800];
    std::to_chars_result r = std::to_chars(exact, exact + sizeof exact, v, std::chars_format::scientific, 766);
    char d[7] = {exact[0], exact[2], exact[3], exact[4], exact[5], exact[6], exact[7]};
    const char *e = std::find(exact, r.ptr, 'e') + 1;
    int x = 0;
    for (const char *p = e + 1; p < r.ptr; ++p) x = x * 10 + (*p - '0');
    if (*e == '-') x = -x;

    if (d[6] >= '5') {
        int k = 5;
        while (k >= 0 && d[k] == '9') d[k--] = '0';
        if (k >= 0) {
            ++d[k];
        } else {
            d[0] = '1';     /* 999999.5 -> 1000000: one power of ten up */
            ++x;
        }
    }
    int used = 6;   /* digits left once the trailing zeros are dropped */
    while (used > 1 && d[used - 1] == '0') --used;

    if (x < -4 || x >= 6) {
        out[n++] = d[0];
        if (used > 1) {
            out[n++] = '.';
            for (int k = 1; k < used; ++k) out[n++] = d[k];
        }
        out[n++] = 'e';
        out[n++] = x < 0 ? '-' : '+';
        int ax = x < 0 ? -x : x;    /* at most 324 */
        out[n++] = char('0' + ax / 100);
        out[n++] = char('0' + ax / 10 % 10);
        out[n++] = char('0' + ax % 10);
    } else if (x >= 0) {
        for (int k = 0; k <= x; ++k) out[n++] = d[k];
        if (used > x + 1) {
            out[n++] = '.';
            for (int k = x + 1; k < used; ++k) out[n++] = d[k];
        }
    } else {
        out[n++] = '0';
        out[n++] = '.';
        for (int k = -1; k > x; --k) out[n++] = '0';
        for (int k = 0; k < used; ++k) out[n++] = d[k];
    }
    return n;
}

void read_value(const config_entry &row, std::string_view text)
{
    const type_entry &t = entry_of(row.type);
    switch (t.kind) {
    case family::integer:
        if (std::optional<std::uint32_t> bits = scan_integer(text, t.base))
            store_integer(row.value, *bits, t.width);
        break;
    case family::boolean:
        if (equal_folded(text, "FALSE"))
            store<std::int16_t>(row.value, 0);
        else if (equal_folded(text, "TRUE"))
            store<std::int16_t>(row.value, 1);
        break;
    case family::floating:
        read_floating(row.value, t.width, text);
        break;
    case family::string:
        read_string(row, text);
        break;
    }
}

std::string_view write_value(const config_entry &row, std::size_t name_length, char (&scratch)[value_text_size])
{
    const type_entry &t = entry_of(row.type);
    switch (t.kind) {
    case family::integer: {
        std::to_chars_result r = std::to_chars(scratch, scratch + value_text_size, load_integer(row.value, t), t.base);
        return {scratch, std::size_t(r.ptr - scratch)};
    }
    case family::boolean: {
        std::int16_t v = load<std::int16_t>(row.value);
        /* bool_names covers -1, 0 and 1; any other value counts as true. */
        const char *name = (v >= -1 && v <= 1) ? bool_names[v + 1] : bool_names[2];
        std::size_t len = std::strlen(name);
        std::memcpy(scratch, name, len);
        return {scratch, len};
    }
    case family::floating: {
        double v = t.width == sizeof(float) ? double(load<float>(row.value)) : load<double>(row.value);
        return {scratch, format_general(v, scratch)};
    }
    case family::string:
        return written_string(row, name_length);
    }
    return {};
}

} // namespace cfgfile::detail
