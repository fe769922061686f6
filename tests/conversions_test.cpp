// SPDX-License-Identifier: MIT
/* The value conversions for every type code: value texts into variables,
   variables into their written forms, and the texts on which the C library's
   own conversions (saturating strtol, strtof, two-digit %g exponents,
   half-even rounding, the locale's decimal point) would give other results. */
#include "conversions.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>

using namespace cfgfile::detail;

namespace {

constexpr unsigned char guard = 0xa5;

/* A variable followed by guard bytes: a conversion must write its variable's
   width and nothing beyond it. */
struct slot {
    alignas(8) unsigned char bytes[standard_string_size + 16];

    slot() { std::memset(bytes, guard, sizeof bytes); }
    bool guards_intact(std::size_t width) const
    {
        for (std::size_t i = width; i < sizeof bytes; ++i) {
            if (bytes[i] != guard) return false;
        }
        return true;
    }
};

std::size_t width_of(int type)
{
    switch (type) {
    case CFG_CHAR: return 1;
    case CFG_LONG: case CFG_OCT_LONG: case CFG_HEX_LONG: case CFG_FLOAT: return 4;
    case CFG_DOUBLE: return 8;
    default: return 2;
    }
}

/* The number in an integer variable, read by the variable's own type. */
std::int64_t get_integer(int type, const void *p)
{
    switch (type) {
    case CFG_CHAR: { std::int8_t v; std::memcpy(&v, p, 1); return v; }
    case CFG_SHORT: case CFG_BOOL: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
    case CFG_LONG: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
    case CFG_OCT_SHORT: case CFG_HEX_SHORT: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    default: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    }
}

void set_integer(int type, void *p, std::int64_t value)
{
    switch (width_of(type)) {
    case 1: { auto v = static_cast<std::int8_t>(value); std::memcpy(p, &v, 1); break; }
    case 2: { auto v = static_cast<std::uint16_t>(value); std::memcpy(p, &v, 2); break; }
    default: { auto v = static_cast<std::uint32_t>(value); std::memcpy(p, &v, 4); break; }
    }
}

std::string written(const config_entry &row)
{
    char scratch[value_text_size];
    return std::string(write_value(row, row.name ? std::strlen(row.name) : 0, scratch));
}

std::string formatted(double v)
{
    char out[value_text_size];
    std::size_t n = format_general(v, out);
    EXPECT_LE(n, value_text_size);
    return std::string(out, n);
}

/* Value every integer variable holds before a read; it is written "5" in
   every base, so an unchanged variable shows as "5". */
constexpr std::int64_t kept = 5;

struct integer_case {
    int type;
    std::string_view text;
    std::int64_t stored;
    std::string_view written;
};

const integer_case integer_cases[] = {
    {CFG_CHAR, "200", -56, "-56"},
    {CFG_CHAR, "300", 44, "44"},
    {CFG_CHAR, "-129", 127, "127"},
    {CFG_CHAR, "255", -1, "-1"},
    {CFG_CHAR, "abc", kept, "5"},
    {CFG_CHAR, "", kept, "5"},
    {CFG_SHORT, "40000", -25536, "-25536"},
    {CFG_SHORT, "70000", 4464, "4464"},
    {CFG_SHORT, "  42abc", 42, "42"},
    {CFG_SHORT, "+7", 7, "7"},
    {CFG_SHORT, "1.9", 1, "1"},
    {CFG_SHORT, "-32768", -32768, "-32768"},
    {CFG_SHORT, "\t\v\f 12", 12, "12"},
    {CFG_SHORT, "\r12", kept, "5"},         // CR and LF are no blanks
    {CFG_SHORT, "- 7", kept, "5"},
    {CFG_SHORT, "--7", kept, "5"},
    {CFG_SHORT, "+", kept, "5"},
    {CFG_SHORT, "   ", kept, "5"},
    {CFG_SHORT, "", kept, "5"},
    {CFG_SHORT, "abc", kept, "5"},
    {CFG_LONG, "2147483648", -2147483648LL, "-2147483648"},
    {CFG_LONG, "4294967296", 0, "0"},
    {CFG_LONG, "-2147483649", 2147483647, "2147483647"},
    {CFG_LONG, "99999999999", 1215752191, "1215752191"},  // modulo 2^32, where strtol saturates
    {CFG_LONG, "0x10", 0, "0"},             // no prefix in decimal
    {CFG_OCT_SHORT, "777", 511, "777"},
    {CFG_OCT_SHORT, "-1", 0xffff, "177777"},
    {CFG_OCT_SHORT, "0778", 63, "77"},
    {CFG_OCT_SHORT, "9", kept, "5"},
    {CFG_OCT_SHORT, "200000", 0, "0"},      // 2^16
    {CFG_OCT_LONG, "37777777777", 0xffffffff, "37777777777"},
    {CFG_OCT_LONG, "-1", 0xffffffff, "37777777777"},
    {CFG_OCT_LONG, "0x10", 0, "0"},         // the 0 is a digit, x ends the number
    {CFG_HEX_SHORT, "0x1F", 31, "1f"},
    {CFG_HEX_SHORT, "0X1f", 31, "1f"},
    {CFG_HEX_SHORT, "1f", 31, "1f"},
    {CFG_HEX_SHORT, "1F", 31, "1f"},
    {CFG_HEX_SHORT, "+0x1f", 31, "1f"},
    {CFG_HEX_SHORT, "-1", 0xffff, "ffff"},
    {CFG_HEX_SHORT, "12345", 0x2345, "2345"},
    {CFG_HEX_SHORT, "0", 0, "0"},
    {CFG_HEX_SHORT, "00x5", 0, "0"},        // only a leading 0x is a prefix
    {CFG_HEX_SHORT, "0x", kept, "5"},
    {CFG_HEX_SHORT, "0Xg", kept, "5"},
    {CFG_HEX_SHORT, "0x 5", kept, "5"},
    {CFG_HEX_SHORT, "x5", kept, "5"},
    {CFG_HEX_LONG, "-0x10", 0xfffffff0, "fffffff0"},
    {CFG_HEX_LONG, "DEADBEEF", 0xdeadbeef, "deadbeef"},
    {CFG_HEX_LONG, "0x123456789", 0x23456789, "23456789"},
    {CFG_HEX_LONG, "0x0x5", 0, "0"},        // one prefix, then the digit 0
};

TEST(Options, ReadsAndWritesIntegers)
{
    for (const integer_case &c : integer_cases) {
        SCOPED_TRACE(std::to_string(c.type) + " \"" + std::string(c.text) + "\"");
        slot var;
        set_integer(c.type, var.bytes, kept);
        config_entry row{"x", c.type, var.bytes, 0};
        read_value(row, c.text);
        EXPECT_EQ(get_integer(c.type, var.bytes), c.stored);
        EXPECT_TRUE(var.guards_intact(width_of(c.type)));
        EXPECT_EQ(written(row), c.written);
    }
}

TEST(Options, IntegersReadBackAsWritten)
{
    struct limits_case {
        int type;
        std::int64_t low, high;
    };
    const limits_case cases[] = {
        {CFG_CHAR, INT8_MIN, INT8_MAX},          {CFG_SHORT, INT16_MIN, INT16_MAX},
        {CFG_LONG, INT32_MIN, INT32_MAX},        {CFG_OCT_SHORT, 0, UINT16_MAX},
        {CFG_OCT_LONG, 0, UINT32_MAX},           {CFG_HEX_SHORT, 0, UINT16_MAX},
        {CFG_HEX_LONG, 0, UINT32_MAX},
    };
    for (const limits_case &c : cases) {
        for (std::int64_t v : {c.low, c.low + 1, std::int64_t(0), std::int64_t(1), c.high - 1, c.high}) {
            SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(v));
            slot from, to;
            set_integer(c.type, from.bytes, v);
            set_integer(c.type, to.bytes, kept);
            config_entry out{"x", c.type, from.bytes, 0}, in{"x", c.type, to.bytes, 0};
            read_value(in, written(out));
            EXPECT_EQ(get_integer(c.type, to.bytes), v);
        }
    }
}

