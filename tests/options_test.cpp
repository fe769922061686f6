/* The value conversions for every type code: value texts into variables,
   variables into their written forms, and the texts on which the C library's
   own conversions (saturating strtol, strtof, two-digit %g exponents,
   half-even rounding, the locale's decimal point) would give other results. */
#include "detail.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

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

} // namespace
