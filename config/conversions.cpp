// SPDX-License-Identifier: MIT
/*
 * The type codes and their value conversions: a value text of the file into
 * the application's variable (the reader), and the variable back into its
 * written form (the writer).  Numbers are scanned and written here byte by
 * byte, never through the locale: integer texts wrap modulo 2^32 where the C
 * library would saturate, and floating values are written with a three-digit
 * exponent and rounded half-up on their exact decimal value.
 */
#include "conversions.h"
#include "export.h"
#include "textfile.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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

/* ---- Exact arithmetic for the floating conversions ---------------------
   Both floating conversions are decided by exact values: the reader rounds
   a text's whole decimal value to the nearest double, ties to even, and the
   writer looks at the leading digits of a double's exact decimal expansion.
   Whole numbers of a few thousand bits settle both, the same way on every
   C++ library: floating std::from_chars and std::to_chars are missing from
   some, and C's strtod and printf are exact on some platforms only. */

/* A natural number of up to 4096 bits, 32-bit limbs, the least significant
   first.  The largest ones needed stay below 2,700 bits: a significand of
   781 digits against a midpoint times 5^1105, each shifted to meet the
   other, and the expansion (2^53 - 1) * 5^1074 of the smallest doubles. */
class natural {
public:
    explicit natural(std::uint64_t v = 0)
    {
        for (; v; v >>= 32) limb_[size_++] = std::uint32_t(v);
    }

    natural &operator*=(std::uint32_t m)
    {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            std::uint64_t p = std::uint64_t(limb_[i]) * m + carry;
            limb_[i] = std::uint32_t(p);
            carry = p >> 32;
        }
        if (carry) limb_[size_++] = std::uint32_t(carry);
        return *this;
    }

    natural &operator+=(std::uint32_t a)
    {
        std::uint64_t carry = a;
        for (std::size_t i = 0; carry && i < size_; ++i) {
            std::uint64_t s = limb_[i] + carry;
            limb_[i] = std::uint32_t(s);
            carry = s >> 32;
        }
        if (carry) limb_[size_++] = std::uint32_t(carry);
        return *this;
    }

    natural &times_pow5(unsigned n)
    {
        for (; n >= 13; n -= 13) *this *= 1220703125u;   /* 5^13, the most a limb holds */
        std::uint32_t p = 1;
        for (; n; --n) p *= 5;
        return *this *= p;
    }

    natural &shift_left(unsigned bits)
    {
        if (size_ == 0) return *this;
        std::size_t words = bits / 32, n = size_;
        unsigned b = bits % 32;
        if (b == 0) {
            for (std::size_t i = n; i-- > 0;) limb_[i + words] = limb_[i];
        } else {
            limb_[n + words] = limb_[n - 1] >> (32 - b);
            for (std::size_t i = n - 1; i > 0; --i) limb_[i + words] = limb_[i] << b | limb_[i - 1] >> (32 - b);
            limb_[words] = limb_[0] << b;
        }
        for (std::size_t i = 0; i < words; ++i) limb_[i] = 0;
        size_ = n + words + (b != 0);
        trim();
        return *this;
    }

    /* Divides by d and returns the remainder. */
    std::uint32_t divide(std::uint32_t d)
    {
        std::uint64_t rest = 0;
        for (std::size_t i = size_; i-- > 0;) {
            std::uint64_t cur = rest << 32 | limb_[i];
            limb_[i] = std::uint32_t(cur / d);
            rest = cur % d;
        }
        trim();
        return std::uint32_t(rest);
    }

    bool is_zero() const { return size_ == 0; }

    /* The value's leading 64 bits as a double, near the value / 2^exp. */
    double leading(int &exp) const
    {
        unsigned length = 0;
        if (size_) {
            length = unsigned(32 * (size_ - 1));
            for (std::uint32_t top = limb_[size_ - 1]; top; top >>= 1) ++length;
        }
        unsigned shift = length > 64 ? length - 64 : 0;
        std::uint64_t bits = 0;
        for (unsigned k = 0; k < 64 && shift + k < length; ++k) {
            unsigned at = shift + k;
            bits |= std::uint64_t(limb_[at / 32] >> (at % 32) & 1) << k;
        }
        exp = int(shift);
        return double(bits);
    }

    friend int compare(const natural &a, const natural &b)
    {
        if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
        for (std::size_t i = a.size_; i-- > 0;) {
            if (a.limb_[i] != b.limb_[i]) return a.limb_[i] < b.limb_[i] ? -1 : 1;
        }
        return 0;
    }

