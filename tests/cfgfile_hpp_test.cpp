// SPDX-License-Identifier: MIT
// cfgfile.hpp: the rows it deduces are the rows written by hand, its tables
// end with the end row, the thin calls give the C functions' results for
// every kind of path and section, and a table with two rows of one name (or
// without an end row) is refused with EINVAL before any file is touched.
#include <cfgfile.hpp>

#include "test_util.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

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
char tag[1] = "";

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
    cfgfile::row("host", host),
    cfgfile::row("tag", tag));

const config_entry by_hand[] = {
    {"level", CFG_CHAR, &level, 0},
    {"verbose", CFG_BOOL, &verbose, 0},
    {"retries", CFG_SHORT, &retries, 0},
    {"port", CFG_LONG, &port, 0},
    {"umask", CFG_OCT_SHORT, &umask_bits, 0},
    {"mode", CFG_OCT_LONG, &mode, 0},
    {"mask", CFG_HEX_SHORT, &mask, 0},
    {"flags", CFG_HEX_LONG, &flags, 0},
    {"scale", CFG_FLOAT, &scale, 0},
    {"timeout", CFG_DOUBLE, &timeout, 0},
    {"host", CFG_STRING, host, sizeof host},
    {"tag", CFG_STRING, tag, 1},
    {nullptr, 0, nullptr, 0},
};

// The table is a constant: its rows are known to the compiler.
static_assert(settings.size() == 13);
static_assert(settings[3].type == CFG_LONG && settings[3].value == &port && settings[3].size == 0);
static_assert(settings[10].type == CFG_STRING && settings[10].value == host && settings[10].size == 64);
static_assert(settings[12].name == nullptr && settings[12].type == 0 && settings[12].value == nullptr &&
              settings[12].size == 0);
static_assert(cfgfile::table().size() == 1);

struct name_case {
    const char *a, *b;
    bool same;
};
// The names compare as the file's names do: whole texts, ASCII case folded.
constexpr name_case name_cases[] = {
    {"port", "port", true},
    {"port", "PORT", true},
    {"Port", "pORT", true},
    {"port", "ports", false},
    {"port", "por", false},
    {"", "", true},
    {"\xc9t\xc9", "\xe9t\xe9", false},  // only ASCII letters fold
    {"a-b", "A-B", true},
    {"a", nullptr, false},               // a NULL name names nothing
    {nullptr, nullptr, false},
};

constexpr bool name_cases_hold()
{
    for (const name_case &c : name_cases)
        if (cfgfile::detail::same_name(c.a, c.b) != c.same) return false;
    return true;
}
static_assert(name_cases_hold());

TEST(CppRows, AreTheRowsWrittenByHand)
{
    for (std::size_t i = 0; i < settings.size(); ++i) {
        SCOPED_TRACE(i);
        const config_entry &got = settings[i], &want = by_hand[i];
        if (want.name == nullptr) EXPECT_EQ(got.name, nullptr);
        else EXPECT_STREQ(got.name, want.name);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.size, want.size);
    }
}

TEST(CppRows, OverLocalsAndMembers)
{
    struct server {
        std::int32_t port = 1;
        char name[16] = "x";
    } s;
    std::uint32_t bits = 0;
    const auto local = cfgfile::table(cfgfile::row("port", s.port), cfgfile::row("name", s.name),
                                      cfgfile::row("bits", cfgfile::hex, bits));
    const config_entry want[] = {
        {"port", CFG_LONG, &s.port, 0},
        {"name", CFG_STRING, s.name, 16},
        {"bits", CFG_HEX_LONG, &bits, 0},
        {nullptr, 0, nullptr, 0},
    };
    ASSERT_EQ(local.size(), 4u);
    for (std::size_t i = 0; i < local.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(local[i].type, want[i].type);
        EXPECT_EQ(local[i].value, want[i].value);
        EXPECT_EQ(local[i].size, want[i].size);
    }
}

std::string path_text(const char *p) { return p; }

// The thin calls, each kind of path and section: the same results and the
// same bytes as the C functions on a file of their own.
TEST(CppCalls, GiveTheResultsOfTheCFunctions)
{
    test::scratch_dir dir;
    const std::string start = test::crlf("top=1\n[server]\nport=1\n# kept\nhost=h\n[other]\nport=2\n");
    struct call_case {
        const char *what;
        std::function<int(const char *file)> input, update;
        const char *section;  // what the C functions are given
    };
    const call_case cases[] = {
        {"C string path and section",
         [](const char *f) { return cfgfile::input_config(f, settings, "[server]"); },
         [](const char *f) { return cfgfile::update_config(f, settings, "[server]"); }, "[server]"},
        {"std::string path and section",
         [](const char *f) { return cfgfile::input_config(path_text(f), settings, std::string("[SERVER]")); },
         [](const char *f) { return cfgfile::update_config(path_text(f), settings, std::string("[SERVER]")); },
         "[SERVER]"},
        {"filesystem path, no section",
         [](const char *f) { return cfgfile::input_config(std::filesystem::path(f), settings); },
         [](const char *f) { return cfgfile::update_config(std::filesystem::path(f), settings); }, nullptr},
        {"section missing from the file",
         [](const char *f) { return cfgfile::input_config(f, settings, "[new]"); },
         [](const char *f) { return cfgfile::update_config(f, settings, "[new]"); }, "[new]"},
    };
    for (const call_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file("thin.cfg", start);
        test::write_file("c.cfg", start);
        port = 8080;
        const int thin_read = c.input("thin.cfg");
        const std::int32_t thin_port = port;
        port = 8080;
        EXPECT_EQ(thin_read, input_config("c.cfg", by_hand, c.section));
        EXPECT_EQ(thin_port, port);
        port += 1;
        EXPECT_EQ(c.update("thin.cfg"), update_config("c.cfg", by_hand, c.section));
        EXPECT_EQ(test::read_file("thin.cfg"), test::read_file("c.cfg"));
    }
    // A file that is not there: -1 from both.
    EXPECT_EQ(cfgfile::input_config(std::string("missing.cfg"), settings, "[server]"), -1);
}

