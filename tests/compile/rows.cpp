// SPDX-License-Identifier: MIT
// One-row programs for cfgfile.hpp, compiled but never run.  Each test
// defines one case, CASE_<name>, which must be rejected with the message the
// test expects.  (The good case is the installed package's consumer,
// consumer/cmake/hpp.cpp.)
#include <cfgfile.hpp>

#include <cstdint>
#include <string>

#if defined(CASE_bool_untagged)          // 1 byte behind it would be overwritten
bool variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_bool_tagged)
bool variable;
#define ROWS cfgfile::row("setting", cfgfile::boolean, variable)
#elif defined(CASE_int_tagged_boolean)   // -1, then FALSE: -65536, still true
int variable;
#define ROWS cfgfile::row("setting", cfgfile::boolean, variable)
#elif defined(CASE_long_untagged)        // "-1" would read back as 4294967295
long variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_int64_untagged)
long long variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_uint16_untagged)      // octal or hexadecimal: the tag decides
std::uint16_t variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_uint32_untagged)
std::uint32_t variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_uint8_untagged)       // no code of 8 unsigned bits
std::uint8_t variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_hex_at_signed)
std::int16_t variable;
#define ROWS cfgfile::row("setting", cfgfile::hex, variable)
#elif defined(CASE_octal_at_wide)        // 4 of its 8 bytes would be written
unsigned long long variable;
#define ROWS cfgfile::row("setting", cfgfile::octal, variable)
#elif defined(CASE_const_number)         // a write into read-only storage
const std::int32_t variable = 1;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_const_tagged)
const std::uint16_t variable = 1;
#define ROWS cfgfile::row("setting", cfgfile::hex, variable)
#elif defined(CASE_const_text)
const char variable[8] = "";
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_char_pointer)         // no size: a long value would overrun it
char *variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_plain_char)
char variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_std_string)
std::string variable;
#define ROWS cfgfile::row("setting", variable)
#elif defined(CASE_two_rows_of_one_name) // every update would double their lines
std::int32_t variable, other;
#define ROWS cfgfile::row("port", variable), cfgfile::row("PORT", other)
#else
#error "no case given"
#endif

constexpr auto settings = cfgfile::table(ROWS);
int count();
int count()
{
    return cfgfile::input_config("app.cfg", settings, "[case]");
}
