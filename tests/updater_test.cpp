// SPDX-License-Identifier: MIT
/* update_config: the new text for each kind of file (no file, no section, a
   found section), what is kept and what is rewritten, the messages, and what
   survives when a write, a read or the copy fails. */
#include "cfgfile.h"
#include "platform.h"
#include "test_util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>

#if defined(_WIN32)
#include <direct.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if !defined(_WIN32)
namespace {

/* Fails the fsync calls numbered from fail_fsync_at on (1 is the first after
   arming), so that a copy can be made to fail after it has begun to write
   its destination. */
int fsync_calls = 0;
int fail_fsync_at = 0;
/* Runs just before the first failing fsync returns. */
void (*before_failing)() = nullptr;

} // namespace

extern "C" int fsync(int fd)
{
    using fsync_fn = int (*)(int);
    static fsync_fn real = reinterpret_cast<fsync_fn>(::dlsym(RTLD_NEXT, "fsync"));
    if (fail_fsync_at > 0 && ++fsync_calls >= fail_fsync_at) {
        if (before_failing && fsync_calls == fail_fsync_at) before_failing();
        errno = EIO;
        return -1;
    }
    return real(fd);
}

#endif

namespace {

/* The demonstration's five settings with the values it writes. */
struct settings {
    int16_t test1 = 1, test2 = 0, test3 = -37;
    int32_t test4 = 100000;
    char test5[80] = "Default value";

