// SPDX-License-Identifier: MIT
/* What another program or user on the machine can put in a call's way, and
   that must neither hold the call for ever nor steer it: FIFOs with and
   without writers, devices, sockets, endless pipes, files under /proc whose
   size reads 0, locks that someone else holds, and symbolic links planted
   in a directory that everyone may write. */
#if defined(_WIN32)
#include "test_util.h"

SKIPPED_ON_WINDOWS(Neighbour, FifosAreNeverWaitedFor, "no FIFOs")
SKIPPED_ON_WINDOWS(Neighbour, DevicesAndSocketsAreRefused, "no devices or sockets in the file system")
SKIPPED_ON_WINDOWS(Neighbour, ProcFilesAreReadToTheirEnd, "no /proc")
SKIPPED_ON_WINDOWS(Neighbour, HandedOverPipesAreReadUpToTheLimit, "no /dev/fd")
SKIPPED_ON_WINDOWS(Neighbour, LocksHeldElsewhereEndInATimeOut, "its lock holder is a forked child holding flock")
SKIPPED_ON_WINDOWS(Neighbour, AFileMadeWhoseTurnNeverComesIsRemoved, "its lock holder is flock")
SKIPPED_ON_WINDOWS(Neighbour, PlantedSymbolicLinksAreNotFollowed, "no sticky directories, and symbolic links need a privilege")
#else
#include "cfgfile.h"
#include "copy.h"
#include "reader.h"
#include "test_util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cfgfile::detail::test_hooks;

/* Another user than the caller and root. */
constexpr uid_t nobody = 65534;

std::int32_t v = 0;
const config_entry table[] = {
    {"v", CFG_LONG, &v, 0},
    {nullptr, 0, nullptr, 0},
};

/* The result and errno of input_config on name, as one text for the
   expectations, and v as read. */
std::string read_outcome(const char *name)
{
    v = 0;
    int r = input_config(name, table, "[A]");
    return r < 0 ? "-1 " + std::string(std::strerror(errno)) : std::to_string(r) + " v=" + std::to_string(v);
}

std::string failure(int e) { return "-1 " + std::string(std::strerror(e)); }

TEST(Neighbour, FifosAreNeverWaitedFor)
{
    struct fifo_case {
        const char *what;
        uid_t owner;            /* the FIFO's owner */
        bool writer;            /* someone holds it open for writing */
        const char *holds;      /* what the writer has written into it */
        std::string expected;
    };
    const fifo_case cases[] = {
        // Reads as empty at once, where the open would otherwise wait.
        {"no writer", 0, false, "", "0 v=0"},
        // The read would wait for a write that never comes.
        {"a writer that never writes", 0, true, "", "0 v=0"},
        {"a writer that has written a section", 0, true, "[A]\r\nv=5\r\n", "1 v=5"},
        // A user who can write the directory could make it in place of a
        // missing configuration file.
        {"another user's", nobody, true, "[A]\r\nv=5\r\n", failure(ENOTSUP)},
    };
    for (const fifo_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        ASSERT_EQ(::mkfifo("app.cfg", 0666), 0);
        if (c.owner != 0) {
            if (::geteuid() != 0 || ::chown("app.cfg", c.owner, c.owner) != 0) {
                std::printf("cannot give a FIFO to another user here: that case is skipped\n");
                continue;
            }
        }
        // O_RDWR opens a FIFO without waiting and counts as a writer.
        int w = c.writer ? ::open("app.cfg", O_RDWR) : -1;
        if (c.writer) {
            ASSERT_GE(w, 0);
        }
        std::size_t n = std::strlen(c.holds);
        if (n > 0) {
            ASSERT_EQ(::write(w, c.holds, n), static_cast<ssize_t>(n));
        }
        EXPECT_TRUE(test::in_child_within(10, [&] { return read_outcome("app.cfg") == c.expected; }));
        if (w >= 0) ::close(w);
    }
}