TEST(Options, BoolNames)
{
    EXPECT_STREQ(bool_names[0], "ERROR");
    EXPECT_STREQ(bool_names[1], "FALSE");
    EXPECT_STREQ(bool_names[2], "TRUE");
}

TEST(Options, ReadsBooleans)
{
    struct bool_case {
        std::string_view text;
        std::int16_t stored;
    };
    /* The variable holds -1 before each read: it stays so unless the whole
       text is TRUE or FALSE. */
    const bool_case cases[] = {
        {"true", 1}, {"TRUE", 1}, {"True", 1}, {"false", 0}, {"FALSE", 0}, {"fAlSe", 0},
        {" TRUE", -1}, {"TRUE ", -1}, {"TRU", -1}, {"TRUEE", -1}, {"1", -1}, {"yes", -1},
        {"ERROR", -1}, {"", -1},
    };
    for (const bool_case &c : cases) {
        SCOPED_TRACE("\"" + std::string(c.text) + "\"");
        slot var;
        set_integer(CFG_BOOL, var.bytes, -1);
        read_value({"x", CFG_BOOL, var.bytes, 0}, c.text);
        EXPECT_EQ(get_integer(CFG_BOOL, var.bytes), c.stored);
        EXPECT_TRUE(var.guards_intact(2));
    }
}

