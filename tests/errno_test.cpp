// SPDX-License-Identifier: MIT
/* The reason each -1 of the three calls gives in errno, one row per cause,
   and errno left as the caller had it by every call that succeeds. */
#include "cfgfile.h"
#include "record.h"
#include "checksum.h"
#include "platform.h"
#include "test_util.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#if defined(_WIN32)
#include <filesystem>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace {

std::int32_t port = 0;
const config_entry table[] = {
    {"port", CFG_LONG, &port, 0},
    {nullptr, 0, nullptr, 0},
};
const config_entry invalid_row[] = {
    {"port", 99, &port, 0},
    {nullptr, 0, nullptr, 0},
};

/* No call of the library sets this value: it shows errno left alone. */
constexpr int untouched = 4242;

struct errno_case {
    const char *what;
    /* Prepares the case's fresh directory; false: the case cannot be made
       here (it says why on stdout) and is skipped. */
    std::function<bool()> setup;
    std::function<std::int64_t()> call;
    int expected;             /* errno after the -1; 0: the call succeeds */
    bool size_limit = false;  /* files cannot grow beyond 8 bytes */
};

bool config_file()
{
    test::write_file("app.cfg", test::crlf("[net]\nport=1\n"));
    return true;
}
bool directory(const char *name) { return ::mkdir(name, 0700) == 0; }

/* A "temp.$$$" of the caller's own that the update may replace. */
bool own_leftover() { return config_file() && (test::write_file("temp.$$$", "old"), true); }

#if defined(_WIN32)
/* What Windows has not, or gives only to a privileged user: those rows are
   skipped there, saying so. */
bool lacking(const char *what)
{
    std::printf("%s on Windows: that row is skipped\n", what);
    return false;
}
bool fifo(const char *) { return lacking("no FIFOs"); }
bool unix_socket(const char *) { return lacking("no sockets in the file system"); }
bool symbolic_link(const char *, const char *) { return lacking("symbolic links need a privilege"); }
bool hard_link(const char *from, const char *to)
{
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    return !ec || lacking("no hard links here");
}
/* The record an interrupted update leaves: the complete text lies in a
   "temp.$$$" that is gone, and the file, which the copy had cut to nothing
   before it wrote its new text from the start, does not hold it either.
   Set through the seam: the record is the file's stream. */
bool unreachable_text()
{
    using namespace cfgfile::detail;
    config_file();
    char sums[64], gone[max_path];
    std::snprintf(sums, sizeof sums, "1:0000000000000000 0:%016llx",
                  static_cast<unsigned long long>(text_sum().value()));
    if (!os_absolute_path("nonexistent\\temp.$$$", gone, sizeof gone)) return false;
    const std::string record = std::string("cfgfile-update 1 copy 999 0000000000000000 ") + sums + " 1 1 " + gone;
    os_handle h = os_open("app.cfg", open_read | open_write);
    bool ok = os_set_record(h, record.data(), record.size()) && os_sync(h);
    os_close(h);
    return ok;
}
bool foreign_leftover() { return lacking("no other user to give a file to"); }
const char *const device = "NUL";
#else
bool fifo(const char *name) { return ::mkfifo(name, 0600) == 0; }
bool symbolic_link(const char *from, const char *to) { return ::symlink(from, to) == 0; }
bool hard_link(const char *from, const char *to) { return ::link(from, to) == 0; }
const char *const device = "/dev/null";

bool unix_socket(const char *name)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, name);
    bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (s >= 0) ::close(s);
    return ok;
}


/* The record an interrupted update leaves: the complete text lies in a
   "temp.$$$" that is gone, and the file, which the copy had cut to nothing
   before it wrote its new text from the start, does not hold it either. */
bool unreachable_text()
{
    config_file();
    char sums[80];
    std::snprintf(sums, sizeof sums, "1:0000000000000000 0:%016llx:0000000000000000",
                  static_cast<unsigned long long>(cfgfile::detail::text_sum().value()));
    const std::string record =
        std::string("cfgfile-update 1 copy 999 0000000000000000 ") + sums + " 1 1 /nonexistent/temp.$$$";
    if (::setxattr("app.cfg", "user.cfgfile.update", record.data(), record.size(), 0) == 0) return true;
    std::printf("no user extended attributes here (%s): the EBUSY rows are skipped\n", std::strerror(errno));
    return false;
}

