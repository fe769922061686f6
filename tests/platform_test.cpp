// SPDX-License-Identifier: MIT
/* The platform seam: what it tells about files, and every system call of
   the library retried when a signal interrupts it.  Regular files on ext4
   or tmpfs are never interrupted by the kernel, so the storm below goes
   through the seam's own test hook: each timer signal makes the next call
   fail with EINTR, as it would on a network or FUSE file system. */
#include "cfgfile.h"
#include "platform.h"
#include "record.h"
#include "test_util.h"

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/time.h>
#endif

using namespace cfgfile::detail;

namespace {

#if defined(_WIN32)
/* Windows has no FIFOs, and symbolic links need a privilege: a device
   stands for the other kinds. */
TEST(Seam, TellsWhatAFileIs)
{
    test::scratch_dir dir;
    test::write_file("f", "abc");
    struct {
        const char *name;
        file_kind kind;
    } cases[] = {{"f", file_kind::regular}, {".", file_kind::directory}, {"NUL", file_kind::other}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        file_info info;
        ASSERT_TRUE(os_info_of(c.name, false, info));
        EXPECT_EQ(info.kind, c.kind);
    }
    file_info by_name, by_handle;
    os_handle h = os_open("f", open_read);
    ASSERT_NE(h, os_handle::none);
    ASSERT_TRUE(os_info(h, by_handle));
    ASSERT_TRUE(os_info_of("f", false, by_name));
    EXPECT_EQ(by_handle.id, by_name.id);
    EXPECT_NE(by_handle.id, file_id{}) << "an identity of its own, not zeros";
    EXPECT_EQ(by_handle.size, 3u);
    EXPECT_EQ(by_handle.links, 1u);
    EXPECT_TRUE(os_owned(by_handle));
    os_close(h);
    errno = 0;
    EXPECT_EQ(os_open("f", open_write | open_create), os_handle::none);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_open(".", open_read), os_handle::none);
    EXPECT_EQ(errno, EISDIR);
    /* A name removed while the file is open: its data stays readable
       through the handle, and the name can be made anew. */
    h = os_open("f", open_read);
    ASSERT_TRUE(os_unlink("f"));
    char buf[4];
    EXPECT_EQ(os_read(h, buf, sizeof buf), 3);
    test::write_file("f", "new");
    EXPECT_EQ(test::read_file("f"), "new");
    os_close(h);
}

/* The record is the stream "app.cfg:cfgfile.update" (a name of one letter
   and a colon would be a drive): read, replaced by a shorter
   one, seen through a second handle, removed.  A stream made and never
   written, as a process that ended in between leaves it, is no record;
   with the hook for file systems without streams, none is kept. */
TEST(Seam, KeepsARecordInAStream)
{
    test::scratch_dir dir;
    test::write_file("app.cfg", "abc");
    os_handle h = os_open("app.cfg", open_read | open_write);
    char buf[64];
    std::size_t len = 0;
    EXPECT_EQ(os_get_record(h, buf, sizeof buf, len), record_status::absent);
    EXPECT_EQ(os_remove_record(h), record_status::absent);
    ASSERT_TRUE(os_set_record(h, "a longer one", 12));
    ASSERT_TRUE(os_sync(h));
    ASSERT_TRUE(os_set_record(h, "x y", 3));
    os_handle other = os_open("app.cfg", open_read);
    ASSERT_EQ(os_get_record(other, buf, sizeof buf, len), record_status::found);
    EXPECT_EQ(std::string(buf, len), "x y");
    EXPECT_EQ(os_get_record(other, buf, 2, len), record_status::failed) << "longer than the buffer";
    EXPECT_EQ(errno, ERANGE);
    os_close(other);
    EXPECT_EQ(test::read_file("app.cfg"), "abc") << "the file's data untouched";
    EXPECT_EQ(os_remove_record(h), record_status::found);
    EXPECT_EQ(os_get_record(h, buf, sizeof buf, len), record_status::absent);
    EXPECT_EQ(os_remove_record(h), record_status::absent);

    test::write_file("app.cfg:cfgfile.update", "");
    EXPECT_EQ(os_get_record(h, buf, sizeof buf, len), record_status::absent) << "an empty stream";

    test_hooks.no_records = true;
    EXPECT_EQ(os_get_record(h, buf, sizeof buf, len), record_status::unsupported);
    errno = 0;
    EXPECT_FALSE(os_set_record(h, "x y", 3));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(os_remove_record(h), record_status::unsupported);
    test_hooks = os_test_hooks{};
    os_close(h);
}

/* The library's own deletions leave no record behind, also where the
   stream is a file beside its file (wine): a new file of the name starts
   without one. */