TEST(CppCalls, RefuseTablesTheFileWouldDoubleOrRunPast)
{
    test::scratch_dir dir;
    std::int32_t a = 1, b = 2;
    char text[8] = "x";
    const auto twice = cfgfile::table(cfgfile::row("port", a), cfgfile::row("PORT", b));
    const auto twice_apart = cfgfile::table(cfgfile::row("port", a), cfgfile::row("text", text),
                                            cfgfile::row("Port", b));
    std::array<config_entry, 2> no_end{{{"port", CFG_LONG, &a, 0}, {"text", CFG_STRING, text, sizeof text}}};
    // Only the rows in front of the end row count.
    std::array<config_entry, 3> early_end{{{"port", CFG_LONG, &a, 0}, {nullptr, 0, nullptr, 0}, {"port", CFG_LONG, &b, 0}}};
    const std::string start = test::crlf("[s]\nport=5\n");

    struct refusal {
        const char *what;
        std::function<int()> call;
    };
    const refusal refused[] = {
        {"input, two rows of one name", [&] { return cfgfile::input_config("app.cfg", twice, "[s]"); }},
        {"update, two rows of one name", [&] { return cfgfile::update_config("app.cfg", twice, "[s]"); }},
        {"update, no section", [&] { return cfgfile::update_config("app.cfg", twice); }},
        {"update, the rows apart", [&] { return cfgfile::update_config("app.cfg", twice_apart, "[s]"); }},
        {"input, no end row", [&] { return cfgfile::input_config("app.cfg", no_end, "[s]"); }},
        {"update, no end row", [&] { return cfgfile::update_config("app.cfg", no_end, "[s]"); }},
    };
    for (const refusal &r : refused) {
        SCOPED_TRACE(r.what);
        test::write_file("app.cfg", start);
        a = 1;
        errno = 0;
        int result = 0;
        EXPECT_EQ(test::capture_stdout([&] { result = r.call(); }), "");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(a, 1);
        EXPECT_EQ(test::read_file("app.cfg"), start);
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
    test::write_file("app.cfg", start);
    EXPECT_EQ(cfgfile::input_config("app.cfg", early_end, "[s]"), 1);
    EXPECT_EQ(a, 5);
}

// The calls with options: any callable takes the notes, nothing is printed,
// and the result carries the count and one found flag per row.
TEST(CppCalls, WithOptionsTakeAnyCallableAndGiveTheFoundFlags)
{
    test::scratch_dir dir;
    std::int32_t p = 1;
    std::int16_t on = 0;
    char name[16] = "x";
    const auto small = cfgfile::table(cfgfile::row("port", p), cfgfile::row("on", cfgfile::boolean, on),
                                      cfgfile::row("name", name));
    test::write_file("o.cfg", "[s]\nport = 9\nport=abc\nnmae=y\n");

    struct counter {
        int kinds[16] = {};
        void operator()(const cfgfile_note &n) { ++kinds[n.kind & 15]; }
    } functor;
    cfgfile::result<4> r;
    EXPECT_EQ(test::capture_stdout([&] { r = cfgfile::input_config("o.cfg", small, "[s]", cfgfile::options().notes(functor)); }), "");
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.found, (std::array<bool, 3>{true, false, false}));
    EXPECT_EQ(functor.kinds[CFGFILE_NOTE_NEAR_MISS], 1);
    EXPECT_EQ(functor.kinds[CFGFILE_NOTE_BAD_VALUE], 1);
    EXPECT_EQ(functor.kinds[CFGFILE_NOTE_UNKNOWN], 1);

    // A lambda, line ends kept and the missing rows added.
    std::string lines;
    auto tell = [&lines](const cfgfile_note &n) { lines += std::to_string(n.line) + " "; };
    p = 7;
    auto u = cfgfile::update_config(std::string("o.cfg"), small, "[s]",
                                    cfgfile::options().notes(tell).line_ends(cfgfile::line_ends::keep).add_missing());
    EXPECT_EQ(u.count, 3);
    EXPECT_EQ(u.found, (std::array<bool, 3>{true, true, true}));
    EXPECT_EQ(lines, "2 4 ");  // the near miss is told once the row is named
    EXPECT_EQ(test::read_file("o.cfg"), "[s]\nport = 9\nport=7\nnmae=y\non=FALSE\nname=x\n");

    // The null section, and a refused table: -1, EINVAL, no flag.
    test::write_file("o.cfg", "port=3\n[s]\n");
    auto n = cfgfile::input_config("o.cfg", small, cfgfile::options());
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(p, 3);
    std::int32_t a = 1, b = 2;
    const auto twice = cfgfile::table(cfgfile::row("port", a), cfgfile::row("PORT", b));
    errno = 0;
    auto refused = cfgfile::update_config("o.cfg", twice, "[s]", cfgfile::options());
    EXPECT_EQ(refused.count, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(refused.found, (std::array<bool, 2>{false, false}));
}

} // namespace
