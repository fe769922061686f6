// One-row programs for cfgfile.hpp, compiled but never run.  Each test
// defines one case, CASE_<name>: CASE_good must compile without a diagnostic
// in C++17 and C++20, also with -fno-exceptions -fno-rtti; every other case
// must be rejected with the message the test expects.
#include <cfgfile.hpp>

#include <string>

#if defined(CASE_good)
namespace {
std::int8_t level = -5;
std::int16_t verbose = 1;
std::int16_t retries = 3;
std::int32_t port = 8080;
std::uint16_t umask_bits = 022;
std::uint32_t mode = 0755;
std::uint16_t mask = 0xff;
std::uint32_t flags = 0xdeadbeef;
float scale = 1.5f;
double timeout = 2.5;
char host[64] = "localhost";

constexpr auto settings = cfgfile::table(
    cfgfile::row("level", level),
    cfgfile::row("verbose", cfgfile::boolean, verbose),
    cfgfile::row("retries", retries),
    cfgfile::row("port", port),
    cfgfile::row("umask", cfgfile::octal, umask_bits),
    cfgfile::row("mode", cfgfile::octal, mode),
    cfgfile::row("mask", cfgfile::hex, mask),
    cfgfile::row("flags", cfgfile::hex, flags),
    cfgfile::row("scale", scale),
    cfgfile::row("timeout", timeout),
    cfgfile::row("host", host));
static_assert(settings.size() == 12 && settings.back().value == nullptr);
constexpr auto empty = cfgfile::table();
static_assert(empty.size() == 1 && empty[0].value == nullptr);
} // namespace

int use(const std::string &path, const std::filesystem::path &where);
int use(const std::string &path, const std::filesystem::path &where)
{
    // Rows over automatic variables: a table built at run time, two rows of
    // one name included (the thin calls refuse it at run time).
    std::int32_t a = 1, b = 2;
    const auto local = cfgfile::table(cfgfile::row("a", a), cfgfile::row("A", b));
    return cfgfile::input_config(path, settings, "[s]") + cfgfile::input_config(where, settings) +
           cfgfile::update_config("app.cfg", local, std::string("[t]")) +
           input_config("app.cfg", settings.data(), "[s]");
}

#else
#include <cstdint>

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
#endif