TEST(Seam, ADeletedFileTakesItsRecordAlong)
{
    test::scratch_dir dir;
    test::write_file("app.cfg", "abc");
    os_handle h = os_open("app.cfg", open_read | open_write);
    ASSERT_TRUE(os_set_record(h, "x y", 3));
    ASSERT_TRUE(os_sync(h));
    os_close(h);
    ASSERT_TRUE(os_unlink("app.cfg"));
    test::write_file("app.cfg", "new");
    h = os_open("app.cfg", open_read);
    char buf[64];
    std::size_t len = 0;
    EXPECT_EQ(os_get_record(h, buf, sizeof buf, len), record_status::absent);
    os_close(h);
}

/* Absolute paths as the record stores them: the \\?\ form, whatever form
   the path came in. */
TEST(Seam, AbsolutePathsForTheRecord)
{
    test::scratch_dir dir;
    const std::string here = "\\\\?\\" + std::filesystem::current_path().u8string();
    const std::string deep(300, 'd');
    const struct {
        const char *what;
        std::string path, absolute;
    } cases[] = {
        {"a name here", "temp.$$$", here + "\\temp.$$$"},
        {"a relative path, '/' and \"..\"", "a/../b/./temp.$$$", here + "\\b\\temp.$$$"},
        {"a drive", "C:\\x\\..\\y\\app.cfg", "\\\\?\\C:\\y\\app.cfg"},
        {"a share", "\\\\server\\share\\app.cfg", "\\\\?\\UNC\\server\\share\\app.cfg"},
        {"a share by '/'", "//server/share/app.cfg", "\\\\?\\UNC\\server\\share\\app.cfg"},
        {"already in that form", "\\\\?\\C:\\y\\app.cfg", "\\\\?\\C:\\y\\app.cfg"},
        {"longer than MAX_PATH", "C:\\" + deep + "\\app.cfg", "\\\\?\\C:\\" + deep + "\\app.cfg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char out[max_path];
        ASSERT_TRUE(os_absolute_path(c.path.c_str(), out, sizeof out));
        EXPECT_EQ(std::string(out), c.absolute);
        EXPECT_TRUE(os_path_is_absolute(out));
    }
    for (const char *other : {"C:\\x", "/x", "x", "\\\\server\\share\\x", "\\\\?\\"}) EXPECT_FALSE(os_path_is_absolute(other)) << other;
    char small[8];
    errno = 0;
    EXPECT_FALSE(os_absolute_path("temp.$$$", small, sizeof small));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

/* A lock covers no byte of the data: a second handle reads and writes a
   file that another holds locked, and only lockers wait. */
TEST(Seam, LocksRefuseNoRead)
{
    test::scratch_dir dir;
    test::write_file("f", "abc");
    os_handle locked = os_open("f", open_read | open_write);
    ASSERT_TRUE(os_lock(locked, true));
    os_handle other = os_open("f", open_read | open_write);
    char buf[4];
    EXPECT_EQ(os_read(other, buf, sizeof buf), 3);
    EXPECT_TRUE(os_write_all(other, "d", 1));
    EXPECT_EQ(test::read_file("f"), "abcd");
    os_close(other);
    os_close(locked);
}

/* Paths are UTF-8 on Windows: a name beyond ASCII is the same file for the
   library and for the system's UTF-16 calls. */
TEST(Seam, PathsAreUtf8)
{
    test::scratch_dir dir;
    const char *name = "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80.cfg";   // "grüße € 😀.cfg"
    int32_t key = 7;
    config_entry table[] = {{"key", CFG_LONG, &key, 0}, {nullptr, 0, nullptr, 0}};
    ASSERT_EQ(update_config(name, table, "[s]"), 1);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(L"gr\u00fc\u00dfe \u20ac \U0001F600.cfg")));
    key = 0;
    EXPECT_EQ(input_config(name, table, "[s]"), 1);
    EXPECT_EQ(key, 7);
    errno = 0;
    EXPECT_EQ(input_config("bad \xff.cfg", table, "[s]"), -1) << "no UTF-8";
    EXPECT_EQ(errno, EINVAL);
}

/* Threads take turns through the directory's mutex and the file's lock:
   each updates its own section of one file, round after round, while a
   reader reads every section; no update is lost or refused, no read misses
   a section, and no "temp.$$$" is left. */