bool foreign_leftover()
{
    config_file();
    test::write_file("temp.$$$", "old");
    if (::chown("temp.$$$", 65534, 65534) == 0) return true;
    std::printf("cannot give a file to another user (%s): that row is skipped\n", std::strerror(errno));
    return false;
}
#endif

std::int64_t read_app(const char *section = "[net]") { return input_config("app.cfg", table, section); }
std::int64_t update_app(const char *section = "[net]") { return update_config("app.cfg", table, section); }

const std::string long_section = "[" + std::string(254, 's') + "]";

const errno_case cases[] = {
    // input_config
    {"input_config: NULL path", nullptr, [] { return std::int64_t(input_config(nullptr, table, "[net]")); }, EINVAL},
    {"input_config: no such file", nullptr, [] { return read_app(); }, ENOENT},
    {"input_config: a directory", [] { return directory("app.cfg"); }, [] { return read_app(); }, EISDIR},
    // A failing open's own errno is passed through.
    {"input_config: a file in place of a directory", config_file,
     [] { return std::int64_t(input_config("app.cfg/app.cfg", table, "[net]")); }, ENOTDIR},
    {"input_config: a name too long", nullptr,
     [] { return std::int64_t(input_config(std::string(5000, 'x').c_str(), table, "[net]")); }, ENAMETOOLONG},
    {"input_config: an interrupted update's text out of reach", unreachable_text, [] { return read_app(); }, EBUSY},
    {"input_config: a socket", [] { return unix_socket("app.cfg"); }, [] { return read_app(); }, ENOTSUP},
    {"input_config: a device", nullptr, [] { return std::int64_t(input_config(device, table, "[net]")); }, ENOTSUP},
    // Without a writer a FIFO reads as empty, at once.
    {"input_config: a FIFO", [] { return fifo("app.cfg"); }, [] { return read_app(); }, 0},
    {"input_config: a section read", config_file, [] { return read_app(); }, 0},
    {"input_config: a missing section", config_file, [] { return read_app("[other]"); }, 0},
    {"input_config: a section text no line can begin with", config_file, [] { return read_app(long_section.c_str()); }, 0},
    {"input_config: NULL table and NULL section", config_file,
     [] { return std::int64_t(input_config("app.cfg", nullptr, nullptr)); }, 0},

    // update_config
    {"update_config: NULL path", nullptr, [] { return std::int64_t(update_config(nullptr, table, "[net]")); }, EINVAL},
    {"update_config: a section text longer than a line piece", config_file, [] { return update_app(long_section.c_str()); }, EINVAL},
    {"update_config: a section text with an LF inside", config_file, [] { return update_app("[a\nb]"); }, EINVAL},
    {"update_config: a section text with a byte 26", config_file, [] { return update_app("[a\x1a]"); }, EINVAL},
    {"update_config: the file temp.$$$ itself", own_leftover,
     [] { return std::int64_t(update_config("temp.$$$", table, "[net]")); }, EINVAL},
    {"update_config: the file temp.$$$ itself, not there yet", nullptr,
     [] { return std::int64_t(update_config("temp.$$$", table, "[net]")); }, EINVAL},
    {"update_config: a directory", [] { return directory("app.cfg"); }, [] { return update_app(); }, EISDIR},
    {"update_config: a FIFO", [] { return fifo("app.cfg"); }, [] { return update_app(); }, ENOTSUP},
    {"update_config: a socket", [] { return unix_socket("app.cfg"); }, [] { return update_app(); }, ENOTSUP},
    {"update_config: a device", nullptr, [] { return std::int64_t(update_config(device, table, "[net]")); }, ENOTSUP},
    {"update_config: temp.$$$ is a symbolic link", [] { return config_file() && symbolic_link("app.cfg", "temp.$$$"); },
     [] { return update_app(); }, EEXIST},
    {"update_config: temp.$$$ is a directory", [] { return config_file() && directory("temp.$$$"); },
     [] { return update_app(); }, EEXIST},
    {"update_config: temp.$$$ has a second link", [] { return own_leftover() && hard_link("temp.$$$", "other"); },
     [] { return update_app(); }, EEXIST},
    {"update_config: temp.$$$ is another user's", foreign_leftover, [] { return update_app(); }, EEXIST},
    {"update_config: an interrupted update's text out of reach", unreachable_text, [] { return update_app(); }, EBUSY},
    {"update_config: a missing directory", nullptr,
     [] { return std::int64_t(update_config("missing/app.cfg", table, "[net]")); }, ENOENT},
    {"update_config: a file in place of a directory", config_file,
     [] { return std::int64_t(update_config("app.cfg/app.cfg", table, "[net]")); }, ENOTDIR},
    // The write to "temp.$$$" fails: its errno is passed through.
    {"update_config: the file size limit", config_file, [] { return update_app(); }, EFBIG, true},
    {"update_config: a new file", nullptr, [] { return update_app(); }, 0},
    {"update_config: a found section", config_file, [] { return update_app(); }, 0},
    {"update_config: an appended section", config_file, [] { return update_app("[other]"); }, 0},
    {"update_config: a leftover temp.$$$ replaced", own_leftover, [] { return update_app(); }, 0},
    {"update_config: an invalid row reported", config_file,
     [] { return std::int64_t(update_config("app.cfg", invalid_row, "[net]")); }, 0},

    // copy_file
    {"copy_file: NULL destination", config_file, [] { return copy_file(nullptr, "app.cfg"); }, EINVAL},
    {"copy_file: NULL source", nullptr, [] { return copy_file("copy.cfg", nullptr); }, EINVAL},
    {"copy_file: one file as both", config_file, [] { return copy_file("app.cfg", "app.cfg"); }, EINVAL},
    {"copy_file: one file by two names", [] { return config_file() && hard_link("app.cfg", "same.cfg"); },
     [] { return copy_file("same.cfg", "app.cfg"); }, EINVAL},
    {"copy_file: the source is a directory", [] { return directory("dir"); }, [] { return copy_file("copy.cfg", "dir"); }, EISDIR},
    {"copy_file: the destination is a directory", [] { return config_file() && directory("dir"); },
     [] { return copy_file("dir", "app.cfg"); }, EISDIR},
    {"copy_file: the source is a FIFO", [] { return fifo("fifo"); }, [] { return copy_file("copy.cfg", "fifo"); }, ENOTSUP},
    {"copy_file: the destination is a FIFO", [] { return config_file() && fifo("fifo"); },
     [] { return copy_file("fifo", "app.cfg"); }, ENOTSUP},
    {"copy_file: the source is a socket", [] { return unix_socket("sock"); }, [] { return copy_file("copy.cfg", "sock"); }, ENOTSUP},
    {"copy_file: the source is a device", nullptr, [] { return copy_file("copy.cfg", device); }, ENOTSUP},
    {"copy_file: no such source", nullptr, [] { return copy_file("copy.cfg", "app.cfg"); }, ENOENT},
    {"copy_file: a missing directory", config_file, [] { return copy_file("missing/copy.cfg", "app.cfg"); }, ENOENT},
    {"copy_file: the file size limit", [] { return (test::write_file("big.cfg", std::string(100, 'x')), true); },
     [] { return copy_file("copy.cfg", "big.cfg"); }, EFBIG, true},
    {"copy_file: a copy", config_file, [] { return copy_file("copy.cfg", "app.cfg"); }, 0},
};