TEST(Neighbour, DevicesAndSocketsAreRefused)
{
    test::scratch_dir dir;
    ASSERT_EQ(::symlink("/dev/zero", "zero.cfg"), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "socket.cfg");
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(s);
    const struct {
        const char *what;
        const char *name;
    } cases[] = {
        // Read as it came, it never ended and kept a core busy.
        {"/dev/zero", "/dev/zero"},
        {"a link to /dev/zero", "zero.cfg"},
        {"/dev/null", "/dev/null"},
        // As update_config and copy_file refuse it, not ENXIO.
        {"a socket", "socket.cfg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(test::in_child_within(10, [&] { return read_outcome(c.name) == failure(ENOTSUP); }));
    }
}

TEST(Neighbour, ProcFilesAreReadToTheirEnd)
{
    struct stat st;
    if (::stat("/proc/self/environ", &st) != 0) GTEST_SKIP() << "no /proc here";
    // A child whose whole environment is one entry line; its environ under
    // /proc reports size 0. The child says when it runs: the kernel closes
    // close-on-exec descriptors before it places the new environment, so an
    // end of file on such a descriptor came too early (under load, environ
    // still read as empty there).
    int ready[2], hold[2];   // hold: the child's input, which never comes
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(hold[0], 0);
        ::dup2(ready[1], 1);
        ::close(hold[0]);
        ::close(hold[1]);
        ::close(ready[0]);
        ::close(ready[1]);
        char sh_name[] = "sh", dash_c[] = "-c", script[] = "echo ready; read never";
        char *argv[] = {sh_name, dash_c, script, nullptr};
        char entry[] = "v=42";
        char *envp[] = {entry, nullptr};
        ::execve("/bin/sh", argv, envp);
        ::_exit(127);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    char said[6] = {};
    ASSERT_EQ(::read(ready[0], said, sizeof said), 6);   // the shell runs
    ::close(ready[0]);
    const std::string name = "/proc/" + std::to_string(pid) + "/environ";
    v = 0;
    EXPECT_EQ(input_config(name.c_str(), table, nullptr), 1);
    EXPECT_EQ(v, 42);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(hold[1]);
}

/* A child that writes first, then after pause_ms the rest, into a pipe
   whose read end is returned; the child's pid in pid. */
int pipe_from_writer(const std::string &first, unsigned pause_ms, const std::string &rest, pid_t &pid)
{
    int p[2];
    if (::pipe(p) != 0) return -1;
    std::fflush(stdout);
    pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        auto put = [&](const std::string &s) {
            for (std::size_t at = 0; at < s.size();) {
                ssize_t n = ::write(p[1], s.data() + at, s.size() - at);
                if (n <= 0) ::_exit(1);
                at += static_cast<std::size_t>(n);
            }
        };
        put(first);
        ::usleep(pause_ms * 1000);
        put(rest);
        ::_exit(0);
    }
    ::close(p[1]);
    return p[0];
}

