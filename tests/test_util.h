/* Helpers shared by the tests: a fresh working directory per test (the
   temporary file's name is fixed in the current directory), whole-file
   reads and writes, and capture of what the library prints on stdout. */
#ifndef CFGFILE_TEST_UTIL_H
#define CFGFILE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

/* Makes a fresh directory, enters it, and on destruction leaves and
   removes it. */
class scratch_dir {
public:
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
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

inline std::string fixture(const std::string &name)
{
    return read_file(std::string(CFGFILE_TEST_DATA) + "/" + name);
}

/* Runs fn with stdout sent to a file; returns what was printed. */
inline std::string capture_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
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

} // namespace test

#endif