TEST(Seam, ThreadsTakeTurns)
{
    test::scratch_dir dir;
    constexpr int writers = 4, rounds = 40;
    auto section = [](int w) { return "[W" + std::to_string(w) + "]"; };
    std::string start, want;
    for (int w = 0; w < writers; ++w) {
        start += section(w) + "\r\nn=0\r\n";
        want += section(w) + "\r\nn=" + std::to_string(rounds) + "\r\n";
    }
    test::write_file("shared.cfg", start);
    std::atomic<bool> stop{false};
    std::atomic<int> failed_updates{0}, failed_reads{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            for (int w = 0; w < writers; ++w) {
                std::int32_t n = -1;
                config_entry row[] = {{"n", CFG_LONG, &n, 0}, {nullptr, 0, nullptr, 0}};
                if (input_config("shared.cfg", row, section(w).c_str()) != 1) ++failed_reads;
            }
            ++reads;
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (std::int32_t r = 1; r <= rounds; ++r) {
                std::int32_t n = r;
                config_entry row[] = {{"n", CFG_LONG, &n, 0}, {nullptr, 0, nullptr, 0}};
                if (update_config("shared.cfg", row, section(w).c_str()) != 1) ++failed_updates;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failed_updates, 0);
    EXPECT_EQ(failed_reads, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(test::read_file("shared.cfg"), want);
    EXPECT_FALSE(test::exists("temp.$$$"));
}

#else
TEST(Seam, TellsWhatAFileIs)
{
    test::scratch_dir dir;
    test::write_file("f", "abc");
    ASSERT_EQ(::mkfifo("p", 0600), 0);
    ASSERT_EQ(::symlink("f", "l"), 0);
    struct {
        const char *name;
        bool follow;
        file_kind kind;
    } cases[] = {
        {"f", false, file_kind::regular},   {".", false, file_kind::directory}, {"p", false, file_kind::other},
        {"l", false, file_kind::symlink},   {"l", true, file_kind::regular},    {"/dev/zero", true, file_kind::other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        file_info info;
        ASSERT_TRUE(os_info_of(c.name, c.follow, info));
        EXPECT_EQ(info.kind, c.kind);
    }
    file_info by_name, by_handle, by_link;
    os_handle h = os_open("f", open_read);
    ASSERT_NE(h, os_handle::none);
    ASSERT_TRUE(os_info(h, by_handle));
    ASSERT_TRUE(os_info_of("f", false, by_name));
    ASSERT_TRUE(os_info_of("l", true, by_link));
    EXPECT_EQ(by_handle.id, by_name.id);
    EXPECT_EQ(by_link.id, by_name.id);
    EXPECT_EQ(by_handle.size, 3u);
    EXPECT_EQ(by_handle.links, 1u);
    EXPECT_TRUE(os_owned(by_handle));
    os_close(h);
    errno = 0;
    EXPECT_EQ(os_open("f", open_write | open_create), os_handle::none);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_open("l", open_read | open_nofollow), os_handle::none);
}

TEST(Seam, KeepsARecord)
{
    test::scratch_dir dir;
    test::write_file("f", "abc");
    os_handle h = os_open("f", open_read | open_write);
    char buf[64];
    std::size_t len = 0;
    EXPECT_EQ(os_get_record(h, buf, sizeof buf, len), record_status::absent);
    ASSERT_TRUE(os_set_record(h, "x y", 3));
    ASSERT_EQ(os_get_record(h, buf, sizeof buf, len), record_status::found);
    EXPECT_EQ(std::string(buf, len), "x y");
    EXPECT_EQ(os_remove_record(h), record_status::found);
    EXPECT_EQ(os_remove_record(h), record_status::absent);
    os_close(h);
}

/* Absolute paths as the record stores them. */
TEST(Seam, AbsolutePathsForTheRecord)
{
    test::scratch_dir dir;
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    const struct {
        const char *what;
        std::string path, absolute;
    } cases[] = {
        {"a name here", "temp.$$$", std::string(cwd) + "/temp.$$$"},
        {"a relative path", "a/b", std::string(cwd) + "/a/b"},
        {"an absolute path", "/x/y", "/x/y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char out[max_path];
        ASSERT_TRUE(os_absolute_path(c.path.c_str(), out, sizeof out));
        EXPECT_EQ(std::string(out), c.absolute);
        EXPECT_TRUE(os_path_is_absolute(out));
    }
    EXPECT_FALSE(os_path_is_absolute("x/y"));
    char small[8];
    errno = 0;
    EXPECT_FALSE(os_absolute_path("temp.$$$", small, sizeof small));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

#endif

/* Whether the file name carries an update record. */
bool has_record(const char *name)
{
    os_handle h = os_open(name, open_read);
    char buf[64];
    std::size_t len = 0;
    bool found = os_get_record(h, buf, sizeof buf, len) == record_status::found;
    os_close(h);
    return found;
}

/* Where the file system keeps no records (as 1.0.0 then behaves), or the
   system makes no unnamed files (a missing file is then made by its name,
   locked and marked), updates give the same texts and leave neither a
   record nor "temp.$$$" behind. */
TEST(Seam, UpdatesWithoutRecordsOrUnnamedFiles)
{
    struct {
        const char *what;
        bool os_test_hooks::*lacking;
    } cases[] = {{"no records", &os_test_hooks::no_records}, {"no unnamed files", &os_test_hooks::no_unnamed}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        test_hooks.*c.lacking = true;
        int32_t key = 5;
        config_entry table[] = {{"key", CFG_LONG, &key, 0}, {nullptr, 0, nullptr, 0}};
        const int made = update_config("new.cfg", table, "[A]");
        key = 6;
        const int appended = update_config("new.cfg", table, "[B]");
        test::write_file("old.cfg", "[A]\r\nkey=1\r\n[B]\r\n");
        const int rewritten = update_config("old.cfg", table, "[A]");
        key = 0;
        const int read = input_config("old.cfg", table, "[A]");
        test_hooks = os_test_hooks{};
        EXPECT_EQ(made, 1);
        EXPECT_EQ(appended, 1);
        EXPECT_EQ(rewritten, 1);
        EXPECT_EQ(read, 1);
        EXPECT_EQ(key, 6);
        EXPECT_EQ(test::read_file("new.cfg"), "[A]\r\nkey=5\r\n[B]\r\nkey=6\r\n");
        EXPECT_EQ(test::read_file("old.cfg"), "[A]\r\nkey=6\r\n[B]\r\n");
        EXPECT_FALSE(test::exists("temp.$$$"));
        for (const char *name : {"new.cfg", "old.cfg"}) EXPECT_FALSE(has_record(name)) << name << ": a record stayed";
    }
}

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(Seam, UpdatesGoOnThroughAnInterruptionStorm, "no signals interrupt its calls")
#else
/* ---- an interruption storm ----------------------------------------------- */

volatile std::sig_atomic_t signal_pending = 0;
long interruptions = 0;
long interruptions_in_copy = 0;
bool copying = false;

extern "C" void on_timer(int) { signal_pending = 1; }

bool interrupt_after_signal()
{
    if (!signal_pending) return false;
    signal_pending = 0;
    ++interruptions;
    if (copying) ++interruptions_in_copy;
    return true;
}

/* The copy begins with the truncation of the file and ends with its sync. */
void watch_copy(const os_event &e, bool done)
{
    if (e.what == os_change::truncate && !done) copying = true;
    if (e.what == os_change::sync && done) copying = false;
}

void set_timer(long interval_us)
{
    struct itimerval t = {{0, interval_us}, {0, interval_us}};
    ::setitimer(ITIMER_REAL, &t, nullptr);
}

TEST(Seam, UpdatesGoOnThroughAnInterruptionStorm)
{
    test::scratch_dir dir;
    std::string text;
    for (int i = 0; text.size() < 20000000; ++i) text += "[S" + std::to_string(i) + "]\r\nkey=an old value of the key\r\n";
    text += "[LAST]\r\nkey=1\r\n";
    test::write_file("big.cfg", text);

    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_timer;
    sa.sa_flags = 0;   /* no SA_RESTART */
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
    test_hooks.interrupt = interrupt_after_signal;
    test_hooks.change = watch_copy;
    set_timer(100);

    int32_t key = 0;
    config_entry table[] = {{"key", CFG_LONG, &key, 0}, {nullptr, 0, nullptr, 0}};
    int results[6];
    for (int i = 0; i < 3; ++i) {
        key = 1000 + i;
        results[2 * i] = update_config("big.cfg", table, "[LAST]");
        key = 0;
        results[2 * i + 1] = input_config("big.cfg", table, "[LAST]");
    }

    set_timer(0);
    test_hooks = os_test_hooks{};
    ::sigaction(SIGALRM, &old, nullptr);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[2 * i], 1) << "update " << i;
        EXPECT_EQ(results[2 * i + 1], 1) << "read " << i;
    }
    EXPECT_EQ(key, 1002);
    text.replace(text.size() - 3, 1, "1002");
    EXPECT_TRUE(test::read_file("big.cfg") == text);
    EXPECT_FALSE(test::exists("temp.$$$"));
    std::printf("[   info   ] %ld calls interrupted, %ld of them in the copy\n", interruptions, interruptions_in_copy);
    EXPECT_GT(interruptions_in_copy, 0) << "the storm missed the copy";
}
#endif

} // namespace