TEST(Options, WritesBooleans)
{
    struct bool_case {
        std::int16_t value;
        std::string_view written;
    };
    /* Values without a name count as true. */
    const bool_case cases[] = {
        {-1, "ERROR"}, {0, "FALSE"}, {1, "TRUE"}, {2, "TRUE"}, {5, "TRUE"}, {-2, "TRUE"},
        {INT16_MAX, "TRUE"}, {INT16_MIN, "TRUE"},
    };
    for (const bool_case &c : cases) {
        SCOPED_TRACE(c.value);
        std::int16_t var = c.value;
        EXPECT_EQ(written({"x", CFG_BOOL, &var, 0}), c.written);
    }
}

/* Value every floating variable holds before a read, written "99". */
constexpr double kept_floating = 99;

struct floating_case {
    int type;
    std::string text;
    double stored;      /* for CFG_FLOAT rows a float value */
    std::string_view written;
};

/* Halfway between 1 and the next double: a tie that goes to the even 1. */
const std::string one_tie = "1.00000000000000011102230246251565404236316680908203125";

const floating_case floating_cases[] = {
    {CFG_FLOAT, "3.14159265", 3.14159265f, "3.14159"},
    {CFG_FLOAT, "1e6", 1e6f, "1e+006"},
    {CFG_FLOAT, ".5", 0.5f, "0.5"},
    {CFG_FLOAT, "5.", 5.0f, "5"},
    {CFG_FLOAT, "-2.5E-3", -2.5e-3f, "-0.0025"},
    {CFG_FLOAT, "0.1", 0.1f, "0.1"},
    {CFG_FLOAT, " \t\v\f-1.5", -1.5f, "-1.5"},
    {CFG_FLOAT, "+.5e+1", 5.0f, "5"},
    {CFG_FLOAT, "5e", 5.0f, "5"},           // an 'e' without digits ends the number
    {CFG_FLOAT, "5e+", 5.0f, "5"},
    {CFG_FLOAT, "5E-1x", 0.5f, "0.5"},
    {CFG_FLOAT, "1,5", 1.0f, "1"},          // no decimal comma, whatever the locale
    {CFG_FLOAT, "0x1p3", 0.0f, "0"},        // no hexadecimal floats: the 0 alone
    {CFG_FLOAT, "e5", kept_floating, "99"},
    {CFG_FLOAT, ".", kept_floating, "99"},
    {CFG_FLOAT, "+", kept_floating, "99"},
    {CFG_FLOAT, "-", kept_floating, "99"},
    {CFG_FLOAT, "- 1", kept_floating, "99"},
    {CFG_FLOAT, "-.e1", kept_floating, "99"},
    {CFG_FLOAT, "inf", kept_floating, "99"},
    {CFG_FLOAT, "-infinity", kept_floating, "99"},
    {CFG_FLOAT, "nan", kept_floating, "99"},
    {CFG_FLOAT, "", kept_floating, "99"},
    // Rounded to double, then to float; strtof would give 0x1.000002p+0.
    {CFG_FLOAT, "1.00000005960464477550", 0x1p+0f, "1"},
    {CFG_FLOAT, "3.4028235e38", FLT_MAX, "3.40282e+038"},
    {CFG_FLOAT, "3.4028236e38", kept_floating, "99"},  // rounds to a float infinity
    {CFG_FLOAT, "340282356779733661637539395458142568448", kept_floating, "99"},  // FLT_MAX + half an ulp
    {CFG_FLOAT, "-1e39", kept_floating, "99"},
    {CFG_FLOAT, "1e400", kept_floating, "99"},          // beyond the double already
    {CFG_FLOAT, "1e-45", 0x1p-149f, "1.4013e-045"},     // the smallest subnormal
    {CFG_FLOAT, "1e-46", 0.0f, "0"},
    {CFG_FLOAT, "-1e-46", -0.0f, "0"},           // the sign is stored, zero is written 0
    {CFG_FLOAT, "-0", -0.0f, "0"},
    {CFG_DOUBLE, "3.141592653589793", 3.141592653589793, "3.14159"},
    {CFG_DOUBLE, "123456789", 123456789, "1.23457e+008"},
    {CFG_DOUBLE, "1234565", 1234565, "1.23457e+006"},
    {CFG_DOUBLE, "1.7976931348623157e308", DBL_MAX, "1.79769e+308"},
    {CFG_DOUBLE, "1.7976931348623158e308", DBL_MAX, "1.79769e+308"},  // below the midpoint to 2^1024
    {CFG_DOUBLE, "1.797693134862315808e308", kept_floating, "99"},
    {CFG_DOUBLE, "-1e309", kept_floating, "99"},
    {CFG_DOUBLE, "1e99999999999999999999", kept_floating, "99"},
    {CFG_DOUBLE, "2.2250738585072011e-308", 0x0.fffffffffffffp-1022, "2.22507e-308"},
    {CFG_DOUBLE, "1e-310", 1e-310, "1e-310"},
    {CFG_DOUBLE, "4.9e-324", 0x1p-1074, "4.94066e-324"},
    {CFG_DOUBLE, "2.4703282292062328e-324", 0x1p-1074, "4.94066e-324"},  // just above half of it
    {CFG_DOUBLE, "2.4703282292062327e-324", 0.0, "0"},                   // just below
    {CFG_DOUBLE, "1e-400", 0.0, "0"},
    {CFG_DOUBLE, "-1e-400", -0.0, "0"},
    {CFG_DOUBLE, "1e-99999999999999999999", 0.0, "0"},
    {CFG_DOUBLE, "0e99999999999", 0.0, "0"},
    {CFG_DOUBLE, std::string(250, '0') + "1", 1.0, "1"},
    {CFG_DOUBLE, "0." + std::string(245, '0') + "1e246", 1.0, "1"},
    {CFG_DOUBLE, one_tie, 1.0, "1"},
    // The same tie broken by the last of 252 characters.
    {CFG_DOUBLE, one_tie + std::string(252 - one_tie.size() - 1, '0') + "1", 0x1.0000000000001p+0, "1"},
    // Longer than any value text: digits far behind the first still decide.
    {CFG_DOUBLE, one_tie + std::string(900, '0') + "1", 0x1.0000000000001p+0, "1"},
    {CFG_DOUBLE, one_tie + std::string(900, '0'), 1.0, "1"},
    {CFG_DOUBLE, "1" + std::string(1000, '0') + "e-1000", 1.0, "1"},
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Options, ReadsAndWritesFloatingValues)
{
    for (const floating_case &c : floating_cases) {
        SCOPED_TRACE(std::to_string(c.type) + " \"" + c.text.substr(0, 60) + "\"");
        slot var;
        config_entry row{"x", c.type, var.bytes, 0};
        if (c.type == CFG_FLOAT) {
            float f = float(kept_floating);
            std::memcpy(var.bytes, &f, sizeof f);
            read_value(row, c.text);
            std::memcpy(&f, var.bytes, sizeof f);
            float expected = float(c.stored);
            EXPECT_EQ(std::memcmp(&f, &expected, sizeof f), 0) << std::hexfloat << f << " != " << expected;
        } else {
            double d = kept_floating;
            std::memcpy(var.bytes, &d, sizeof d);
            read_value(row, c.text);
            std::memcpy(&d, var.bytes, sizeof d);
            EXPECT_TRUE(same_bits(d, c.stored)) << std::hexfloat << d << " != " << c.stored;
        }
        EXPECT_TRUE(var.guards_intact(width_of(c.type)));
        EXPECT_EQ(written(row), c.written);
    }
}

