/* The reason each -1 gives in errno, one row per cause, and errno left as
   the caller had it by every call that succeeds. */
#include "cfgfile.h"
#include "test_util.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <sys/stat.h>

namespace {

std::int32_t port = 0;
const config_entry table[] = {
    {"port", CFG_LONG, &port, 0},
    {nullptr, 0, nullptr, 0},
};

/* No call of the library sets this value: it shows errno left alone. */
constexpr int untouched = 4242;

struct errno_case {
    const char *what;
    std::function<void()> setup;            /* run in the case's fresh directory */
    std::function<std::int64_t()> call;
    int expected;                           /* errno after the -1; 0: the call succeeds */
};

void config_file() { test::write_file("app.cfg", test::crlf("[net]\nport=1\n")); }
void config_directory() { ASSERT_EQ(::mkdir("app.cfg", 0700), 0); }

std::int64_t read_app(const char *section = "[net]") { return input_config("app.cfg", table, section); }

const errno_case cases[] = {
    {"input_config: NULL path", nullptr, [] { return std::int64_t(input_config(nullptr, table, "[net]")); }, EINVAL},
    {"input_config: no such file", nullptr, [] { return read_app(); }, ENOENT},
    {"input_config: a directory", config_directory, [] { return read_app(); }, EISDIR},
    // The failing open's own errno is passed through.
    {"input_config: a file in place of a directory", config_file,
     [] { return std::int64_t(input_config("app.cfg/app.cfg", table, "[net]")); }, ENOTDIR},
    {"input_config: a name too long", nullptr,
     [] { return std::int64_t(input_config(std::string(5000, 'x').c_str(), table, "[net]")); }, ENAMETOOLONG},
    {"input_config: a section read", config_file, [] { return read_app(); }, 0},
    {"input_config: a missing section", config_file, [] { return read_app("[other]"); }, 0},
    {"input_config: a NULL table", config_file, [] { return std::int64_t(input_config("app.cfg", nullptr, "[net]")); }, 0},
};

TEST(Errno, EachFailureSaysWhyAndSuccessLeavesErrnoAlone)
{
    for (const errno_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        if (c.setup) c.setup();
        errno = untouched;
        std::int64_t result = c.call();
        int err = errno;
        if (c.expected == 0) {
            EXPECT_GE(result, 0);
            EXPECT_EQ(err, untouched) << std::strerror(err);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, c.expected) << "got " << std::strerror(err) << ", expected " << std::strerror(c.expected);
        }
    }
}

} // namespace