TEST(Neighbour, HandedOverPipesAreReadUpToTheLimit)
{
    const std::size_t limit = cfgfile::detail::max_stream_text;
    const std::string head = "[A]\r\nv=7\r\n";
    const struct {
        const char *what;
        std::string first;
        unsigned pause_ms;
        std::string rest;
        std::string expected;
    } cases[] = {
        // Waited for as cat would: the pipe is the caller's own.
        {"a slow writer", "[A]\r\n", 300, "v=7\r\n", "1 v=7"},
        {"exactly the limit", head, 0, "#" + std::string(limit - head.size() - 3, 'x') + "\r\n", "1 v=7"},
        {"one byte beyond the limit", head, 0, "#" + std::string(limit - head.size() - 2, 'x') + "\r\n",
         failure(EFBIG)},
        // A writer that never stops.
        {"far beyond the limit", head, 0, std::string(4 * limit, 'x'), failure(EFBIG)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = 0;
        int fd = pipe_from_writer(c.first, c.pause_ms, c.rest, pid);
        ASSERT_GE(fd, 0);
        const std::string name = "/dev/fd/" + std::to_string(fd);
        EXPECT_TRUE(test::in_child_within(20, [&] { return read_outcome(name.c_str()) == c.expected; }));
        ::close(fd);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

/* A child that opens name (a directory when dir), takes flock's lock how on
   it, reports through a pipe and holds the lock until its stop pipe
   closes, or for hold_ms when that is not 0. */
struct lock_holder {
    pid_t pid = -1;
    int stop = -1;

    bool start(const char *name, bool dir, int how, unsigned hold_ms = 0)
    {
        int ready[2], halt[2];
        if (::pipe(ready) != 0 || ::pipe(halt) != 0) return false;
        std::fflush(stdout);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(halt[1]);
            int fd = ::open(name, dir ? O_RDONLY | O_DIRECTORY : O_RDONLY);
            if (fd < 0 || ::flock(fd, how) != 0) ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            if (hold_ms) ::usleep(hold_ms * 1000);
            else (void)!::read(halt[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(halt[0]);
        stop = halt[1];
        char c = 0;
        bool ok = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        return ok;
    }
    ~lock_holder()
    {
        if (stop >= 0) ::close(stop);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

const std::string app_text = "[A]\r\nv=1\r\n";

/* The result and errno of an update of app.cfg with v = 9. */
std::string update_outcome()
{
    v = 9;
    int r = update_config("app.cfg", table, "[A]");
    return r < 0 ? failure(errno) : std::to_string(r);
}

std::string copy_outcome()
{
    std::int64_t r = copy_file("app.cfg", "source.cfg");
    return r < 0 ? failure(errno) : std::to_string(r);
}

TEST(Neighbour, LocksHeldElsewhereEndInATimeOut)
{
    struct lock_case {
        const char *what;
        const char *held;   /* what the other process locks */
        int how;
        std::string read, update, copy;   /* the three calls' outcomes */
    };
    const std::string timed_out = failure(ETIMEDOUT);
    const lock_case cases[] = {
        // An update that never ends, or anyone who can open the file.
        {"the file, exclusively", "app.cfg", LOCK_EX, timed_out, timed_out, timed_out},
        // A reader that never ends: other readers go on.
        {"the file, shared", "app.cfg", LOCK_SH, "1 v=1", timed_out, timed_out},
        // Anyone who can open the working directory.
        {"the working directory", ".", LOCK_EX, "1 v=1", timed_out, "10"},
    };
    test_hooks.lock_wait_ms = 200;
    for (const lock_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        test::write_file("app.cfg", app_text);
        test::write_file("source.cfg", app_text);
        lock_holder holder;
        ASSERT_TRUE(holder.start(c.held, std::strcmp(c.held, ".") == 0, c.how));
        EXPECT_EQ(read_outcome("app.cfg"), c.read);
        EXPECT_EQ(update_outcome(), c.update);
        EXPECT_EQ(copy_outcome(), c.copy);
        // A call that timed out changed nothing.
        EXPECT_EQ(test::read_file("app.cfg"), app_text);
        EXPECT_FALSE(test::exists("temp.$$$"));
    }

    // The bound given to the calls themselves, the default left as it is.
    test_hooks.lock_wait_ms = 0;
    {
        test::scratch_dir dir;
        test::write_file("app.cfg", app_text);
        test::write_file("source.cfg", app_text);
        lock_holder holder;
        ASSERT_TRUE(holder.start("app.cfg", false, LOCK_EX));
        cfgfile_options options{};
        options.size = sizeof options;
        options.lock_wait_ms = 100;
        errno = 0;
        EXPECT_EQ(input_config_with("app.cfg", table, "[A]", &options), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        errno = 0;
        EXPECT_EQ(update_config_with("app.cfg", table, "[A]", &options), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        std::int64_t total = 0;
        EXPECT_EQ(cfgfile::detail::copy_file_status("app.cfg", "source.cfg", total, 100),
                  cfgfile::detail::copy_status::failed_untouched);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(test::read_file("app.cfg"), app_text);
    }

    // A lock let go within the bound is waited for.
    test_hooks.lock_wait_ms = 10000;
    {
        test::scratch_dir dir;
        test::write_file("app.cfg", app_text);
        for (const char *held : {"app.cfg", "."}) {
            SCOPED_TRACE(held);
            lock_holder holder;
            ASSERT_TRUE(holder.start(held, std::strcmp(held, ".") == 0, LOCK_EX, 150));
            EXPECT_EQ(update_outcome(), "1");
        }
        EXPECT_EQ(test::read_file("app.cfg"), "[A]\r\nv=9\r\n");
    }
    test_hooks.lock_wait_ms = 0;
}

/* Locks the file an update has just made by name, through a descriptor
   of its own, as another process could between the creation and the
   update's lock. */
int grabbed = -1;
void grab_made_file(const cfgfile::detail::os_event &event, bool done)
{
    if (!done || event.what != cfgfile::detail::os_change::create || grabbed >= 0 || !event.path ||
        std::strcmp(event.path, "app.cfg") != 0)
        return;
    grabbed = ::open("app.cfg", O_RDONLY);
    if (grabbed >= 0 && ::flock(grabbed, LOCK_EX | LOCK_NB) != 0) {
        ::close(grabbed);
        grabbed = -1;
    }
}

TEST(Neighbour, AFileMadeWhoseTurnNeverComesIsRemoved)
{
    test::scratch_dir dir;
    // Made by name: an unnamed file gets its lock before anyone can open it.
    test_hooks.no_unnamed = true;
    test_hooks.lock_wait_ms = 100;
    test_hooks.change = grab_made_file;
    EXPECT_EQ(update_outcome(), failure(ETIMEDOUT));
    test_hooks = cfgfile::detail::os_test_hooks{};
    EXPECT_GE(grabbed, 0);
    ::close(grabbed);
    EXPECT_FALSE(test::exists("app.cfg"));
    EXPECT_FALSE(test::exists("temp.$$$"));
}

TEST(Neighbour, PlantedSymbolicLinksAreNotFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give links to other users";
    // The kernel's own rule (fs.protected_symlinks) is the library's rule
    // too, so every case holds with the host's setting on or off.
    std::string setting = test::read_file("/proc/sys/fs/protected_symlinks");
    std::printf("fs.protected_symlinks here: %s\n", setting.empty() ? "unknown" : setting.c_str());

    struct link_case {
        const char *what;
        mode_t dir_mode;
        uid_t dir_owner, link_owner;
        bool followed;
    };
    const link_case cases[] = {
        {"another user's link in a sticky directory everyone writes", 01777, 0, nobody, false},
        {"the caller's own link there", 01777, 0, 0, true},
        {"the directory owner's link", 01777, nobody, nobody, true},
        {"a third user's link in another user's sticky directory", 01777, nobody, nobody - 1, false},
        {"the caller's link in another user's sticky directory", 01777, nobody, 0, true},
        // Outside a sticky directory everyone writes, links are followed.
        {"another user's link, the directory not sticky", 0777, 0, nobody, true},
        {"another user's link, the directory sticky but not writable by all", 01775, 0, nobody, true},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        ASSERT_EQ(::mkdir("private", 0700), 0);
        ASSERT_EQ(::mkdir("shared", 0700), 0);
        const std::string target = dir.path() + "/private/target.cfg";
        test::write_file(target, app_text);
        test::write_file("source.cfg", "[A]\r\nv=3\r\n");
        ASSERT_EQ(::symlink(target.c_str(), "shared/app.cfg"), 0);
        ASSERT_EQ(::lchown("shared/app.cfg", c.link_owner, c.link_owner), 0);
        ASSERT_EQ(::chown("shared", c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(::chmod("shared", c.dir_mode), 0);

        const std::string refused = failure(EACCES);
        v = 0;
        int r = input_config("shared/app.cfg", table, "[A]");
        EXPECT_EQ(r < 0 ? failure(errno) : std::to_string(r), c.followed ? "1" : refused);
        v = 9;
        r = update_config("shared/app.cfg", table, "[A]");
        EXPECT_EQ(r < 0 ? failure(errno) : std::to_string(r), c.followed ? "1" : refused);
        EXPECT_EQ(test::read_file(target), c.followed ? "[A]\r\nv=9\r\n" : app_text);
        std::int64_t n = copy_file("shared/app.cfg", "source.cfg");
        EXPECT_EQ(n < 0 ? failure(errno) : std::to_string(n), c.followed ? "10" : refused);
        EXPECT_EQ(test::read_file(target), c.followed ? "[A]\r\nv=3\r\n" : app_text);
        n = copy_file("copy.cfg", "shared/app.cfg");
        EXPECT_EQ(n < 0 ? failure(errno) : std::to_string(n), c.followed ? "10" : refused);
        EXPECT_EQ(test::exists("copy.cfg"), c.followed);
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
}

} // namespace
#endif