struct outcome {
    std::int64_t result;
    int error;
};

#if defined(_WIN32)
/* Windows has no fork: the call runs here (no case can block there, having
   no FIFOs), and the size-limit rows are skipped. */
bool run_in_child(const errno_case &c, outcome &o)
{
    errno = untouched;
    o.result = c.call();
    o.error = errno;
    return true;
}
#else
/* Runs the call in a child, so that one that would block ends at a
   time-out and the size limit stays with it; false when it did not return. */
bool run_in_child(const errno_case &c, outcome &o)
{
    return test::value_from_child<outcome>(10, o, [&](outcome &mine) {
        if (c.size_limit) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{8, 8};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        errno = untouched;
        mine = outcome{c.call(), errno};
    });
}
#endif

TEST(Errno, EachFailureSaysWhyAndSuccessLeavesErrnoAlone)
{
    for (const errno_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
#if defined(_WIN32)
        if (c.size_limit) {
            std::printf("skipped: %s (no file size limit on Windows)\n", c.what);
            continue;
        }
#endif
        if (c.setup && !c.setup()) {
            std::printf("skipped: %s\n", c.what);
            continue;
        }
        outcome o{};
        test::capture_stdout([&] { ASSERT_TRUE(run_in_child(c, o)) << "the call did not return"; });
        if (c.expected == 0) {
            EXPECT_GE(o.result, 0);
            EXPECT_EQ(o.error, untouched) << std::strerror(o.error);
        } else {
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(o.error, c.expected) << "got " << std::strerror(o.error) << ", expected " << std::strerror(c.expected);
        }
    }
}

} // namespace