    config_entry table[6] = {
        {"test1", CFG_BOOL, &test1, 0},   {"test2", CFG_BOOL, &test2, 0},
        {"test3", CFG_SHORT, &test3, 0},  {"test4", CFG_LONG, &test4, 0},
        {"test5", CFG_STRING, test5, sizeof test5}, {nullptr, 0, nullptr, 0},
    };
};

const std::string all_rows = "test1=TRUE\ntest2=FALSE\ntest3=-37\ntest4=100000\ntest5=Default value\n";
/* Stands for "no configuration file" in the table below. */
const std::string no_file = "<none>";

struct update_case {
    const char *what;
    std::string file;      /* LF written as CR LF on disk */
    const char *section;
    int result;
    std::string want;
};

const std::string v248(248, 'v'), x254(254, 'x'), x300(300, 'x');

const update_case cases[] = {
    {"no file", no_file, "[TEST2]", 5, "[TEST2]\n" + all_rows},
    {"no file, null section", no_file, nullptr, 5, all_rows},
    {"no section: appended behind the old lines", "[X]\na=1\n", "[TEST2]", 5, "[X]\na=1\n[TEST2]\n" + all_rows},
    {"no section, last line without line end", "[X]\na=1", "[TEST2]", 5, "[X]\na=1\n[TEST2]\n" + all_rows},
    {"no section, last piece of 254 characters", x254, "[TEST2]", 5, x254 + "\n[TEST2]\n" + all_rows},
    {"empty file", "", "[TEST2]", 5, "[TEST2]\n" + all_rows},
    {"empty file, null section", "", nullptr, 0, ""},
    {"header in other case, entry in other case with text behind", "[test2] more\nTEST3=old stuff\n", "[TEST2]", 1,
     "[test2] more\nTEST3=-37\n"},
    {"rows without a line are not added", "[TEST2]\n#c\n", "[TEST2]", 0, "[TEST2]\n#c\n"},
    {"one name on two lines", "[TEST2]\ntest3=1\ntest3=2\n", "[TEST2]", 2, "[TEST2]\ntest3=-37\ntest3=-37\n"},
    {"comments naming rows are kept", "[TEST2]\n#test3=1\n", "[TEST2]", 0, "[TEST2]\n#test3=1\n"},
    {"unknown names and blank lines are kept", "[TEST2]\nother=1\n\n=\ntest3 =1\ntest4=1\n", "[TEST2]", 1,
     "[TEST2]\nother=1\n\n=\ntest3 =1\ntest4=100000\n"},
    {"the next section is untouched", "[TEST2]\ntest3=1\n[NEXT]\ntest3=1\n#x\n\n", "[TEST2]", 1,
     "[TEST2]\ntest3=-37\n[NEXT]\ntest3=1\n#x\n\n"},
    {"lines ahead of the header are untouched", "test3=1\n[TEST2]\ntest3=1\n", "[TEST2]", 1, "test3=1\n[TEST2]\ntest3=-37\n"},
    {"header last, without line end", "a=1\n[TEST2]", "[TEST2]", 0, "a=1\n[TEST2]"},
    {"header last, with line end", "a=1\n[TEST2]\n", "[TEST2]", 0, "a=1\n[TEST2]\n"},
    {"[TEST20] is not [TEST2]", "[TEST20]\ntest3=1\n", "[TEST2]", 5, "[TEST20]\ntest3=1\n[TEST2]\n" + all_rows},
    {"null section: the lines ahead of the first header", "test3=1\n[TEST2]\ntest3=1\n", nullptr, 1,
     "test3=-37\n[TEST2]\ntest3=1\n"},
    {"last section line without line end", "[TEST2]\ntest3=1", "[TEST2]", 1, "[TEST2]\ntest3=-37\n"},
    {"a lone CR is kept", "[TEST2]\nother=a\rb\n", "[TEST2]", 0, "[TEST2]\nother=a\rb\n"},
    // The old value's tail, the second piece, is dropped with the line.
    {"a long line rewritten", "[TEST2]\ntest5=" + x300 + "\nnext=1\n", "[TEST2]", 1,
     "[TEST2]\ntest5=Default value\nnext=1\n"},
    {"a long line's comment piece is kept", "[TEST2]\ntest5=" + v248 + "#tail\nx=1\n", "[TEST2]", 1,
     "[TEST2]\ntest5=Default value\n#tail\nx=1\n"},
    {"a long line's piece naming a row is rewritten", "[TEST2]\ntest5=" + v248 + "test3=1\n", "[TEST2]", 2,
     "[TEST2]\ntest5=Default value\ntest3=-37\n"},
    {"a long line's header piece ends the section", "[TEST2]\ntest5=" + v248 + "[N]\ntest3=1\n", "[TEST2]", 1,
     "[TEST2]\ntest5=Default value\n[N]\ntest3=1\n"},
    {"a long line not rewritten is copied whole", "[TEST2]\n" + x300 + "\n", "[TEST2]", 0,
     "[TEST2]\n" + x300 + "\n"},
    {"a long line of several pieces rewritten", "[TEST2]\ntest5=" + x300 + x300 + "\n", "[TEST2]", 1,
     "[TEST2]\ntest5=Default value\n"},
};

TEST(UpdateConfig, WritesTheNewText)
{
    test::scratch_dir dir;
    for (const update_case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("test.cfg");
        if (c.file != no_file) test::write_file("test.cfg", test::crlf(c.file));
        settings s;
        std::string out = test::capture_stdout([&] { EXPECT_EQ(update_config("test.cfg", s.table, c.section), c.result); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(test::read_file("test.cfg"), test::crlf(c.want));
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
}

TEST(UpdateConfig, RawLineEndsAndByte26)
{
    test::scratch_dir dir;
    settings s;
    // LF-only lines come out with CR LF; nothing after a byte 26 survives.
    test::write_file("test.cfg", std::string("a=1\n[TEST2]\ntest3=1\n\x1atail\r\n"));
    EXPECT_EQ(update_config("test.cfg", s.table, "[TEST2]"), 1);
    EXPECT_EQ(test::read_file("test.cfg"), "a=1\r\n[TEST2]\r\ntest3=-37\r\n");
    std::string nul("[TEST2]\r\nx=a\0b\r\n", 16);
    test::write_file("test.cfg", nul);
    EXPECT_EQ(update_config("test.cfg", s.table, "[TEST2]"), 0);
    EXPECT_EQ(test::read_file("test.cfg"), nul);
}

TEST(UpdateConfig, AWrittenSectionReadsBack)
{
    test::scratch_dir dir;
    int8_t c = -56;
    int16_t b = 0, sh = -32768;
    int32_t l = INT32_MIN;
    uint16_t os = 0xffff, hs = 0x1f;
    uint32_t ol = 0xffffffff, hl = 0xfffffff0;
    float f = 0.1f;
    double d = 1.5e300;
    char str[253] = " two words ";
    config_entry table[] = {
        {"c", CFG_CHAR, &c, 0},         {"b", CFG_BOOL, &b, 0},           {"sh", CFG_SHORT, &sh, 0},
        {"l", CFG_LONG, &l, 0},         {"os", CFG_OCT_SHORT, &os, 0},    {"ol", CFG_OCT_LONG, &ol, 0},
        {"hs", CFG_HEX_SHORT, &hs, 0},  {"hl", CFG_HEX_LONG, &hl, 0},     {"f", CFG_FLOAT, &f, 0},
        {"d", CFG_DOUBLE, &d, 0},       {"s", CFG_STRING, str, 0},        {nullptr, 0, nullptr, 0},
    };
    test::write_file("test.cfg", "#top\r\n[S]\r\nc=0\r\n");
    EXPECT_EQ(update_config("test.cfg", table, "[T]"), 11);
    EXPECT_EQ(test::read_file("test.cfg"),
              test::crlf("#top\n[S]\nc=0\n[T]\nc=-56\nb=FALSE\nsh=-32768\nl=-2147483648\nos=177777\n"
                         "ol=37777777777\nhs=1f\nhl=fffffff0\nf=0.1\nd=1.5e+300\ns= two words \n"));
    c = 0, b = 1, sh = 0, l = 0, os = 0, ol = 0, hs = 0, hl = 0, f = 0, d = 0;
    str[0] = 0;
    EXPECT_EQ(input_config("test.cfg", table, "[T]"), 11);
    EXPECT_EQ(c, -56);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(sh, -32768);
    EXPECT_EQ(l, INT32_MIN);
    EXPECT_EQ(os, 0xffff);
    EXPECT_EQ(ol, 0xffffffffu);
    EXPECT_EQ(hs, 0x1f);
    EXPECT_EQ(hl, 0xfffffff0u);
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(d, 1.5e300);
    EXPECT_STREQ(str, " two words ");
}

TEST(UpdateConfig, OneLineNamingTwoRows)
{
    test::scratch_dir dir;
    int16_t a = 1;
    int32_t b = 2;
    config_entry table[] = {{"n", CFG_SHORT, &a, 0}, {"N", CFG_LONG, &b, 0}, {nullptr, 0, nullptr, 0}};
    test::write_file("test.cfg", "[A]\r\nn=0 old\r\n");
    EXPECT_EQ(update_config("test.cfg", table, "[A]"), 2);
    EXPECT_EQ(test::read_file("test.cfg"), "[A]\r\nn=1\r\nn=2\r\n");
}

TEST(UpdateConfig, InvalidRows)
{
    test::scratch_dir dir;
    int16_t v = 7;
    config_entry table[] = {{"bad", 0, &v, 0}, {"v", CFG_SHORT, &v, 0}, {"bad", 12, &v, 0}, {nullptr, 0, nullptr, 0}};
    const std::string structure = "Error in Config structure (Contact author).\n";
    struct {
        const char *what;
        const char *file;
        int result;
        std::string want, messages;
    } rows[] = {
        {"no file", nullptr, 1, "[A]\nv=7\n", structure + structure},
        {"no section", "x=1\n", 1, "x=1\n[A]\nv=7\n", structure + structure},
        // A line naming only invalid rows is kept; line numbers count from
        // the line after the header, comments included.
        {"found section", "[A]\n#c\nbad=1\nv=1\nBAD=2\n", 1, "[A]\n#c\nbad=1\nv=7\nBAD=2\n",
         "Error in Config file test.cfg on line 2\nError in Config file test.cfg on line 2\n"
         "Error in Config file test.cfg on line 4\nError in Config file test.cfg on line 4\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ::unlink("test.cfg");
        if (r.file) test::write_file("test.cfg", test::crlf(r.file));
        std::string out = test::capture_stdout([&] { EXPECT_EQ(update_config("test.cfg", table, "[A]"), r.result); });
        EXPECT_EQ(out, r.messages);
        EXPECT_EQ(test::read_file("test.cfg"), test::crlf(r.want));
    }
}

TEST(UpdateConfig, StaleTemporaryFileIsReplacedAndGone)
{
    test::scratch_dir dir;
    settings s;
    test::write_file("temp.$$$", std::string(5000, 'j'));
    EXPECT_EQ(update_config("test.cfg", s.table, "[TEST2]"), 5);
    EXPECT_EQ(test::read_file("test.cfg"), test::crlf("[TEST2]\n" + all_rows));
    EXPECT_FALSE(test::exists("temp.$$$"));
}

TEST(UpdateConfig, FailuresChangeNothing)
{
    test::scratch_dir dir;
    settings s;
    const std::string old = "[TEST2]\r\ntest3=1\r\n";
    test::write_file("test.cfg", old);
    test::write_file("target", "secret");
    test::write_file("plain", "x");
    ::mkdir("dir.cfg", 0700);

    ::mkdir("temp.$$$", 0700);
    EXPECT_EQ(update_config("test.cfg", s.table, "[TEST2]"), -1) << "temp.$$$ is a directory";
    EXPECT_EQ(update_config("new.cfg", s.table, "[TEST2]"), -1);
    EXPECT_FALSE(test::exists("new.cfg"));
    ::rmdir("temp.$$$");

#if !defined(_WIN32)
    ASSERT_EQ(::symlink("target", "temp.$$$"), 0);
    EXPECT_EQ(update_config("test.cfg", s.table, "[TEST2]"), -1) << "temp.$$$ is a symbolic link";
    EXPECT_EQ(test::read_file("target"), "secret");
    ::unlink("temp.$$$");
#endif

    EXPECT_EQ(update_config("dir.cfg", s.table, "[TEST2]"), -1) << "a directory cannot be read";
    test::write_file("temp.$$$", "a failed copy's new text");
    EXPECT_EQ(update_config("dir.cfg", s.table, "[TEST2]"), -1);
    EXPECT_EQ(test::read_file("temp.$$$"), "a failed copy's new text") << "kept until there is a file to update";
    ::unlink("temp.$$$");
    EXPECT_EQ(update_config("plain/x.cfg", s.table, "[TEST2]"), -1) << "a path through a file";
    EXPECT_EQ(update_config("nodir/x.cfg", s.table, "[TEST2]"), -1) << "the copy cannot create the file";
    EXPECT_EQ(update_config(nullptr, s.table, "[TEST2]"), -1);
    EXPECT_EQ(update_config("temp.$$$", s.table, "[TEST2]"), -1) << "the temporary file itself";
    EXPECT_FALSE(test::exists("temp.$$$"));
    EXPECT_EQ(test::read_file("test.cfg"), old);
}

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(UpdateConfig, FailedCopyKeepsTheNewText, "its failing syncs come through dlsym interposition, its full disk through setrlimit")
#else
TEST(UpdateConfig, FailedCopyKeepsTheNewText)
{
    test::scratch_dir dir;
    // A short new text is kept in the record on the file itself: the first
    // fsync is the record's, the second the copy's.  A long one is kept in
    // "temp.$$$": the temporary file's fsync, its directory's, the record's
    // (which names "temp.$$$"), the copy's.
    std::string long_tail;
    while (long_tail.size() < 6000) long_tail += test::crlf("# " + std::string(100, '=') + "\n");
    struct {
        const char *what;
        std::string tail;   /* behind the section */
        int copy_sync;
    } kinds[] = {{"a short text", "", 2}, {"a long text", long_tail, 4}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        settings s;
        const std::string old = "[TEST2]\r\ntest3=1\r\n" + k.tail;
        const std::string fresh = "[TEST2]\r\ntest3=-37\r\n" + k.tail;
        ::unlink("test.cfg");
        test::write_file("test.cfg", old);
        fsync_calls = 0;
        fail_fsync_at = k.copy_sync;
        int result = update_config("test.cfg", s.table, "[TEST2]");
        fail_fsync_at = 0;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(test::read_file("temp.$$$"), fresh);
        // The record on the file sends a reader to the complete text, and the
        // next update finishes the copy before its own work.
        settings r;
        r.test3 = 0;
        EXPECT_EQ(input_config("test.cfg", r.table, "[TEST2]"), 1);
        EXPECT_EQ(r.test3, -37);
        s.test4 = 7;
        EXPECT_EQ(update_config("test.cfg", s.table, "[TEST1]"), 5);
        EXPECT_EQ(test::read_file("test.cfg"), fresh + test::crlf("[TEST1]\ntest1=TRUE\ntest2=FALSE\n"
                                                                  "test3=-37\ntest4=7\ntest5=Default value\n"));
        EXPECT_FALSE(test::exists("temp.$$$"));

        // A failure before the copy leaves the file and deletes the temporary.
        for (int at = 1; at < k.copy_sync; ++at) {
            SCOPED_TRACE("fsync " + std::to_string(at) + " fails");
            ::unlink("test.cfg");
            test::write_file("test.cfg", old);
            fsync_calls = 0;
            fail_fsync_at = at;
            result = update_config("test.cfg", s.table, "[TEST2]");
            fail_fsync_at = 0;
            EXPECT_EQ(result, -1);
            EXPECT_EQ(test::read_file("test.cfg"), old);
            EXPECT_FALSE(test::exists("temp.$$$"));
            EXPECT_EQ(input_config("test.cfg", r.table, "[TEST2]"), 1) << "no record left behind";
            EXPECT_EQ(r.test3, 1);
        }
    }
}

TEST(UpdateConfig, AFailedUpdateKeepsAFileSomeoneElseWrote)
{
    test::scratch_dir dir;
    settings s;
    // The first fsync makes the new file's "new" record durable, the second
    // the record that holds its short new text.  In between, a program that ignores the
    // locks writes the new file; the update that made it must not remove it.
    fsync_calls = 0;
    fail_fsync_at = 2;
    before_failing = [] { test::write_file("new.cfg", "[TEST1]\r\ntest3=9\r\n"); };
    int result = update_config("new.cfg", s.table, "[TEST2]");
    fail_fsync_at = 0;
    before_failing = nullptr;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(test::read_file("new.cfg"), "[TEST1]\r\ntest3=9\r\n");
    EXPECT_EQ(input_config("new.cfg", s.table, "[TEST1]"), 1) << "no record left that hides it";
    EXPECT_EQ(s.test3, 9);
    EXPECT_FALSE(test::exists("temp.$$$"));

    // Without such a writer the file made for the failed update goes again.
    fsync_calls = 0;
    fail_fsync_at = 2;
    EXPECT_EQ(update_config("made.cfg", s.table, "[TEST2]"), -1);
    fail_fsync_at = 0;
    EXPECT_FALSE(test::exists("made.cfg"));
}

/* Runs update_config in a child whose files may not grow beyond limit bytes;
   returns its result, or -2 when it did not return. */
int update_under_limit(rlim_t limit, const char *section)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        settings s;
        int r = update_config("test.cfg", s.table, section);
        std::fflush(stdout);
        ::_exit(r + 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) - 2 : -2;
}
#endif

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(UpdateConfig, FullDiskAtEveryByte, "a full disk is made with setrlimit(RLIMIT_FSIZE) in forked children")
#else
TEST(UpdateConfig, FullDiskAtEveryByte)
{
    test::scratch_dir dir;
    struct {
        const char *file;
        const char *section;
        int count;
    } rows[] = {
        {"# settings\n[TEST1]\ntest3=5\n[TEST2]\ntest3=1\nkeep=me\n[TEST3]\nz=1\n", "[TEST2]", 1},
        {"# settings\n[TEST1]\ntest3=5\n", "[TEST2]", 5},
        {nullptr, "[TEST2]", 5},
    };
    for (const auto &r : rows) {
        // The new text, made without a limit.
        ::unlink("test.cfg");
        if (r.file) test::write_file("test.cfg", test::crlf(r.file));
        settings s;
        ASSERT_EQ(update_config("test.cfg", s.table, r.section), r.count);
        const std::string fresh = test::read_file("test.cfg");
        const std::string old = r.file ? test::crlf(r.file) : "";

        for (rlim_t limit = 0; limit <= fresh.size() + 2; ++limit) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            ::unlink("test.cfg");
            if (r.file) test::write_file("test.cfg", old);
            int result = update_under_limit(limit, r.section);
            bool has_file = test::exists("test.cfg");
            std::string now = has_file ? test::read_file("test.cfg") : "";
            if (limit >= fresh.size()) {
                EXPECT_EQ(result, r.count);
                EXPECT_EQ(now, fresh);
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(has_file, r.file != nullptr);
                EXPECT_EQ(now, old);
            }
            EXPECT_FALSE(test::exists("temp.$$$"));
        }
    }
}

#endif

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(UpdateConfig, OnlyRegularFilesAreUpdated, "it needs FIFOs, symbolic links and flock")
#else
TEST(UpdateConfig, OnlyRegularFilesAreUpdated)
{
    test::scratch_dir dir;
    ASSERT_EQ(::mkfifo("fifo.cfg", 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", "zero.cfg"), 0);
    test::write_file("plain.cfg", "[A]\r\nv=1\r\n");
    // The directory's turn is held here, so a call that took it would wait
    // until the time-out.
    int here = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(here, LOCK_EX), 0);
    struct {
        const char *what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"a FIFO", [] { settings s; return update_config("fifo.cfg", s.table, "[A]"); }, ENOTSUP},
        {"a link to /dev/zero", [] { settings s; return update_config("zero.cfg", s.table, "[A]"); }, ENOTSUP},
        {"/dev/zero", [] { settings s; return update_config("/dev/zero", s.table, "[A]"); }, ENOTSUP},
        {"a directory", [] { settings s; return update_config(".", s.table, "[A]"); }, EISDIR},
        {"copy onto a FIFO", [] { return int(copy_file("fifo.cfg", "plain.cfg")); }, ENOTSUP},
        {"copy from a FIFO", [] { return int(copy_file("new.cfg", "fifo.cfg")); }, ENOTSUP},
        {"copy onto /dev/zero", [] { return int(copy_file("zero.cfg", "plain.cfg")); }, ENOTSUP},
        {"copy from a directory", [] { return int(copy_file("new.cfg", ".")); }, EISDIR},
        {"copy onto a directory", [] { return int(copy_file(".", "plain.cfg")); }, EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(test::in_child_within(10, [&] { return c.call() == -1 && errno == c.error; }));
    }
    ::close(here);
    EXPECT_FALSE(test::exists("new.cfg"));
    EXPECT_FALSE(test::exists("temp.$$$"));
    EXPECT_EQ(test::read_file("plain.cfg"), "[A]\r\nv=1\r\n");

    // A pipe is still read, as a shell's process substitution hands it over.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string text = "[TEST1]\r\ntest3=12\r\n";
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    settings s;
    const std::string name = "/dev/fd/" + std::to_string(p[0]);
    EXPECT_EQ(input_config(name.c_str(), s.table, "[TEST1]"), 1);
    EXPECT_EQ(s.test3, 12);
    ::close(p[0]);
}
#endif

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(UpdateConfig, TemporaryFileNotOurs, "it needs symbolic links, FIFOs and fork")
#else
TEST(UpdateConfig, TemporaryFileNotOurs)
{
    test::scratch_dir dir;
    settings s;
    const std::string old = "[TEST2]\r\ntest3=1\r\n";
    test::write_file("test.cfg", old);
    test::write_file("target", "secret");
    struct {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"a hard link to another file", [] { ASSERT_EQ(::link("target", "temp.$$$"), 0); }},
        {"a symbolic link", [] { ASSERT_EQ(::symlink("target", "temp.$$$"), 0); }},
        {"a dangling symbolic link", [] { ASSERT_EQ(::symlink("nowhere", "temp.$$$"), 0); }},
        {"a directory", [] { ASSERT_EQ(::mkdir("temp.$$$", 0700), 0); }},
        {"a FIFO", [] { ASSERT_EQ(::mkfifo("temp.$$$", 0600), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        errno = 0;
        EXPECT_EQ(update_config("test.cfg", s.table, "[TEST2]"), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(update_config("new.cfg", s.table, "[TEST2]"), -1);
        EXPECT_FALSE(test::exists("new.cfg"));
        EXPECT_EQ(test::read_file("test.cfg"), old);
        EXPECT_EQ(test::read_file("target"), "secret");
        ::unlink("temp.$$$");
        ::rmdir("temp.$$$");
    }
}

/* A child that runs as another user ("nobody") in the current directory:
   it makes "temp.$$$" and holds it open (own), or tries to read every
   "temp.$$$" it sees (!own); it reports through out how many bytes it read
   and whether it could write into a file of the update. */
pid_t start_other_user(bool own, int ready, int stop, int out)
{
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    long bytes = 0;
    if (own) {
        int fd = ::open("temp.$$$", O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0) ::_exit(3);
        char c = 1;
        if (::write(ready, &c, 1) != 1 || ::read(stop, &c, 1) != 1) ::_exit(4);
        char buf[4096];
        ssize_t n;
        while ((n = ::pread(fd, buf, sizeof buf, bytes)) > 0) bytes += n;
    } else {
        char c = 1;
        if (::write(ready, &c, 1) != 1) ::_exit(4);
        ::fcntl(stop, F_SETFL, O_NONBLOCK);
        while (::read(stop, &c, 1) != 1) {
            int fd = ::open("temp.$$$", O_RDWR);
            if (fd < 0) fd = ::open("temp.$$$", O_RDONLY);
            if (fd < 0) continue;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += n;
            ::close(fd);
        }
    }
    ::_exit(::write(out, &bytes, sizeof bytes) == sizeof bytes ? 0 : 5);
}
#endif

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(UpdateConfig, TemporaryFileOfAnotherUser, "it runs a child as another user")
#else
TEST(UpdateConfig, TemporaryFileOfAnotherUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as another user";
    test::scratch_dir dir;
    ASSERT_EQ(::chmod(".", 01777), 0);
    settings s;
    const std::string old = "[TEST2]\r\ntest3=1\r\n";
    test::write_file("test.cfg", old);
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "theirs, held open" : "ours, watched");
        int ready[2], stop[2], out[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(stop), 0);
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = start_other_user(own, ready[1], stop[0], out[1]);
        // The child's ends only: a child that ends early ends the reads.
        for (int fd : {ready[1], stop[0], out[1]}) ::close(fd);
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            for (int fd : {ready[0], stop[1], out[0]}) ::close(fd);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become another user here";
            FAIL() << "the other user's child ended early, status " << status;
        }
        for (int i = 0; i < (own ? 1 : 200); ++i) {
            s.test3 = static_cast<int16_t>(i);
            int r = update_config("test.cfg", s.table, "[TEST2]");
            if (own) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(errno, EEXIST);
            } else {
                ASSERT_EQ(r, 1);
            }
        }
        ASSERT_EQ(::write(stop[1], &c, 1), 1);
        long bytes = -1;
        ASSERT_EQ(::read(out[0], &bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(bytes, 0) << "the other user read the new text";
        for (int fd : {ready[0], stop[1], out[0]}) ::close(fd);
        if (own) {
            EXPECT_EQ(test::read_file("test.cfg"), old);
            ::unlink("temp.$$$");
        } else {
            EXPECT_EQ(test::read_file("test.cfg"), "[TEST2]\r\ntest3=199\r\n");
            EXPECT_FALSE(test::exists("temp.$$$"));
        }
    }
}

} // namespace

namespace {

/* A string value written into a new file, an appended section and a found
   section: only its text up to an LF, CR or byte 26, and no more than fits
   its entry line into one piece, so that no line of its own, no piece and no
   end of the data come from it.  Each file reads back to the value written,
   and a second update leaves it as it was. */
#endif

TEST(UpdateConfig, StringValuesWriteNoLinesOfTheirOwn)
{
    struct value_case {
        const char *what;
        std::string value;
        std::string written;
    };
    const std::string v248(248, 'v');
    const value_case values[] = {
        {"LF", "evil\n[admin]\nroot=TRUE", "evil"},
        {"LF and a known name", "a\nport=1", "a"},
        {"CR", "a\rport=1", "a"},
        {"CR LF", "a\r\nport=1", "a"},
        {"byte 26", "a\x1atail", "a"},
        {"a leading LF", "\n[admin]", ""},
        {"the line fills 253 characters", v248, v248},
        {"one more would pass it", v248 + "v", v248},
        {"a header in the next piece", std::string(249, 'v') + "[a]", v248},
        {"a name in the next piece", std::string(246, 'v') + "port=1", std::string(246, 'v') + "po"},
    };
    struct place_case {
        const char *what;
        std::string file, before, after;
    };
    const place_case places[] = {
        {"new file", no_file, "", ""},
        {"appended section", "[X]\na=1\n", "[X]\na=1\n", ""},
        {"found section", "[S]\nhost=old\nport=1\n[T]\nz=1\n", "", "[T]\nz=1\n"},
    };
    test::scratch_dir dir;
    for (const value_case &v : values) {
        for (const place_case &p : places) {
            SCOPED_TRACE(std::string(v.what) + ", " + p.what);
            ::unlink("test.cfg");
            if (p.file != no_file) test::write_file("test.cfg", test::crlf(p.file));
            char host[253] = {};
            v.value.copy(host, sizeof host - 1);
            int32_t port = 8080;
            config_entry table[] = {{"host", CFG_STRING, host, 0}, {"port", CFG_LONG, &port, 0}, {nullptr, 0, nullptr, 0}};
            EXPECT_EQ(update_config("test.cfg", table, "[S]"), 2);
            const std::string once = test::read_file("test.cfg");
            EXPECT_EQ(once, test::crlf(p.before + "[S]\nhost=" + v.written + "\nport=8080\n" + p.after));
            EXPECT_EQ(update_config("test.cfg", table, "[S]"), 2);
            EXPECT_EQ(test::read_file("test.cfg"), once);

            std::memset(host, 'x', sizeof host);
            port = 0;
            EXPECT_EQ(input_config("test.cfg", table, "[S]"), 2);
            EXPECT_EQ(host, v.written);
            EXPECT_EQ(port, 8080);
        }
    }
}

/* A section text that no line can begin with is refused before any file is
   touched, "temp.$$$" included; the reader finds no such section.  The texts
   beside them that some line can begin with are found again, and the file
   does not grow. */
TEST(UpdateConfig, SectionTextsNoLineCanBeginWith)
{
    struct section_case {
        const char *what;
        std::string section;
        bool refused;
    };
    const section_case sections[] = {
        {"255 characters", "[" + std::string(253, 'x') + "]", true},
        {"254 characters", "[" + std::string(252, 'x') + "]", false},
        {"an LF inside", "[a\nb]", true},
        {"an LF first", "\n[a]", true},
        {"an LF last", "[a]\n", false},
        {"two LFs last", "[a]\n\n", true},
        {"an LF last but 255 characters", "[" + std::string(252, 'x') + "]\n", true},
        {"a byte 26", "[a\x1a]", true},
        {"a byte 26 last", "[a]\x1a", true},
        {"a CR inside", "[a\rb]", false},
    };
    const std::string old = test::crlf("[a]\nv=1\n");
    test::scratch_dir dir;
    for (const section_case &c : sections) {
        int16_t v = 7;
        config_entry table[] = {{"v", CFG_SHORT, &v, 0}, {nullptr, 0, nullptr, 0}};
        const char *section = c.section.c_str();
        if (!c.refused) {
            SCOPED_TRACE(c.what);
            ::unlink("test.cfg");
            EXPECT_EQ(update_config("test.cfg", table, section), 1);
            const std::string once = test::read_file("test.cfg");
            EXPECT_EQ(update_config("test.cfg", table, section), 1);
            EXPECT_EQ(test::read_file("test.cfg"), once);
            EXPECT_EQ(input_config("test.cfg", table, section), 1);
            continue;
        }
        for (bool has_file : {false, true}) {
            for (bool has_temp : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (has_file ? ", a file" : ", no file") +
                             (has_temp ? ", temp.$$$" : ", no temp.$$$"));
                ::unlink("test.cfg");
                ::unlink("temp.$$$");
                if (has_file) test::write_file("test.cfg", old);
                if (has_temp) test::write_file("temp.$$$", "left by another update");
                errno = 0;
                EXPECT_EQ(update_config("test.cfg", table, section), -1);
                EXPECT_EQ(errno, EINVAL);
                EXPECT_EQ(test::exists("test.cfg"), has_file);
                EXPECT_EQ(test::read_file("test.cfg"), has_file ? old : "");
                EXPECT_EQ(test::exists("temp.$$$"), has_temp);
                EXPECT_EQ(test::read_file("temp.$$$"), has_temp ? "left by another update" : "");
                EXPECT_EQ(input_config("test.cfg", table, section), has_file ? 0 : -1);
                EXPECT_EQ(v, 7);
            }
        }
    }
}

/* A file that begins with the UTF-8 byte-order mark reads as if the mark
   were not there, its first piece included, and an update writes the mark
   back in front of the text.  Half a mark, or a mark further on, is text. */
TEST(UpdateConfig, ByteOrderMark)
{
    const std::string mark = "\xEF\xBB\xBF";
    const std::string structure = "Error in Config structure (Contact author).\n";
    const std::string line1 = "Error in Config file test.cfg on line 1\n";
    const std::string x254(254, 'x');
    struct mark_case {
        const char *what;
        std::string file;         /* raw bytes */
        const char *section;
        int read, v;              /* input_config's result, v afterwards */
        std::string read_out;     /* what input_config prints */
        int updated;
        std::string want, update_out;
    };
    const mark_case cases[] = {
        {"the section first", mark + "[S]\r\nv=1\r\n", "[S]", 1, 1, "", 1, mark + "[S]\r\nv=7\r\n", ""},
        {"the section later", mark + "#c\r\n[S]\r\nv=1\r\n", "[S]", 1, 1, "", 1, mark + "#c\r\n[S]\r\nv=7\r\n", ""},
        {"an LF-only file", mark + "[S]\nv=1\n", "[S]", 1, 1, "", 1, mark + "[S]\r\nv=7\r\n", ""},
        {"a null section", mark + "v=1\r\n[S]\r\nv=2\r\n", nullptr, 1, 1, "", 1, mark + "v=7\r\n[S]\r\nv=2\r\n", ""},
        // The line count of the messages starts at the mark's line.
        {"a message's line number", mark + "bad=1\r\n", nullptr, 0, 5, line1, 0, mark + "bad=1\r\n", line1},
        // 254 characters behind the mark are the first piece; the next
        // piece names v.
        {"the first piece", mark + x254 + "v=1\r\n", nullptr, 1, 1, "", 1, mark + x254 + "v=7\r\n", ""},
        {"only the mark", mark, "[S]", 0, 5, "", 1, mark + "[S]\r\nv=7\r\n", structure},
        {"the mark, then byte 26", mark + "\x1a[S]\r\nv=1\r\n", "[S]", 0, 5, "", 1, mark + "[S]\r\nv=7\r\n", structure},
        {"half a mark", "\xEF\xBB[S]\r\nv=1\r\n", "[S]", 0, 5, "", 1, "\xEF\xBB[S]\r\nv=1\r\n[S]\r\nv=7\r\n", structure},
        {"a mark in front of a later line", "[S]\r\n" + mark + "v=1\r\n", "[S]", 0, 5, "", 0, "[S]\r\n" + mark + "v=1\r\n", ""},
        {"two marks: the second is text", mark + mark + "[S]\r\n", "[S]", 0, 5, "", 1,
         mark + mark + "[S]\r\n[S]\r\nv=7\r\n", structure},
        {"a new file gets none", no_file, "[S]", -1, 5, "", 1, "[S]\r\nv=7\r\n", structure},
        // A header that begins with the mark's bytes keeps them behind a mark.
        {"a header text that begins with the mark", no_file, "\xEF\xBB\xBF[S]", -1, 5, "", 1,
         mark + mark + "[S]\r\nv=7\r\n", structure},
        {"the same appended to an empty file", "", "\xEF\xBB\xBF[S]", 0, 5, "", 1, mark + mark + "[S]\r\nv=7\r\n",
         structure},
        {"the same found", mark + mark + "[S]\r\nv=1\r\n", "\xEF\xBB\xBF[S]", 1, 1, "", 1,
         mark + mark + "[S]\r\nv=7\r\n", ""},
    };
    test::scratch_dir dir;
    for (const mark_case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("test.cfg");
        if (c.file != no_file) test::write_file("test.cfg", c.file);
        int16_t v = 5, bad = 0;
        config_entry table[] = {{"v", CFG_SHORT, &v, 0}, {"bad", 0, &bad, 0}, {nullptr, 0, nullptr, 0}};
        std::string out = test::capture_stdout([&] { EXPECT_EQ(input_config("test.cfg", table, c.section), c.read); });
        EXPECT_EQ(out, c.read_out);
        EXPECT_EQ(v, c.v);
        v = 7;
        out = test::capture_stdout([&] { EXPECT_EQ(update_config("test.cfg", table, c.section), c.updated); });
        EXPECT_EQ(out, c.update_out);
        EXPECT_EQ(test::read_file("test.cfg"), c.want);
    }
}

/* A row whose name is NULL names nothing: it writes no line into a new file
   or an appended section and is not counted, where "=value" would assign its
   value's text to another row on the next read. */
TEST(UpdateConfig, RowsWithoutName)
{
    struct name_case {
        const char *what;
        std::string file;
        int result;
        std::string want, messages;
    };
    const std::string structure = "Error in Config structure (Contact author).\n";
    const name_case cases[] = {
        {"new file", no_file, 1, "[S]\nv=7\n", structure},
        {"appended section", "a=1\n", 1, "a=1\n[S]\nv=7\n", structure},
        {"found section", "[S]\nv=1\n=v\n", 2, "[S]\nv=7\nv=7\n", ""},
    };
    test::scratch_dir dir;
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("test.cfg");
        if (c.file != no_file) test::write_file("test.cfg", test::crlf(c.file));
        int16_t v = 7, other = 3;
        char text[8] = "v";
        config_entry table[] = {
            {"v", CFG_SHORT, &v, 0}, {nullptr, CFG_STRING, text, sizeof text},
            {nullptr, 0, &other, 0},   // invalid as well: its message stays
            {nullptr, 0, nullptr, 0},
        };
        std::string out = test::capture_stdout([&] { EXPECT_EQ(update_config("test.cfg", table, "[S]"), c.result); });
        EXPECT_EQ(out, c.messages);
        EXPECT_EQ(test::read_file("test.cfg"), test::crlf(c.want));
        v = 0;
        out = test::capture_stdout([&] { EXPECT_EQ(input_config("test.cfg", table, "[S]"), c.result); });
        EXPECT_EQ(v, 7);
        EXPECT_STREQ(text, "v");
    }
}

/* The changes an update made, by kind. */
int changes_seen[8] = {};

void count_changes(const cfgfile::detail::os_event &event, bool done)
{
    if (done) ++changes_seen[static_cast<int>(event.what)];
}

TEST(UpdateConfig, AnUpdateThatChangesNothingMakesNothing)
{
    using namespace cfgfile::detail;
    struct same_case {
        const char *what;
        std::size_t lines;    /* "k=0123456789" lines in front of the section */
        bool leftover;        /* a "temp.$$$" left by an earlier update */
    };
    const same_case cases[] = {
        {"a small file", 10, false},
        {"a small file and a leftover, which goes", 10, true},
        {"a text longer than the writer's buffer", 6000, false},
        {"a text of some megabytes", 200000, false},
    };
    for (const same_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        std::string text;
        for (std::size_t i = 0; i < c.lines; ++i) text += "k=0123456789\r\n";
        text += "[S]\r\nv=1\r\nw=text\r\n";
        test::write_file("same.cfg", text);
        if (c.leftover) test::write_file("temp.$$$", "a leftover");
        /* An old time, which any write would change. */
        const auto old_time = std::filesystem::last_write_time("same.cfg") - std::chrono::hours(24 * 400);
        std::filesystem::last_write_time("same.cfg", old_time);
        int16_t v = 1;
        char w[16] = "text";
        config_entry table[] = {{"v", CFG_SHORT, &v, 0}, {"w", CFG_STRING, w, sizeof w}, {nullptr, 0, nullptr, 0}};
        std::fill(std::begin(changes_seen), std::end(changes_seen), 0);
        test_hooks.change = count_changes;
        EXPECT_EQ(update_config("same.cfg", table, "[S]"), 2);
        test_hooks.change = nullptr;
        EXPECT_EQ(test::read_file("same.cfg"), text);
        EXPECT_TRUE(std::filesystem::last_write_time("same.cfg") == old_time);
        EXPECT_FALSE(test::exists("temp.$$$"));
        for (os_change kind : {os_change::create, os_change::write, os_change::truncate, os_change::sync,
                               os_change::set_record, os_change::reserve})
            EXPECT_EQ(changes_seen[static_cast<int>(kind)], 0) << "changes of kind " << static_cast<int>(kind);
        EXPECT_EQ(changes_seen[static_cast<int>(os_change::unlink)], c.leftover ? 1 : 0);
    }
}

/* Where the new text differs, the bytes in front of the first difference
   that were only compared reach "temp.$$$" all the same: the whole new text
   is written, wherever the difference lies. */
TEST(UpdateConfig, AChangeAfterAnEqualStretchWritesTheWholeText)
{
    struct change_case {
        const char *what;
        std::size_t lines_before;   /* equal lines in front of the section */
        std::size_t lines_after;    /* after it */
    };
    const change_case cases[] = {
        {"a small file", 10, 0},
        {"the change beyond the writer's buffer", 6000, 0},
        {"the change beyond the buffer, more after it", 6000, 6000},
        {"the change in front of a long rest", 0, 12000},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        std::string before, after;
        for (std::size_t i = 0; i < c.lines_before; ++i) before += "k=0123456789\r\n";
        for (std::size_t i = 0; i < c.lines_after; ++i) after += "z=9876543210\r\n";
        test::write_file("change.cfg", before + "[S]\r\nv=1\r\n[T]\r\n" + after);
        int16_t v = 22;
        config_entry table[] = {{"v", CFG_SHORT, &v, 0}, {nullptr, 0, nullptr, 0}};
        EXPECT_EQ(update_config("change.cfg", table, "[S]"), 1);
        EXPECT_EQ(test::read_file("change.cfg"), before + "[S]\r\nv=22\r\n[T]\r\n" + after);
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
}

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(UpdateConfig, CopiesBackFromTheFirstChangedBlock,
                   "its editor writes with pwrite and sets times with utimensat; an update there copies its whole text")
SKIPPED_ON_WINDOWS(UpdateConfig, AFailureUnderARecordOfTheChangedBytesGivesItsError,
                   "its editor writes with pwrite and its hook tells files by inode")
#else
/* The copy back writes the file again only from the block of its first
   change, and only while the file still holds the text the update read:
   one that something ignoring the lock rewrote meanwhile is copied whole. */
int records_set = 0;
bool edit_meanwhile = false;
long long cut_to = -1;

void edit_and_watch(const cfgfile::detail::os_event &event, bool done)
{
    using namespace cfgfile::detail;
    if (!done) return;
    if (event.what == os_change::set_record && ++records_set == 2 && edit_meanwhile) {
        /* An editor's save between the read and the copy, of the same
           length, in the block in front of the update's own change. */
        int fd = ::open("big.cfg", O_WRONLY);
        if (fd < 0 || ::pwrite(fd, "#", 1, 8500) != 1) std::abort();
        ::close(fd);
    }
    file_info info;
    if (event.what == os_change::truncate && os_info(event.handle, info) == 0) cut_to = static_cast<long long>(info.size);
}

TEST(UpdateConfig, CopiesBackFromTheFirstChangedBlock)
{
    using namespace cfgfile::detail;
    struct change_case {
        const char *what;
        bool edited;
        long long cut;   /* -1: nothing cut, the change written in place */
        int16_t value;
    };
    const change_case cases[] = {
        {"the file as it was read", false, 8192, 22},
        {"the file rewritten meanwhile", true, 0, 22},
        {"a change of the same length", false, -1, 2},
        {"a change of the same length, the file rewritten meanwhile", true, 0, 2},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        std::string lines;
        while (lines.size() < 9000) lines += "k=0123456789\r\n";
        test::write_file("big.cfg", lines + "[S]\r\nv=1\r\n");
        /* An old time, which any later write changes. */
        struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, "big.cfg", old_times, 0), 0);
        int16_t v = c.value;
        config_entry table[] = {{"v", CFG_SHORT, &v, 0}, {nullptr, 0, nullptr, 0}};
        records_set = 0;
        cut_to = -1;
        edit_meanwhile = c.edited;
        test_hooks.change = edit_and_watch;
        EXPECT_EQ(update_config("big.cfg", table, "[S]"), 1);
        test_hooks.change = nullptr;
        /* Either way the file ends up with the text the update made. */
        EXPECT_EQ(test::read_file("big.cfg"), lines + "[S]\r\nv=" + std::to_string(c.value) + "\r\n");
        /* Where records are kept, the copy comes after the second. */
        if (records_set >= 2) {
            EXPECT_EQ(cut_to, c.cut);
        }
    }
}

/* Where the update of a record that holds only what the copy writes
   ("patch" for a change of the same length, "tail" for one near the end)
   fails: which file's change, the how-manieth of that kind on it. */
enum class failing_file { config, temp, directory };
struct failing_change {
    failing_file on;
    cfgfile::detail::os_change what;
    int nth;
};
failing_change failing_at{};
int failing_seen = 0;

int fail_partial(const cfgfile::detail::os_event &event)
{
    using namespace cfgfile::detail;
    if (event.what != failing_at.what || event.handle == os_handle::none) return 0;
    struct stat st, named;
    if (::fstat(static_cast<int>(static_cast<std::intptr_t>(event.handle)), &st) != 0) return 0;
    bool match = false;
    switch (failing_at.on) {
    case failing_file::config: match = ::stat("big.cfg", &named) == 0 && named.st_ino == st.st_ino; break;
    case failing_file::temp: match = ::stat("temp.$$$", &named) == 0 && named.st_ino == st.st_ino; break;
    case failing_file::directory: match = S_ISDIR(st.st_mode); break;
    }
    return match && ++failing_seen == failing_at.nth ? EIO : 0;
}

TEST(UpdateConfig, AFailureUnderARecordOfTheChangedBytesGivesItsError)
{
    using namespace cfgfile::detail;
    struct failure_case {
        const char *what;
        int16_t value;   /* 2: the same length (patch); 22: one byte longer (tail) */
        bool edited;     /* the file rewritten meanwhile: the record then names "temp.$$$" */
        failing_change at;
    };
    const failure_case cases[] = {
        {"patch: the record's sync", 2, false, {failing_file::config, os_change::sync, 1}},
        {"patch: the write in place", 2, false, {failing_file::config, os_change::write, 1}},
        {"patch: the sync after the write in place", 2, false, {failing_file::config, os_change::sync, 2}},
        {"patch, the file rewritten meanwhile: temp.$$$'s sync", 2, true, {failing_file::temp, os_change::sync, 1}},
        {"tail, the file rewritten meanwhile: the directory's sync", 22, true,
         {failing_file::directory, os_change::sync, 1}},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        std::string lines;
        while (lines.size() < 9000) lines += "k=0123456789\r\n";
        test::write_file("big.cfg", lines + "[S]\r\nv=1\r\n");
        struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, "big.cfg", old_times, 0), 0);
        int16_t v = c.value;
        config_entry table[] = {{"v", CFG_SHORT, &v, 0}, {nullptr, 0, nullptr, 0}};
        records_set = 0;
        edit_meanwhile = c.edited;
        failing_at = c.at;
        failing_seen = 0;
        test_hooks.change = edit_and_watch;
        test_hooks.fail = fail_partial;
        errno = 0;
        EXPECT_EQ(update_config("big.cfg", table, "[S]"), -1);
        EXPECT_EQ(errno, EIO);
        test_hooks.change = nullptr;
        test_hooks.fail = nullptr;
        EXPECT_GE(failing_seen, c.at.nth) << "the update ended before the failing change";
        if (records_set < 2) continue;   /* no records kept here: another path */
        /* The next update finds whatever the failure left and makes the text. */
        if (c.edited) lines[8500] = '#';
        EXPECT_EQ(update_config("big.cfg", table, "[S]"), 1);
        EXPECT_EQ(test::read_file("big.cfg"), lines + "[S]\r\nv=" + std::to_string(c.value) + "\r\n");
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
}
#endif

} // namespace

#if defined(_WIN32)
SKIPPED_ON_WINDOWS(UpdateConfig, WorkingDirectoryDeeperThanAPath, "its paths are limited otherwise")
#else
TEST(UpdateConfig, WorkingDirectoryDeeperThanAPath)
{
    test::scratch_dir dir;
    // Entered one step at a time: its absolute path is longer than PATH_MAX.
    const std::string step(200, 'd');
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(::mkdir(step.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(step.c_str()), 0);
    }
    settings s;
    test::write_file("test.cfg", "[TEST2]\r\ntest3=1\r\n");
    errno = 0;
    int r = update_config("test.cfg", s.table, "[TEST2]");
    std::printf("an update there: %d (%s)\n", r, r < 0 ? std::strerror(errno) : "done");
    // Works, or fails with a reason the errno table lists, changing nothing.
    if (r == -1) {
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(test::read_file("test.cfg"), "[TEST2]\r\ntest3=1\r\n");
    } else {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(test::read_file("test.cfg"), "[TEST2]\r\ntest3=-37\r\n");
    }
    EXPECT_FALSE(test::exists("temp.$$$"));
    EXPECT_EQ(input_config("test.cfg", s.table, "[TEST2]"), 1);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
}
#endif
