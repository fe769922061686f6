/* copy_file: byte-exact copies of every size that matters around its block,
   and -1 with the destination as it was for each failure. */
#include "cfgfile.h"
#include "detail.h"
#include "test_util.h"

#include <cerrno>
#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>

namespace {

std::string bytes_of(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 13) & 0xff);
    return s;
}

TEST(CopyFile, CopiesEveryByte)
{
    test::scratch_dir dir;
    const std::string cases[] = {
        "",
        bytes_of(1024),                      // a full block, then an empty one
        bytes_of(2048),
        bytes_of(1025),
        bytes_of(70000),                     // beyond a 16-bit count
        std::string("a\r\nb\rc\n\x1a" "d\0", 10),   // no text-mode translation
    };
    for (const std::string &src : cases) {
        SCOPED_TRACE("size " + std::to_string(src.size()));
        test::write_file("src", src);
        test::write_file("dst", std::string(100000, 'o'));   // longer than the source
        EXPECT_EQ(copy_file("dst", "src"), static_cast<int64_t>(src.size()));
        EXPECT_EQ(test::read_file("dst"), src);
        ::unlink("dst");
        EXPECT_EQ(copy_file("dst", "src"), static_cast<int64_t>(src.size())) << "a new destination";
        EXPECT_EQ(test::read_file("dst"), src);
    }
}

TEST(CopyFile, Failures)
{
    test::scratch_dir dir;
    test::write_file("src", "data");
    test::write_file("dst", "old");
    ::mkdir("sub", 0700);
    EXPECT_EQ(copy_file("new", "missing"), -1);
    EXPECT_FALSE(test::exists("new")) << "a missing source creates nothing";
    EXPECT_EQ(copy_file("sub", "src"), -1) << "a directory as destination";
    EXPECT_EQ(copy_file("dst", "sub"), -1) << "a source that cannot be read";
    EXPECT_EQ(copy_file("new", "sub"), -1);
    EXPECT_FALSE(test::exists("new")) << "a destination made by a failed copy is removed";
    EXPECT_EQ(copy_file("dst", "dst"), -1) << "a file onto itself";
    EXPECT_EQ(copy_file(nullptr, "src"), -1);
    EXPECT_EQ(copy_file("dst", nullptr), -1);
    EXPECT_EQ(copy_file("/dev/full", "src"), -1) << "a full disk";
    EXPECT_EQ(test::read_file("dst"), "old");
}

TEST(CopyFile, ToldApartWhetherTheDestinationWasTouched)
{
    using namespace cfgfile::detail;
    test::scratch_dir dir;
    test::write_file("src", "data");
    test::write_file("dst", "old");
    int64_t total = 0;
    EXPECT_EQ(copy_file_status("dst", "missing", total), copy_status::failed_untouched);
    EXPECT_EQ(copy_file_status("dst", "dst", total), copy_status::failed_untouched);
    EXPECT_EQ(test::read_file("dst"), "old");
    // A device is no file to copy onto.
    EXPECT_EQ(copy_file_status("/dev/full", "src", total), copy_status::failed_untouched);
    EXPECT_EQ(errno, ENOTSUP);
    // A write that fails after the destination was emptied.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {2, 2};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        int64_t n = 0;
        ::_exit(copy_file_status("dst", "src", n) == copy_status::failed_damaged && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(copy_file_status("dst", "src", total), copy_status::ok);
    EXPECT_EQ(total, 4);
}

} // namespace
