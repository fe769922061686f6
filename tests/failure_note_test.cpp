// SPDX-License-Identifier: MIT
/* CFGFILE_NOTE_FAILED: each -1 of a read or an update hands the note
   function one note that names the file that failed (the configuration
   file, "temp.$$$" in the working directory, a copy's source or its
   destination), the step and the errno the call returns.  One row per
   failing place; the calls run in a child, where limits, hooks and another
   user stay. */
#include "cfgfile.h"
#include "platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace {

using cfgfile::detail::os_change;
using cfgfile::detail::os_event;
using cfgfile::detail::test_hooks;

std::int32_t port = 0;
const config_entry table[] = {
    {"port", CFG_LONG, &port, 0},
    {nullptr, 0, nullptr, 0},
};

/* The notes of one call, as the note function saw them. */
struct seen {
    int failed = 0;      /* CFGFILE_NOTE_FAILED notes */
    std::string name;    /* the last one's name, "(null)" for NULL */
    std::string message;
    std::string path;
};

void collect(void *context, const cfgfile_note *note)
{
    seen &s = *static_cast<seen *>(context);
    if (note->kind != CFGFILE_NOTE_FAILED) return;
    ++s.failed;
    s.name = note->name ? note->name : "(null)";
    s.message = note->message ? note->message : "";
    s.path = note->path ? note->path : "(null)";
    if (note->line != 0) s.message += " [line not 0]";
}

cfgfile_options options_for(seen &s)
{
    cfgfile_options o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.note = collect;
    o.context = &s;
    return o;
}

int read_app(seen &s, const char *path = "app.cfg")
{
    cfgfile_options o = options_for(s);
    return input_config_with(path, table, "[net]", &o);
}

int update_app(seen &s, const char *path = "app.cfg")
{
    cfgfile_options o = options_for(s);
    return update_config_with(path, table, "[net]", &o);
}

bool config_file()
{
    test::write_file("app.cfg", test::crlf("[net]\nport=1\n"));
    return true;
}

std::string cwd()
{
    char buf[4096];
    return cfgfile::detail::os_current_directory(buf, sizeof buf) == 0 ? buf : "?";
}

/* How a case names the failing file: "@" stands for the working directory. */
std::string expand(const char *text)
{
    std::string s = text;
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, cwd());
    return s;
}

struct failure_case {
    const char *what;
    std::function<bool()> setup;   /* false: cannot be made here (says why), skipped */
    std::function<int(seen &)> call;
    int expected;                  /* the call's errno */
    const char *name;              /* the note's name; "@" the working directory */
    const char *message;           /* the note's message; "@" the working directory */
};

#if !defined(_WIN32)
/* The record an interrupted update leaves, with its text out of reach. */
bool unreachable_text()
{
    config_file();
    const std::string record = "cfgfile-update 1 copy 999 0000000000000000 1 1 /nonexistent/temp.$$$";
    if (::setxattr("app.cfg", "user.cfgfile.update", record.data(), record.size(), 0) == 0) return true;
    std::printf("no user extended attributes here (%s): that row is skipped\n", std::strerror(errno));
    return false;
}

/* Files may not grow beyond limit bytes from here on. */
void limit_size(rlim_t limit)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
}

/* The update's copy begins by cutting the file (the only truncate of an
   update of an existing file): the hook then makes the copy's writes fail,
   or takes the text from under its source, as another program could. */
void fail_copy_writes(const os_event &e, bool done)
{
    if (e.what == os_change::truncate && done) limit_size(4);
}
void empty_copy_source(const os_event &e, bool done)
{
    if (e.what == os_change::truncate && !done) ::truncate("temp.$$$", 0);
}

/* A working directory where the caller may not make files, with the
   configuration file elsewhere and writable: as another user when the test
   runs as root (permission bits do not stop root), else by its mode. */
