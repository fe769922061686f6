// SPDX-License-Identifier: MIT
/* copy_file: byte-exact copies of every size that matters around its block,
   and -1 with the destination as it was for each failure. */
#include "cfgfile.h"
#include "copy.h"
#include "guards.h"
#include "test_util.h"

#include <cerrno>
#include <csignal>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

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

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(CopyFile, NewDestinationGetsTheSourcesPermissions, "no permission bits or umask")
#else
TEST(CopyFile, NewDestinationGetsTheSourcesPermissions)
{
    test::scratch_dir dir;
    const struct {
        const char *what;
        mode_t source, umask, expected;
    } cases[] = {
        // The copy of a secret stays a secret, whatever the umask allows.
        {"a private source", 0600, 022, 0600},
        {"a private source, no umask", 0600, 0, 0600},
        {"the umask narrows", 0644, 077, 0600},
        {"an executable", 0755, 022, 0755},
        // The set-user and sticky bits are no permission to pass on.
        {"a set-user-ID source", 04755, 022, 0755},
        {"a sticky source", 01644, 0, 0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file("src", "data");
        ASSERT_EQ(::chmod("src", c.source), 0);
        ::unlink("dst");
        mode_t old = ::umask(c.umask);
        std::int64_t n = copy_file("dst", "src");
        ::umask(old);
        EXPECT_EQ(n, 4);
        struct stat st;
        ASSERT_EQ(::stat("dst", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    // An existing destination keeps its own.
    ASSERT_EQ(::chmod("dst", 0640), 0);
    ASSERT_EQ(::chmod("src", 0600), 0);
    EXPECT_EQ(copy_file("dst", "src"), 4);
    struct stat st;
    ASSERT_EQ(::stat("dst", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
#endif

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
#if defined(_WIN32)
    const char *device = "NUL";
#else
    const char *device = "/dev/full";
#endif
    EXPECT_EQ(copy_file_status(device, "src", total), copy_status::failed_untouched);
    EXPECT_EQ(errno, ENOTSUP);
#if !defined(_WIN32)
    // A write that fails after the destination was emptied (Windows has no
    // per-process file size limit to make one fail).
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
#endif
    EXPECT_EQ(copy_file_status("dst", "src", total), copy_status::ok);
    EXPECT_EQ(total, 4);
}

/* The copy back of an update: the old bytes in front of the first change,
   rounded down to the block, stay where they are; the file is cut there
   before anything is written, and equal texts are not written at all. */
std::int64_t cut_at = -1;
int writes = 0;

void watch_cut(const cfgfile::detail::os_event &event, bool done)
{
    using namespace cfgfile::detail;
    if (!done) return;
    file_info info;
    if (event.what == os_change::truncate && os_info(event.handle, info)) cut_at = std::int64_t(info.size);
    if (event.what == os_change::write) ++writes;
}

struct changes_case {
    const char *what;
    std::string old_text, new_text;
    std::int64_t cut;   /* -1: nothing written */
};

std::string changed_at(std::string s, std::size_t at)
{
    s[at] = char(s[at] ^ 1);
    return s;
}

const std::string ten_k = bytes_of(10000);

const changes_case changes_cases[] = {
    {"equal texts", ten_k, ten_k, -1},
    {"a change in the first block", ten_k, changed_at(ten_k, 100), 0},
    {"a change in the second block", ten_k, changed_at(ten_k, 5000), 4096},
    {"a change at a block's first byte", ten_k, changed_at(ten_k, 8192), 8192},
    {"text appended", ten_k, ten_k + "more", 8192},
    {"text cut short", ten_k, ten_k.substr(0, 6000), 4096},
    {"emptied", ten_k, "", 0},
    {"an empty file gets a text", "", ten_k, 0},
};

TEST(CopyChanges, KeepsTheBytesInFrontOfTheFirstChange)
{
    using namespace cfgfile::detail;
    test::scratch_dir dir;
    std::vector<char> buf(copy_buffer_size);
    for (const changes_case &c : changes_cases) {
        SCOPED_TRACE(c.what);
        test::write_file("new", c.new_text);
        test::write_file("old", c.old_text);
        handle_guard from(os_open("new", open_read)), to(os_open("old", open_read | open_write));
        cut_at = -1;
        writes = 0;
        test_hooks.change = watch_cut;
        std::int64_t total = 0;
        text_source text;
        text.h = from.h;
        text.length = c.new_text.size();
        EXPECT_EQ(copy_changes(text, to.h, c.old_text.size(), buf.data(), total), copy_status::ok);
        test_hooks.change = nullptr;
        EXPECT_EQ(test::read_file("old"), c.new_text);
        EXPECT_EQ(total, std::int64_t(c.new_text.size()));
        EXPECT_EQ(cut_at, c.cut);
        if (c.cut < 0) {
            EXPECT_EQ(writes, 0);
        }
    }
}

} // namespace
