// SPDX-License-Identifier: MIT
// A C++17 program built against the installed cfgfile package through
// find_package: it checks the header's version against the package's, makes
// a new file, appends a second section, reads both back, and checks the
// values and the bytes.  Run it in an empty directory;
// it exits non-zero on any mismatch.
#include <cfgfile.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

int failures = 0;

void expect(bool ok, std::string_view what)
{
    if (!ok) {
        std::cerr << "c++ consumer: " << what << '\n';
        ++failures;
    }
}

std::string read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double ratio = 1e-5;
uint32_t mode = 0755;
int8_t level = -56;
float scale = 3.14159f;
char label[16] = "first";

const config_entry app_table[] = {
    {"ratio", CFG_DOUBLE, &ratio, 0},
    {"mode", CFG_OCT_LONG, &mode, 0},
    {"level", CFG_CHAR, &level, 0},
    {"scale", CFG_FLOAT, &scale, 0},
    {nullptr, 0, nullptr, 0},
};

const config_entry extra_table[] = {
    {"label", CFG_STRING, label, sizeof label},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int main()
{
    // The installed header states the version the package was found with.
    expect(std::string_view(CFGFILE_VERSION_STRING) == CFGFILE_EXPECT_VERSION, "CFGFILE_VERSION_STRING is not the package's version");
    expect(std::to_string(CFGFILE_VERSION_MAJOR) + '.' + std::to_string(CFGFILE_VERSION_MINOR) + '.' +
               std::to_string(CFGFILE_VERSION_PATCH) == CFGFILE_VERSION_STRING,
           "the version numbers of the header disagree with its string");

    std::remove("app.cfg");
    expect(update_config("app.cfg", app_table, "[app]") == 4, "a new file does not get 4 lines");
    expect(update_config("app.cfg", extra_table, "[extra]") == 1, "the appended section does not get 1 line");

    constexpr std::string_view expected =
        "[app]\r\n"
        "ratio=1e-005\r\n"      // three-digit exponent
        "mode=755\r\n"
        "level=-56\r\n"
        "scale=3.14159\r\n"
        "[extra]\r\n"
        "label=first\r\n";
    expect(read_file("app.cfg") == expected, "app.cfg is not as expected");

    ratio = 0;
    mode = 0;
    level = 0;
    scale = 0;
    label[0] = '\0';
    expect(input_config("app.cfg", app_table, "[APP]") == 4, "input_config of [APP] does not count 4");
    expect(input_config("app.cfg", extra_table, "[extra]") == 1, "input_config of [extra] does not count 1");
    expect(ratio == 1e-5, "ratio is not 1e-5");
    expect(mode == 0755, "mode is not 0755");
    expect(level == -56, "level is not -56");
    expect(scale == 3.14159f, "scale is not 3.14159f");
    expect(std::string_view(label) == "first", "label is not \"first\"");

    if (failures) return 1;
    std::cout << "c++ consumer: ok\n";
    return 0;
}