bool unwritable_here()
{
    /* The other user must reach the configuration file. */
    if (::chmod(cwd().c_str(), 0755) != 0) return false;
    if (::mkdir("conf", 0777) != 0 || ::chmod("conf", 0777) != 0 || ::mkdir("here", 0755) != 0) return false;
    test::write_file("conf/app.cfg", test::crlf("[net]\nport=1\n"));
    return ::chmod("conf/app.cfg", 0666) == 0 && (::geteuid() == 0 || ::chmod("here", 0555) == 0);
}
int update_from_unwritable(seen &s)
{
    std::string conf = cwd() + "/conf/app.cfg";
    if (::chdir("here") != 0) return -2;
    if (::geteuid() == 0 && ::setuid(65534) != 0) return -2;
    return update_app(s, conf.c_str());
}
#endif

const failure_case cases[] = {
    // The configuration file.
    {"input: no such file", nullptr, [](seen &s) { return read_app(s); }, ENOENT, "app.cfg",
     "open failed on the configuration file app.cfg: ENOENT (errno 2)"},
    {"input: a directory", [] { return ::mkdir("app.cfg", 0700) == 0; }, [](seen &s) { return read_app(s); }, EISDIR,
     "app.cfg", "open failed on the configuration file app.cfg: EISDIR (errno 21)"},
    {"update: a directory", [] { return ::mkdir("app.cfg", 0700) == 0; }, [](seen &s) { return update_app(s); }, EISDIR,
     "app.cfg", "open failed on the configuration file app.cfg: EISDIR (errno 21)"},
    {"update: a missing directory", nullptr, [](seen &s) { return update_app(s, "missing/app.cfg"); }, ENOENT,
     "missing/app.cfg", "open failed on the configuration file missing/app.cfg: ENOENT (errno 2)"},
#if !defined(_WIN32)
    {"input: an interrupted update's text out of reach", unreachable_text, [](seen &s) { return read_app(s); }, EBUSY,
     "app.cfg", "record failed on the configuration file app.cfg: EBUSY (errno 16)"},
    {"update: an interrupted update's text out of reach", unreachable_text, [](seen &s) { return update_app(s); }, EBUSY,
     "app.cfg", "record failed on the configuration file app.cfg: EBUSY (errno 16)"},
#endif
    // "temp.$$$", in the working directory, which is not where the file is.
    {"update: temp.$$$ is a directory", [] { return config_file() && ::mkdir("temp.$$$", 0700) == 0; },
     [](seen &s) { return update_app(s); }, EEXIST, "@/temp.$$$",
     "open failed on \"temp.$$$\" in the working directory @: EEXIST (errno 17)"},
#if !defined(_WIN32)
    {"update: temp.$$$ cannot be made in the working directory", unwritable_here, update_from_unwritable, EACCES,
     "@/here/temp.$$$", "open failed on \"temp.$$$\" in the working directory @/here: EACCES (errno 13)"},
#if defined(__linux__)
    {"update: temp.$$$ cannot be made in /proc", config_file,
     [](seen &s) {
         std::string conf = cwd() + "/app.cfg";
         return ::chdir("/proc") == 0 ? update_app(s, conf.c_str()) : -2;
     },
     ENOENT, "/proc/temp.$$$", "open failed on \"temp.$$$\" in the working directory /proc: ENOENT (errno 2)"},
#endif
    {"update: temp.$$$ cannot be written (file size limit)", [] { return config_file() && (limit_size(8), true); },
     [](seen &s) { return update_app(s); }, EFBIG, "@/temp.$$$",
     "write failed on \"temp.$$$\" in the working directory @: EFBIG (errno 27)"},
    // The copy over the file: its source "temp.$$$", its destination the file.
    {"update: the copy's destination cannot be written",
     // A change of length, so that the copy cuts and appends.
     [] { return config_file() && (port = 22, test_hooks.change = fail_copy_writes, true); }, [](seen &s) { return update_app(s); },
     EFBIG, "app.cfg", "copy failed at its destination, the configuration file app.cfg (write): EFBIG (errno 27)"},
    {"update: the copy's source lost its text", [] { return config_file() && (port = 22, test_hooks.change = empty_copy_source, true); },
     [](seen &s) { return update_app(s); }, EIO, "@/temp.$$$",
     "copy failed at its source, \"temp.$$$\" in the working directory @ (read): EIO (errno 5)"},
#endif
    // No file reached.
    {"input: NULL path", nullptr, [](seen &s) { return read_app(s, nullptr); }, EINVAL, "(null)",
     "failed before any file was opened: EINVAL (errno 22)"},
    {"update: a section text no line can begin with", config_file,
     [](seen &s) {
         cfgfile_options o = options_for(s);
         return update_config_with("app.cfg", table, "[a\nb]", &o);
     },
     EINVAL, "(null)", "failed before any file was opened: EINVAL (errno 22)"},
};

