/* SPDX-License-Identifier: MIT */
/* Helpers shared by the tests: a fresh working directory per test (the
   temporary file's name is fixed in the current directory), whole-file
   reads and writes, and capture of what the library prints on stdout. */
#ifndef CFGFILE_TEST_UTIL_H
#define CFGFILE_TEST_UTIL_H

#include <gtest/gtest.h>

#include "cfgfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#include <filesystem>
#include <io.h>
#include <process.h>

/* mkdir(2)'s form, for the tests that make a directory where a file is
   expected. */
inline int mkdir(const char *path, int) { return ::_mkdir(path); }
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

/* A test that needs what Windows lacks (fork, signals, setrlimit, FIFOs,
   symbolic links made by anyone, flock): there it reports itself skipped,
   with the reason.  The POSIX test stands in the #else branch of
   #if defined(_WIN32). */
#define SKIPPED_ON_WINDOWS(suite, name, reason) \
    TEST(suite, name) { GTEST_SKIP() << "not on Windows: " << reason; }

namespace test {

/* Makes a fresh directory, enters it, and on destruction leaves and
   removes it. */
class scratch_dir {
public:
#if defined(_WIN32)
    scratch_dir()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) std::abort();
        for (unsigned n = 0;; ++n) {
            fs::path p = base / ("cfgfile_test." + std::to_string(::_getpid()) + "." + std::to_string(n));
            if (fs::create_directory(p, ec)) {
                path_ = p.u8string();
                break;
            }
            if (ec || n > 100000) std::abort();
        }
        old_ = fs::current_path(ec).u8string();
        fs::current_path(fs::u8path(path_), ec);
        if (ec) std::abort();
    }
    ~scratch_dir()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::current_path(fs::u8path(old_), ec);
        if (ec) std::abort();
        fs::remove_all(fs::u8path(path_), ec);
    }
#else
    scratch_dir()
    {
        char tmpl[] = "/tmp/cfgfile_test.XXXXXX";
        char *made = ::mkdtemp(tmpl);
        if (!made) std::abort();
        path_ = made;
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) std::abort();
        old_ = cwd;
        if (::chdir(path_.c_str()) != 0) std::abort();
    }
    ~scratch_dir()
    {
        if (::chdir(old_.c_str()) != 0) std::abort();
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
#endif
    const std::string &path() const { return path_; }

private:
    std::string path_, old_;
};

inline void write_file(const std::string &name, const std::string &bytes)
{
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << bytes;
}

inline std::string read_file(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string &name)
{
#if defined(_WIN32)
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::u8path(name), ec));
#else
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
#endif
}

inline std::string fixture(const std::string &name)
{
    return read_file(std::string(CFGFILE_TEST_DATA) + "/" + name);
}

/* Runs fn with stdout sent to a file; returns what was printed. */
inline std::string capture_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
#if defined(_WIN32)
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) /
                        ("cfgfile_out." + std::to_string(::_getpid()) + ".txt")).u8string();
    int fd = ::_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    int saved = ::_dup(1);
    ::_dup2(fd, 1);
    fn();
    std::fflush(stdout);
    ::_dup2(saved, 1);
    ::_close(saved);
    ::_close(fd);
    std::string out = read_file(name);
    std::remove(name.c_str());
    /* stdout is in text mode there: each LF went out as CR LF. */
    std::string lf;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lf += out[i];
    }
    return lf;
#else
    char tmpl[] = "/tmp/cfgfile_out.XXXXXX";
    int fd = ::mkstemp(tmpl);
    int saved = ::dup(1);
    ::dup2(fd, 1);
    fn();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    std::string out = read_file(tmpl);
    ::unlink(tmpl);
    return out;
#endif
}

/* LF line ends written as CR LF, for readable expectations. */
inline std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

/* ---- the two values the update tests write and read back ---------------- */

/* key10 and key20 of a section, with their variables. */
struct rows {
    int32_t number;
    char text[80];
    config_entry table[3] = {
        {"key10", CFG_LONG, &number, 0},
        {"key20", CFG_STRING, text, sizeof text},
        {nullptr, 0, nullptr, 0},
    };
    rows(int32_t n, const char *t) : number(n) { std::snprintf(text, sizeof text, "%s", t); }
    rows(const rows &) = delete;
};

/* What input_config makes of path: its result and the values it read. */
inline std::string read_signature(const std::string &path, const char *section)
{
    rows r(0, "");
    int n = input_config(path.c_str(), r.table, section);
    return std::to_string(n) + " " + std::to_string(r.number) + " [" + r.text + "]";
}

/* The update that is interrupted writes these values; the one after it,
   next_update, others. */
inline int first_update(const char *path, const char *section)
{
    rows r(-123456, "the new text");
    return update_config(path, r.table, section);
}

inline int next_update(const std::string &path, const char *section)
{
    rows r(777, "the next text");
    return update_config(path.c_str(), r.table, section);
}

/* An update of another file in the same directory, between an interrupted
   update and the next: it must neither finish nor undo the other's. */
inline int neighbour_update(const char *path)
{
    int32_t n = 5;
    config_entry table[] = {{"n", CFG_LONG, &n, 0}, {nullptr, 0, nullptr, 0}};
    return update_config(path, table, "[N]");
}

#if !defined(_WIN32)
/* fn's result in a child that the alarm kills after seconds; true when fn
   returned true in time.  What must not block is tried this way rather
   than timed: a call that hangs fails the case instead of the whole
   suite. */
inline bool in_child_within(unsigned seconds, const std::function<bool()> &fn)
{
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Runs fn in a child that the alarm kills after seconds, where a size
   limit, a hook or another user stays with it, and brings back the plain
   value fn filled in through a pipe; false when the child did not report. */
template <class T>
inline bool value_from_child(unsigned seconds, T &out, const std::function<void(T &)> &fn)
{
    static_assert(std::is_trivially_copyable<T>::value, "T goes through a pipe as bytes");
    int p[2];
    if (::pipe(p) != 0) return false;
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::alarm(seconds);
        T mine{};
        fn(mine);
        std::fflush(stdout);
        ::_exit(::write(p[1], &mine, sizeof mine) == sizeof mine ? 0 : 1);
    }
    ::close(p[1]);
    ssize_t n = ::read(p[0], &out, sizeof out);
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n == sizeof out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

} // namespace test

#endif