private:
    void trim()
    {
        while (size_ && limb_[size_ - 1] == 0) --size_;
    }

    std::uint32_t limb_[128];
    std::size_t size_ = 0;      /* limbs in use; the highest is not 0 */
};

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53,
              "the conversions take doubles apart as IEEE 754 binary64");

/* A finite v >= 0 as m * 2^e, m < 2^53. */
void decompose(double v, std::uint64_t &m, int &e)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    int field = int(bits >> 52 & 0x7ff);
    m = bits & ((std::uint64_t(1) << 52) - 1);
    if (field == 0) {
        e = -1074;      /* zero and the subnormals */
    } else {
        m |= std::uint64_t(1) << 52;
        e = field - 1075;
    }
}

/* The positive number a * 2^p / 5^q. */
struct exact_value {
    const natural &a;
    int p;
    unsigned q;
};

/* Compares the value with c * 2^f. */
int compare(const exact_value &v, std::uint64_t c, int f)
{
    natural left = v.a, right(c);
    right.times_pow5(v.q);
    if (v.p > f)
        left.shift_left(unsigned(v.p - f));
    else
        right.shift_left(unsigned(f - v.p));
    return compare(left, right);
}

/* The double nearest to v, ties to even; an infinity from the midpoint
   between the largest double and 2^1024 on.  guess is near it (within a
   few units in the last place), or an infinity. */
double nearest_double(const exact_value &v, double guess)
{
    double b = std::isinf(guess) ? DBL_MAX : guess;
    for (;;) {
        std::uint64_t m;
        int e;
        decompose(b, m, e);
        /* Above the midpoint to the next double, or on it with b odd. */
        int up = compare(v, 2 * m + 1, e - 1);
        if (up > 0 || (up == 0 && (m & 1))) {
            if (b == DBL_MAX) return HUGE_VAL;
            b = std::nextafter(b, HUGE_VAL);
            continue;
        }
        if (m == 0) return b;
        /* Below the midpoint to the previous double, which lies half as far
           below a power of two. */
        bool binade_start = m == std::uint64_t(1) << 52 && e > -1074;
        int down = binade_start ? compare(v, 4 * m - 1, e - 2) : compare(v, 2 * m - 1, e - 1);
        if (down < 0 || (down == 0 && (m & 1))) {
            b = std::nextafter(b, 0.0);
            continue;
        }
        return b;
    }
}

/* Significant digits kept by scan_decimal: a midpoint between two doubles has
   at most 768 of them ((2^54 - 1) * 2^-1075), so digits beyond this count
   matter only as a sticky nonzero digit. */
constexpr std::size_t kept_digits = 780;

/* digits (count of them, the first not 0) * 10^scale, rounded to the nearest
   double; the power of ten of the first digit lies within -325 .. 309. */
double decimal_to_double(const char *digits, std::size_t count, long scale)
{
    /* A double holds 15 digits and 10^22 exactly: one rounding operation then
       gives the nearest double, where no wider evaluation rounds twice. */
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    if (count <= 15 && scale >= -22 && scale <= 22) {
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        std::uint64_t w = 0;
        for (std::size_t k = 0; k < count; ++k) w = w * 10 + unsigned(digits[k] - '0');
        return scale >= 0 ? double(w) * powers[scale] : double(w) / powers[-scale];
    }
#endif
    natural a;
    for (std::size_t k = 0; k < count;) {
        std::uint32_t chunk = 0, scale_up = 1;
        for (std::size_t end = std::min(count, k + 9); k < end; ++k) {
            chunk = chunk * 10 + unsigned(digits[k] - '0');
            scale_up *= 10;
        }
        (a *= scale_up) += chunk;
    }
    /* 10^scale = 2^scale * 5^scale: a positive power of five joins a. */
    unsigned q = 0;
    if (scale >= 0)
        a.times_pow5(unsigned(scale));
    else
        q = unsigned(-scale);
    natural b(1);
    b.times_pow5(q);
    int exp_a, exp_b;
    double lead_a = a.leading(exp_a), lead_b = b.leading(exp_b);
    double guess = std::ldexp(lead_a / lead_b, exp_a - exp_b + int(scale));
    return nearest_double({a, int(scale), q}, guess);
}