struct outcome {
    int result = 0;
    int error = 0;
    int failed = 0;
    char name[512] = {};
    char message[1024] = {};
    char dir[512] = {};   /* the working directory the call saw */
};

void keep(outcome &o, int result, const seen &s)
{
    o.result = result;
    o.error = errno;
    o.failed = s.failed;
    std::snprintf(o.name, sizeof o.name, "%s", s.name.c_str());
    std::snprintf(o.message, sizeof o.message, "%s", s.message.c_str());
}

#if defined(_WIN32)
bool run_in_child(const failure_case &c, outcome &o)
{
    seen s;
    errno = 0;
    keep(o, c.call(s), s);
    return true;
}
#else
/* Runs setup and the call in a child, where a size limit, a hook or
   another user stays; false when the child did not report. */
bool run_in_child(const failure_case &c, outcome &o, bool &skipped)
{
    bool reported = test::value_from_child<outcome>(10, o, [&](outcome &mine) {
        std::snprintf(mine.dir, sizeof mine.dir, "%s", cwd().c_str());
        if (c.setup && !c.setup()) {
            mine.result = -3;   /* skipped */
        } else {
            seen s;
            errno = 0;
            keep(mine, c.call(s), s);
        }
    });
    skipped = reported && o.result == -3;
    return reported;
}
#endif

TEST(FailureNote, EachFailedCallNamesItsFileStepAndErrno)
{
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        outcome o;
#if defined(_WIN32)
        if (c.setup && !c.setup()) {
            std::printf("skipped: %s\n", c.what);
            continue;
        }
        ASSERT_TRUE(run_in_child(c, o));
#else
        bool skipped = false;
        ASSERT_TRUE(run_in_child(c, o, skipped)) << "the call did not return";
        if (skipped) {
            std::printf("skipped: %s\n", c.what);
            continue;
        }
#endif
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.error, c.expected) << std::strerror(o.error);
        EXPECT_EQ(o.failed, 1) << "one note of the failure";
        EXPECT_EQ(std::string(o.name), expand(c.name));
        EXPECT_EQ(std::string(o.message), expand(c.message));
    }
}

/* A call that succeeds gives no such note, and without a note function a
   failure prints nothing. */
TEST(FailureNote, NoneOnSuccessNothingPrintedWithout)
{
    test::scratch_dir dir;
    config_file();
    seen s;
    EXPECT_EQ(update_app(s), 1);
    EXPECT_EQ(read_app(s), 1);
    EXPECT_EQ(s.failed, 0);

    std::string printed = test::capture_stdout([] {
        cfgfile_options o;
        std::memset(&o, 0, sizeof o);
        o.size = sizeof o;
        EXPECT_EQ(input_config_with("missing.cfg", table, "[net]", &o), -1);
        EXPECT_EQ(update_config_with("missing/app.cfg", table, "[net]", &o), -1);
    });
    EXPECT_EQ(printed, "");
}

/* The note comes while the call is still failing: errno after the call is
   the one the note gives, whatever the note function does with errno. */
TEST(FailureNote, ErrnoSurvivesTheNoteFunction)
{
    test::scratch_dir dir;
    cfgfile_options o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.note = [](void *, const cfgfile_note *) { errno = 0; };
    EXPECT_EQ(input_config_with("missing.cfg", table, "[net]", &o), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
