// SPDX-License-Identifier: MIT
// A C++ program built against the installed cfgfile package with the typed
// rows of cfgfile.hpp, without exceptions or RTTI: it makes a file, updates
// it, reads it back through each kind of path, and checks the values and the
// bytes.  Run it in an empty directory; it exits non-zero on any mismatch.
#include <cfgfile.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::int16_t verbose = 1;
std::int32_t port = 8080;
std::uint16_t mask = 0x1f;
std::uint32_t mode = 0755;
float scale = 0.5f;
char host[16] = "localhost";

constexpr auto settings = cfgfile::table(
    cfgfile::row("verbose", cfgfile::boolean, verbose),
    cfgfile::row("port", port),
    cfgfile::row("mask", cfgfile::hex, mask),
    cfgfile::row("mode", cfgfile::octal, mode),
    cfgfile::row("scale", scale),
    cfgfile::row("host", host));

std::string read_file(const char *path)
{
    std::string text;
    if (std::FILE *f = std::fopen(path, "rb")) {
        char block[256];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
        std::fclose(f);
    }
    return text;
}

int failures = 0;

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "cfgfile.hpp consumer: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    std::remove("app.cfg");
    expect(cfgfile::update_config("app.cfg", settings, "[app]") == 6, "a new file does not get 6 lines");
    constexpr std::string_view expected =
        "[app]\r\nverbose=TRUE\r\nport=8080\r\nmask=1f\r\nmode=755\r\nscale=0.5\r\nhost=localhost\r\n";
    expect(read_file("app.cfg") == expected, "app.cfg is not as expected");

    verbose = 0;
    port = 0;
    mask = 0;
    mode = 0;
    scale = 0;
    host[0] = '\0';
    const std::filesystem::path path = std::filesystem::current_path() / "app.cfg";
    expect(cfgfile::input_config(path, settings, std::string("[APP]")) == 6, "input_config does not count 6");
    expect(verbose == 1 && port == 8080 && mask == 0x1f && mode == 0755 && scale == 0.5f &&
               std::strcmp(host, "localhost") == 0,
           "the values read back differ");

    std::int32_t a = 1, b = 2;
    const auto twice = cfgfile::table(cfgfile::row("port", a), cfgfile::row("Port", b));
    errno = 0;
    expect(cfgfile::update_config(std::string("app.cfg"), twice, "[app]") == -1 && errno == EINVAL,
           "a table with two rows of one name is not refused with EINVAL");
    expect(read_file("app.cfg") == expected, "a refused update changed app.cfg");

    if (failures) return 1;
    std::puts("cfgfile.hpp consumer: ok");
    return 0;
}