/* The first seven significant digits of v's exact decimal expansion, cut
   there (zeros behind a shorter one), and the power of ten of the first.
   v is finite and positive. */
void leading_digits(double v, char (&d)[7], int &x)
{
    std::uint64_t m;
    int e;
    decompose(v, m, e);
    /* v = n * 10^shift: m * 2^e, or m * 5^-e / 10^-e. */
    natural n(m);
    int shift = 0;
    if (e >= 0) {
        n.shift_left(unsigned(e));
    } else {
        n.times_pow5(unsigned(-e));
        shift = e;
    }
    /* n has at most 767 digits ((2^53 - 1) * 5^1074); nine at a time,
       from the lowest. */
    char text[800];
    std::size_t first = sizeof text;
    while (!n.is_zero()) {
        std::uint32_t chunk = n.divide(1000000000u);
        for (int k = 0; k < 9; ++k, chunk /= 10) text[--first] = char('0' + chunk % 10);
    }
    while (text[first] == '0') ++first;
    std::size_t length = sizeof text - first;
    for (std::size_t k = 0; k < 7; ++k) d[k] = k < length ? text[first + k] : '0';
    x = int(length) - 1 + shift;
}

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
    char digits[kept_digits + 1];    /* and room for a sticky digit */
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

    double v = decimal_to_double(digits, count, scale);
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

    /* The seventh digit of the exact value decides the rounding alone
       (half-up, not half-even). */
    char d[7];
    int x;
    leading_digits(v, d, x);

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

value_fit fit_value(const config_entry &row, std::string_view text)
{
    const type_entry &t = entry_of(row.type);
    const std::size_t n = text.size();
    switch (t.kind) {
    case family::integer: {
        std::size_t i = 0;
        bool negative = skip_blanks_and_sign(text, i);
        if (t.base == 16 && i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
        std::size_t first = i;
        std::uint64_t magnitude = 0;   /* saturates far beyond any width */
        for (; i < n && digit_value(text[i]) < t.base; ++i) {
            if (magnitude < (std::uint64_t(1) << 40)) magnitude = magnitude * t.base + digit_value(text[i]);
        }
        if (i == first) return value_fit::none;
        if (i < n) return value_fit::partial;
        const unsigned bits = t.width * 8;
        const std::uint64_t high = t.is_signed ? (std::uint64_t(1) << (bits - 1)) - 1 : (std::uint64_t(1) << bits) - 1;
        if (negative && magnitude > 0) {
            if (!t.is_signed || magnitude > high + 1) return value_fit::out_of_range;
        } else if (magnitude > high) {
            return value_fit::out_of_range;
        }
        return value_fit::whole;
    }
    case family::boolean:
        return equal_folded(text, "FALSE") || equal_folded(text, "TRUE") ? value_fit::whole : value_fit::none;
    case family::floating: {
        std::optional<double> v = scan_decimal(text);
        if (!v) return value_fit::none;
        /* Where scan_decimal stops: digits, a point, digits, and an
           exponent only with digits behind it. */
        std::size_t i = 0;
        skip_blanks_and_sign(text, i);
        while (i < n && is_decimal(text[i])) ++i;
        if (i < n && text[i] == '.') {
            for (++i; i < n && is_decimal(text[i]);) ++i;
        }
        if (i < n && (text[i] == 'e' || text[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
            if (j < n && is_decimal(text[j])) {
                while (j < n && is_decimal(text[j])) ++j;
                i = j;
            }
        }
        if (i < n) return value_fit::partial;
        bool beyond = t.width == sizeof(float) ? std::fabs(*v) >= float_overflow : std::isinf(*v);
        return beyond ? value_fit::out_of_range : value_fit::whole;
    }
    case family::string: return value_fit::whole;
    }
    return value_fit::whole;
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