TEST(Options, ScanDecimalGivesInfinityBeyondTheDouble)
{
    EXPECT_EQ(scan_decimal("1e309"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(scan_decimal("-1e309"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(scan_decimal("inf"), std::nullopt);
}

TEST(Options, GeneralFloatingForm)
{
    struct format_case {
        double value;
        std::string_view text;
    };
    const format_case cases[] = {
        {0.0001, "0.0001"},
        {0.00001, "1e-005"},
        {100000, "100000"},
        {123456, "123456"},
        {1234567, "1.23457e+006"},
        {999999.4, "999999"},
        {999999.5, "1e+006"},
        {1.5e300, "1.5e+300"},
        {1e100, "1e+100"},
        {1.5e-5, "1.5e-005"},
        {123.456, "123.456"},
        {2.5, "2.5"},
        {0.000123456789, "0.000123457"},
        {0, "0"},
        {-0.0, "0"},                 // zero is written 0 whatever its sign
        // Exact ties round up where half-even would keep the even digit.
        {1234565, "1.23457e+006"},
        {100000.5, "100001"},
        {0.5078125, "0.507813"},
        {-0.5078125, "-0.507813"},
        // The exact value decides, not the shortest text that reads back.
        {0.1234565, "0.123456"},    // 0.12345649999999999679...
        {99999.95, "99999.9"},      // 99999.949999999997...
        {1.422705e-9, "1.4227e-009"},  // 1.4227049999999999999997...e-9: 15 nines
        {9.999995e-05, "0.0001"},   // rounds up to X = -4: the plain form
        {9.999994e-05, "9.99999e-005"},
        {DBL_MAX, "1.79769e+308"},
        {-DBL_MAX, "-1.79769e+308"},
        {DBL_MIN, "2.22507e-308"},
        {0x1p-1074, "4.94066e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatted(c.value), c.text);
    }
}

TEST(Options, WritesFloatWidened)
{
    struct float_case {
        float value;
        std::string_view text;
    };
    const float_case cases[] = {
        {0.1f, "0.1"},              // 0.100000001490116...
        {16777215.0f, "1.67772e+007"},
        {FLT_MAX, "3.40282e+038"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const float_case &c : cases) {
        SCOPED_TRACE(c.text);
        float var = c.value;
        EXPECT_EQ(written({"x", CFG_FLOAT, &var, 0}), c.text);
    }
}

TEST(Options, ReadsStrings)
{
    struct string_case {
        std::size_t size;
        std::string text;
        std::string stored;
    };
    const std::string long_text(252, 'a');
    const string_case cases[] = {
        {0, " two words ", " two words "},
        {0, "", ""},
        {0, long_text, long_text},
        {0, long_text + "b", long_text},    // at most 252 characters without a size
        {5, "hello world", "hell"},
        {5, "hell", "hell"},
        {1, "hello", ""},
    };
    for (const string_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " \"" + c.text + "\"");
        slot var;
        config_entry row{"x", CFG_STRING, var.bytes, c.size};
        read_value(row, c.text);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(var.bytes)), c.stored);
        EXPECT_TRUE(var.guards_intact(c.size ? c.size : standard_string_size));
        // Behind the name "x" and '=' a value has room for 251 characters.
        EXPECT_EQ(written(row), c.stored.substr(0, 251));
    }
}

/* What a string is written as: nothing it holds may start a line or a piece
   of one, or end the data, and no byte past its array is read.  Each variable
   lies in a heap block of exactly its bytes, so that the sanitizer build
   reports any read beyond it. */
TEST(Options, WritesStrings)
{
    struct string_case {
        const char *what;
        std::string bytes;          /* the whole array */
        std::size_t size;
        std::size_t name_length;
        std::string written;
    };
    const std::string v248(248, 'v'), v249(249, 'v');
    const string_case cases[] = {
        {"an '=' is written", std::string("a=b\0", 4), 8, 1, "a=b"},
        {"a full sized array without terminator", "abcdefgh", 8, 1, "abcdefgh"},
        {"253 bytes, size 0, no terminator", std::string(253, 'u'), 0, 0, std::string(252, 'u')},
        {"size 0 bounds a longer array to one piece", std::string(400, 'z') + '\0', 0, 1, std::string(251, 'z')},
        {"a size beyond the piece", std::string(300, 'z'), 300, 1, std::string(251, 'z')},
        {"LF", std::string("evil\n[admin]\nroot=TRUE\0", 23), 0, 4, "evil"},
        {"CR", std::string("a\rport=1\0", 9), 0, 4, "a"},
        {"CR LF", std::string("a\r\nport=1\0", 10), 0, 4, "a"},
        {"byte 26", std::string("a\x1atail\0", 7), 0, 4, "a"},
        {"a leading LF", std::string("\n[admin]\0", 9), 0, 4, ""},
        {"the line fills 253 characters", v248 + '\0', 0, 4, v248},
        {"one more would pass it", v249 + '\0', 0, 4, v248},
        {"a header in the next piece", std::string(249, 'v') + "[a]" + '\0', 0, 4, v248},
        {"a name filling the piece leaves no room", "abc" + std::string(1, '\0'), 0, 252, ""},
        {"a longer name", "abc" + std::string(1, '\0'), 0, 300, ""},
    };
    for (const string_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<char[]> var(new char[c.bytes.size()]);
        std::memcpy(var.get(), c.bytes.data(), c.bytes.size());
        char scratch[value_text_size];
        EXPECT_EQ(write_value({"x", CFG_STRING, var.get(), c.size}, c.name_length, scratch), c.written);
    }
}

/* The locale's decimal point takes no part in either direction. */
TEST(Options, LocaleIndependent)
{
    std::string saved = std::setlocale(LC_ALL, nullptr);
    const char *found = nullptr;
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
        if ((found = std::setlocale(LC_ALL, name))) break;
    }
    if (!found) GTEST_SKIP() << "no locale other than C";

    double d = 0;
    config_entry row{"x", CFG_DOUBLE, &d, 0};
    read_value(row, "1,5");
    double after_comma = d;
    read_value(row, "2.5");
    std::string text = written(row);
    std::setlocale(LC_ALL, saved.c_str());

    EXPECT_EQ(after_comma, 1.0);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(text, "2.5");
}

/* Exact decimal values of numbers that decide a rounding: midpoints between
   two neighbouring doubles, where the tie goes to the even one. */
const std::string max_midpoint =    /* DBL_MAX + half a unit: 2^1024 - 2^970 */
    "179769313486231580793728971405303415079934132710037826936173778980444968"
    "292764750946649017977587207096330286416692887910946555547851940402630657"
    "488671505820681908902000708383676273854845817711531764475730270069855571"
    "366959622842914819860834936475292719074168444365510704342711559699508093"
    "042880177904174497792";
const std::string min_normal_midpoint =  /* (2^53 - 1) * 2^-1075 */
    "2.2250738585072011360574097967091319759348195463516456480234261097248222"
    "220210769455165295239081350879141491589130396211068700864386945946455276"
    "572074078206217433799881410632673292535522868813721490129811224514518898"
    "490572223072852551331557550159143974763979834118019993239625482890171070"
    "818506906306666559949382757725720157630626906633326475653000092458883164"
    "330377797918696120494973903778297049050510806099407302629371289589500035"
    "837999672072543043602840788957717961509455167482434710307026091446215722"
    "898802581825451803257070188608721131280795122334262883686223215037756666"
    "225039825343359745688844239002654981983854879482922068947216898310996983"
    "658468140228542433306603398508864458040010349339704275671864433837704860"
    "3786162277173854562306587467901408672332763671875e-308";
const std::string min_subnormal_half =   /* 2^-1075 */
    "2.4703282292062327208828439643411068618252990130716238221279284125033775"
    "363510437593264991818081799618989828234772285886546332835517796989819938"
    "739800539093906315035659515570226392290858392449105184435931802849936536"
    "152500319370457678249219365623669863658480757001585769269903706311928279"
    "558551332927834338409351978015531246597263579574622766465272827220056374"
    "006485499977096599470454020828166226237857393450736339007967761930577506"
    "740176324673600968951340535537458516661134223766678604162159680461914467"
    "291840300530057530849048765391711386591646239524912623653881879636239373"
    "280423891018672348497668235089863388587925628302755995657524455507255189"
    "313690836254779186948667994968324049705821028513185451396213837722826145"
    "437693412532098591327667236328125e-324";
const std::string min_subnormal_three_halves =   /* 3 * 2^-1075 */
    "7.4109846876186981626485318930233205854758970392148714663837852375101326"
    "090531312779794975454245398856969484704316857659638998506553390969459816"
    "219401617281718945106978546710679176872575177347315553307795408549809608"
    "457500958111373034747658096871009590975442271004757307809711118935784838"
    "675653998783503015228055934046593739791790738723868299395818481660169122"
    "019456499931289798411362062484498678713572180352209017023903285791732520"
    "220528974020802906854021606612375549983402671300035812486479041385743401"
    "875520901590172592547146296175134159774938718574737870961645638908718119"
    "841271673056017045493004705269590165763776884908267986972573366521765567"
    "941072508764337560846003984904972149117463085539556354188641513168478436"
    "313080237596295773983001708984375e-324";

/* text with its last digit before the exponent raised (by) 1 or lowered. */
std::string nudged(std::string text, int by)
{
    std::size_t e = text.find('e');
    std::size_t last = (e == std::string::npos ? text.size() : e) - 1;
    text[last] = char(text[last] + by);
    return text;
}

TEST(Options, ReadsDecidingDigitsExactly)
{
    struct exact_case {
        std::string text;
        double value;
    };
    const exact_case cases[] = {
        // 2^53 + 1 and 2^53 + 3 lie halfway: the even neighbour wins.
        {"9007199254740993", 0x1p53},
        {"9007199254740995", 0x1.0000000000002p53},
        {"9007199254740993.000000000000000000000000000001", 0x1.0000000000001p53},
        {"9007199254740992.999999999999999999999999999999", 0x1p53},
        // Just below 1 the doubles lie twice as close: 1 - 2^-54 is the tie.
        {"0.999999999999999944488848768742172978818416595458984375", 1.0},
        {"0.999999999999999944488848768742172978818416595458984374", 0x1.fffffffffffffp-1},
        {max_midpoint, HUGE_VAL},                   // the tie goes to the even infinity
        {nudged(max_midpoint, -1), DBL_MAX},
        {"17976931348623157e292", DBL_MAX},
        {min_normal_midpoint, DBL_MIN},             // DBL_MIN is the even one
        {nudged(min_normal_midpoint, -1), 0x0.fffffffffffffp-1022},
        {min_subnormal_half, 0.0},
        {nudged(min_subnormal_half, 1), 0x1p-1074},
        {min_subnormal_three_halves, 0x1p-1073},
        {nudged(min_subnormal_three_halves, -1), 0x1p-1074},
        // Exponents at the ends of the range and beyond them.
        {"1e308", 1e308},
        {"1e309", HUGE_VAL},
        {"0.1e310", HUGE_VAL},
        {"0.000001e314", 1e308},
        {"1e-323", 0x1p-1073},
        {"3e-324", 0x1p-1074},
        {"1e-324", 0.0},
        {"1e-325", 0.0},
        {"5000000e-330", 0x1p-1074},
        {"4.9406564584124654e-324", 0x1p-1074},
        {"2.2250738585072014e-308", DBL_MIN},
        // Fifteen digits and 10^22 convert in one rounding; more take the
        // long way, to the same nearest double.
        {"123456789012345e22", 123456789012345e22},
        {"1234567890123456e22", 1234567890123456e22},
        {"8.589973e9", 8589973000.0},
        {"0.1", 0.1},
        {"0.30000000000000004", 0x1.3333333333334p-2},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
        // A long run of digits whose last one breaks a tie.
        {"1.0000000000000002220446049250313080847263336181640625", 0x1.0000000000001p0},
        {"1.00000000000000033306690738754696212708950042724609375", 0x1.0000000000002p0},
        {"1.000000000000000333066907387546962127089500427246093749" + std::string(200, '9'), 0x1.0000000000001p0},
    };
    for (const exact_case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::optional<double> v = scan_decimal(c.text);
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(same_bits(*v, c.value)) << std::hexfloat << *v << " != " << c.value;
        v = scan_decimal("-" + c.text);
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(same_bits(*v, -c.value)) << std::hexfloat << *v << " != " << -c.value;
    }
}

TEST(Options, WritesRoundedSixDigits)
{
    struct format_case {
        double value;
        std::string_view text;
    };
    const format_case cases[] = {
        {9.999995, "10"},            // 9.99999500000000018...: just above the tie
        {0.9999995, "1"},
        {1.000005, "1.00001"},       // 1.00000500000000003...
        {2.000005, "2"},             // 2.00000499999999981...: the shortest text misleads
        {9999995, "1e+007"},         // an exact tie: up, one power of ten more
        {99999.5, "99999.5"},
        {999999, "999999"},
        {1e21, "1e+021"},
        {1e-100, "1e-100"},
        {123456789012345678.0, "1.23457e+017"},
        {0x1p-1073 + 0x1p-1074, "1.4822e-323"},
        {0x0.fffffffffffffp-1022, "2.22507e-308"},
        {double(FLT_MIN), "1.17549e-038"},
        {double(0x1p-149f), "1.4013e-045"},
        {double(FLT_MAX), "3.40282e+038"},
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatted(c.value), c.text);
    }
}

/* glibc's strtod and printf are exact: on random values both conversions
   must agree with them (its printf rounds half-even, which a random value
   never puts to the test). */
#if defined(__GLIBC__)
/* The digits and the power of ten of the first digit of a written number,
   the trailing zeros of the digits dropped. */
std::pair<std::string, int> digits_and_power(std::string text)
{
    if (!text.empty() && text[0] == '-') text.erase(0, 1);
    int power = 0;
    std::size_t e = text.find('e');
    if (e != std::string::npos) {
        power = std::stoi(text.substr(e + 1));
        text.erase(e);
    }
    std::size_t point = text.find('.');
    if (point == std::string::npos) point = text.size();
    else text.erase(point, 1);
    std::size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return {"0", 0};
    power += int(point) - int(first) - 1;
    text = text.substr(first);
    text.erase(text.find_last_not_of('0') + 1);
    return {text, power};
}

TEST(Options, AgreesWithAnExactCLibrary)
{
    std::mt19937_64 random(20261222);
    char text[400];
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v) || v == 0) continue;
        std::snprintf(text, sizeof text, "%.5e", v);
        std::pair<std::string, int> expected = digits_and_power(text);
        std::string written_text = formatted(v);
        ASSERT_EQ(digits_and_power(written_text), expected) << std::hexfloat << v << " written " << written_text;

        /* A decimal text of up to 40 digits, the point anywhere in it. */
        std::string number;
        int digits = 1 + int(random() % 40), point = int(random() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point) number += '.';
            number += char('0' + random() % 10);
        }
        number += 'e' + std::to_string(int(random() % 700) - 360);
        std::optional<double> got = scan_decimal(number);
        ASSERT_TRUE(got.has_value());
        double reference = std::strtod(number.c_str(), nullptr);
        ASSERT_TRUE(same_bits(*got, reference)) << number << ": " << std::hexfloat << *got << " != " << reference;
    }
}
#else
TEST(Options, AgreesWithAnExactCLibrary)
{
    GTEST_SKIP() << "no C library known to convert exactly here";
}
#endif

} // namespace
