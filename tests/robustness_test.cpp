// SPDX-License-Identifier: MIT
/* update_config and input_config beyond a single undisturbed call: an update
   killed at any moment leaves the configuration file with its complete old
   or new text, or "temp.$$$" with the complete new text; and processes or
   threads that update and read files in one directory, all through the one
   "temp.$$$", lose no update and never read a partial file. */
#if defined(_WIN32)
#include "test_util.h"

SKIPPED_ON_WINDOWS(Robustness, KilledAtRandomMomentsKeepsACompleteText, "its processes are forked and killed with SIGKILL, and its faults come through dlsym interposition")
SKIPPED_ON_WINDOWS(Robustness, KilledAtEachStepKeepsACompleteText, "its processes are forked and killed with SIGKILL, and its faults come through dlsym interposition")
SKIPPED_ON_WINDOWS(Robustness, NamesMadeAreSyncedBeforeTheyAreNeeded, "its processes are forked and killed with SIGKILL, and its faults come through dlsym interposition")
SKIPPED_ON_WINDOWS(Robustness, ProcessesShareOneDirectory, "its processes are forked and killed with SIGKILL, and its faults come through dlsym interposition")
SKIPPED_ON_WINDOWS(Robustness, ThreadsShareOneProcess, "its processes are forked and killed with SIGKILL, and its faults come through dlsym interposition")
SKIPPED_ON_WINDOWS(Robustness, ProcessesInDifferentDirectoriesShareOneFile, "its processes are forked and killed with SIGKILL, and its faults come through dlsym interposition")
#else
#include "cfgfile.h"
#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

/* A child armed with crash_at = n kills itself at its n-th crash point: just
   before and just after each lock, truncation, sync and deletion, the calls
   between which the files on disk change state. */
int crash_at = 0;
int crash_points = 0;

void crash_point()
{
    if (crash_at > 0 && ++crash_points == crash_at) ::raise(SIGKILL);
}

/* With tracing on, the truncations, syncs and deletions of this process in
   the order they were made. */
enum class step { truncate_file, sync_file, sync_directory, delete_temp };
struct traced {
    step what;
    ino_t inode;
};
bool tracing = false;
std::vector<traced> trace;

void trace_fd(step file_step, int fd)
{
    struct stat st;
    if (!tracing || ::fstat(fd, &st) != 0) return;
    trace.push_back({S_ISDIR(st.st_mode) ? step::sync_directory : file_step, st.st_ino});
}

template <class Fn> Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int flock(int fd, int operation) noexcept
{
    static auto real = next_definition<int (*)(int, int)>("flock");
    crash_point();
    int r = real(fd, operation);
    crash_point();
    return r;
}

extern "C" int ftruncate(int fd, off_t length) noexcept
{
    static auto real = next_definition<int (*)(int, off_t)>("ftruncate");
    trace_fd(step::truncate_file, fd);
    crash_point();
    int r = real(fd, length);
    crash_point();
    return r;
}

extern "C" int fsync(int fd)
{
    static auto real = next_definition<int (*)(int)>("fsync");
    trace_fd(step::sync_file, fd);
    crash_point();
    int r = real(fd);
    crash_point();
    return r;
}

extern "C" int unlink(const char *path) noexcept
{
    static auto real = next_definition<int (*)(const char *)>("unlink");
    if (tracing && std::strcmp(path, "temp.$$$") == 0) trace.push_back({step::delete_temp, 0});
    crash_point();
    int r = real(path);
    crash_point();
    return r;
}

/* The updater removes names through the directory it holds. */
extern "C" int unlinkat(int dir, const char *path, int flags) noexcept
{
    static auto real = next_definition<int (*)(int, const char *, int)>("unlinkat");
    if (tracing && std::strcmp(path, "temp.$$$") == 0) trace.push_back({step::delete_temp, 0});
    crash_point();
    int r = real(dir, path, flags);
    crash_point();
    return r;
}

namespace {

const std::string temp_name = "temp.$$$";

/* Whole-file read in one piece; the files here run to megabytes. */
std::string slurp(const std::string &name)
{
    std::string out;
    std::FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) return out;
    char block[1 << 16];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
    std::fclose(f);
    return out;
}

/* The names in the current directory, "." and ".." left out. */
std::vector<std::string> names_here()
{
    std::vector<std::string> names;
    DIR *d = ::opendir(".");
    if (!d) return names;
    while (const dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void sleep_for_ns(long ns)
{
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* ---- an update killed part-way ------------------------------------------ */

/* A few rows of different kinds; the values differ from those in the
   files, so that the new text differs from the old. */
struct crash_rows {
    int32_t number = -123456;
    char text[80] = "a new text, with blanks";
    uint32_t mask = 0xdeadbeef;
    double ratio = 2.5e-7;
    config_entry table[5] = {
        {"key10", CFG_LONG, &number, 0},
        {"key20", CFG_STRING, text, sizeof text},
        {"key30", CFG_HEX_LONG, &mask, 0},
        {"key40", CFG_DOUBLE, &ratio, 0},
        {nullptr, 0, nullptr, 0},
    };
};

const std::string crash_rows_text = "key10=-123456\nkey20=a new text, with blanks\nkey30=deadbeef\nkey40=2.5e-007\n";

/* About 5 MB in 800 sections of 100 lines, so that an update takes a while.
   With rewritten, section [S400] holds the new values of crash_rows. */
std::string big_text(bool rewritten)
{
    std::string text = "# a large configuration\n";
    char line[128];
    for (int s = 0; s < 800; ++s) {
        std::snprintf(line, sizeof line, "[S%03d]\n", s);
        text += line;
        for (int k = 0; k < 100; ++k) {
            if (rewritten && s == 400 && k % 10 == 0 && k >= 10 && k <= 40) {
                std::size_t at = crash_rows_text.find("key" + std::to_string(k));
                text += crash_rows_text.substr(at, crash_rows_text.find('\n', at) + 1 - at);
                continue;
            }
            std::snprintf(line, sizeof line, "key%02d=the old value of key %02d in section %03d, padded out\n", k, k, s);
            text += line;
        }
    }
    return test::crlf(text);
}

struct crash_case {
    const char *what;
    bool has_old;      /* false: the update makes the file */
    std::string old_text, new_text;
    const char *section;
    int count;
};

const char *const config_name = "crash.cfg";
const char *const bystander_name = "bystander.cfg";
const std::string bystander_text = "[S400]\r\nkey10=1\r\n";

/* Puts the old state back: the old text, no "temp.$$$", the bystander. */
void reset(const crash_case &c)
{
    ::unlink(temp_name.c_str());
    ::unlink(config_name);
    if (c.has_old) test::write_file(config_name, c.old_text);
    test::write_file(bystander_name, bystander_text);
}

/* Starts an update in a child that kills itself at the given crash point
   (0: at none); returns the child's pid. */
pid_t start_update(const crash_case &c, int crash_at_point)
{
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        crash_at = crash_at_point;
        crash_points = 0;
        crash_rows rows;
        int r = update_config(config_name, rows.table, c.section);
        ::_exit(r == c.count ? 0 : 1);
    }
    return pid;
}

enum class outcome { old_text, new_text, in_temp, in_record, broken };

std::ostream &operator<<(std::ostream &os, outcome o)
{
    const char *names[] = {"the old text", "the new text", "the new text in temp.$$$", "the new text in the record",
                           "no complete text"};
    return os << names[static_cast<int>(o)];
}

/* The update record on name, or "" when it has none.  The attribute's name
   and forms are those of the record's file format. */
std::string record_of(const std::string &name)
{
    char buf[8192];
    ssize_t n = ::getxattr(name.c_str(), "user.cfgfile.update", buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

/* The invariant after a crash: the file holds its old text (or is absent,
   or marked as new and empty, when it had none) or its new text, or else it
   carries a record that holds the new text or sends the next call to
   "temp.$$$", which holds it; nothing else in the directory has changed. */
outcome check_after_crash(const crash_case &c)
{
    std::vector<std::string> names = names_here();
    bool has_temp = std::find(names.begin(), names.end(), temp_name) != names.end();
    std::vector<std::string> expected = {bystander_name};
    if (test::exists(config_name)) expected.push_back(config_name);
    if (has_temp) expected.push_back(temp_name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << "an unexpected file appeared";
    EXPECT_EQ(slurp(bystander_name), bystander_text);

    bool has_file = test::exists(config_name);
    if (c.has_old) {
        EXPECT_TRUE(has_file) << "the file is gone";
    }
    std::string now = slurp(config_name);
    std::string record = has_file ? record_of(config_name) : "";
    const std::string holding = "cfgfile-update 1 hold ";
    if (starts_with(record, "cfgfile-update 1 copy ")) {
        if (has_temp && slurp(temp_name) == c.new_text) return outcome::in_temp;
        if (now == c.new_text) return outcome::new_text;
    } else if (starts_with(record, holding.c_str())) {
        if (record.substr(record.find('\n') + 1) == c.new_text) return outcome::in_record;
    } else if (starts_with(record, "cfgfile-update 1 tail ") || starts_with(record, "cfgfile-update 1 patch ")) {
        // The record holds what the copy writes; the other bytes are the
        // file's own: "tail <length> <sum> <old> <start>:..." holds the
        // new text from start on, "patch <length> <sum> <old> <from>:<sum>
        // <to>:<sum>" the old and then the new bytes of [from, to).
        const std::size_t line = record.find('\n');
        const std::string held = record.substr(line + 1);
        std::vector<unsigned long long> fields;
        for (std::size_t at = record.find(' ', 17) + 1; at < line;) {
            fields.push_back(std::strtoull(record.c_str() + at, nullptr, 10));
            at = record.find_first_of(" \n", at);
            if (at == std::string::npos || at >= line) break;
            ++at;
        }
        std::string composed;
        if (record[17] == 't' && fields.size() >= 4 && fields[3] <= now.size()) {
            composed = now.substr(0, fields[3]) + held;
        } else if (record[17] == 'p' && fields.size() >= 5 && fields[4] <= now.size()) {
            composed = now;
            const std::size_t n = fields[4] - fields[3];
            composed.replace(fields[3], n, held.substr(n));
        }
        if (composed == c.new_text) return outcome::in_record;
        if (now == c.new_text) return outcome::new_text;
    } else {
        if (has_file && now == c.new_text) return outcome::new_text;
        if (!has_file ? !c.has_old
                      : c.has_old ? now == c.old_text : now.empty() && record == "cfgfile-update 1 new")
            return outcome::old_text;
    }
    ADD_FAILURE() << "the file holds " << now.size() << " bytes that are neither text, its record is \"" << record
                  << "\", and temp.$$$ " << (has_temp ? "is not the new text" : "is gone");
    return outcome::broken;
}

/* A directory beside the test's own, to read from elsewhere. */
struct other_dir {
    std::string path;
    other_dir()
    {
        char tmpl[] = "/tmp/cfgfile_other.XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        path = tmpl;
    }
    ~other_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string cwd()
{
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

/* What input_config makes of a file: its result and the values read, from
   the current directory. */
std::string read_signature(const std::string &path, const char *section)
{
    crash_rows rows;
    rows.number = 0;
    rows.text[0] = '\0';
    rows.mask = 0;
    rows.ratio = 0;
    int n = input_config(path.c_str(), rows.table, section);
    return std::to_string(n) + " " + std::to_string(rows.number) + " [" + rows.text + "] " +
           std::to_string(rows.mask) + " " + std::to_string(rows.ratio);
}

/* The reads of the old and the new text of a case. */
struct signatures {
    std::string old_read, new_read;
};

signatures signatures_of(const crash_case &c, const other_dir &side)
{
    signatures sig;
    const std::string old_file = side.path + "/old.cfg", new_file = side.path + "/new.cfg";
    ::unlink(old_file.c_str());
    if (c.has_old) test::write_file(old_file, c.old_text);
    test::write_file(new_file, c.new_text);
    sig.old_read = read_signature(old_file, c.section);
    sig.new_read = read_signature(new_file, c.section);
    return sig;
}

pid_t start_update(const crash_case &c, int crash_at_point);
bool reap(pid_t pid, bool may_be_killed);

/* The next calls after a crash: a read from another working directory sees
   the complete text that the outcome names, and the next update of the
   same rows (whose text is the new one whichever it starts from) leaves
   exactly the new text, without "temp.$$$" or a record. */
void expect_next_calls_recover(const crash_case &c, outcome o, const signatures &sig, const other_dir &side)
{
    const std::string here = cwd();
    ASSERT_EQ(::chdir(side.path.c_str()), 0);
    std::string seen = read_signature(here + "/" + config_name, c.section);
    ASSERT_EQ(::chdir(here.c_str()), 0);
    EXPECT_EQ(seen, o == outcome::old_text ? sig.old_read : sig.new_read) << "the next read";
    EXPECT_TRUE(reap(start_update(c, 0), false)) << "the next update failed";
    EXPECT_EQ(slurp(config_name), c.new_text);
    EXPECT_FALSE(test::exists(temp_name));
    EXPECT_EQ(record_of(config_name), "");
}

/* Waits for the child; false when it ended other than by its own result
   (or a kill) or returned a wrong count. */
bool reap(pid_t pid, bool may_be_killed)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    if (WIFSIGNALED(status)) return may_be_killed && WTERMSIG(status) == SIGKILL;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<crash_case> big_cases()
{
    const std::string old = big_text(false);
    return {
        {"a section in the middle rewritten", true, old, big_text(true), "[S400]", 4},
        {"a section appended at the end", true, old, old + test::crlf("[NEW]\n" + crash_rows_text), "[NEW]", 4},
    };
}

TEST(Robustness, KilledAtRandomMomentsKeepsACompleteText)
{
    test::scratch_dir dir;
    other_dir side;
    const std::vector<crash_case> cases = big_cases();
    const int rounds_per_case = 40;
    const auto budget = std::chrono::seconds(10);   /* per case */
    std::mt19937_64 random(20240611);
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.what);
        const signatures sig = signatures_of(c, side);
        // Undisturbed updates, to check them and to learn how long one takes
        // (the median: a sync now and then takes far longer).
        long took_ns[3];
        for (long &ns : took_ns) {
            reset(c);
            auto t0 = steady::now();
            ASSERT_TRUE(reap(start_update(c, 0), false));
            ns = std::chrono::nanoseconds(steady::now() - t0).count();
            ASSERT_EQ(check_after_crash(c), outcome::new_text);
            ASSERT_FALSE(test::exists(temp_name));
        }
        std::sort(std::begin(took_ns), std::end(took_ns));
        const long update_ns = took_ns[1];
        // Each round kills at a random moment of its own slice of the whole
        // update and a little beyond, so that no stretch of it goes untried.
        const long slice_ns = (update_ns + update_ns / 4) / rounds_per_case;
        std::uniform_int_distribution<long> within(0, slice_ns);
        int seen[5] = {};
        const auto until = steady::now() + budget;
        for (int round = 0; round < rounds_per_case && steady::now() < until; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            reset(c);
            long ns = round * slice_ns + within(random);
            pid_t pid = start_update(c, 0);
            sleep_for_ns(ns);
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(reap(pid, true)) << "the update failed";
            outcome o = check_after_crash(c);
            ++seen[static_cast<int>(o)];
            if (o != outcome::broken) expect_next_calls_recover(c, o, sig, side);
            if (testing::Test::HasFailure()) break;
        }
        std::printf("[   info   ] %s: an update takes %.1f ms; after the kills %d old, %d new, %d in temp.$$$\n",
                    c.what, update_ns / 1e6, seen[0], seen[1], seen[2]);
    }
}

TEST(Robustness, KilledAtEachStepKeepsACompleteText)
{
    test::scratch_dir dir;
    other_dir side;
    const std::string old = test::crlf("# top\n[S400]\nkey10=1\nother=2\nkey40=3\n[NEXT]\nkey10=4\n");
    const crash_case cases[] = {
        {"a found section rewritten", true, old,
         test::crlf("# top\n[S400]\nkey10=-123456\nother=2\nkey40=2.5e-007\n[NEXT]\nkey10=4\n"), "[S400]", 2},
        {"a section appended", true, old, old + test::crlf("[NEW]\n" + crash_rows_text), "[NEW]", 4},
        {"a file made anew", false, "", test::crlf("[NEW]\n" + crash_rows_text), "[NEW]", 4},
    };
    const int most_points = 200;
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.what);
        const signatures sig = signatures_of(c, side);
        bool completed = false;
        int seen[5] = {};
        for (int point = 1; point <= most_points && !completed; ++point) {
            SCOPED_TRACE("crash point " + std::to_string(point));
            reset(c);
            pid_t pid = start_update(c, point);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // A child that outlives its crash point has passed them all.
            completed = !WIFSIGNALED(status);
            outcome o = check_after_crash(c);
            ++seen[static_cast<int>(o)];
            if (completed) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wrong result";
                EXPECT_EQ(o, outcome::new_text);
                EXPECT_FALSE(test::exists(temp_name));
            }
            if (o != outcome::broken) expect_next_calls_recover(c, o, sig, side);
            if (testing::Test::HasFailure()) break;
        }
        EXPECT_TRUE(completed) << "more than " << most_points << " crash points";
        // The copy empties the file before it writes it, so some kill found
        // the new text only in the temporary file or, for a short text, in
        // the record.
        EXPECT_GT(seen[static_cast<int>(outcome::in_temp)] + seen[static_cast<int>(outcome::in_record)], 0);
    }
}

/* inode of path, or 0. */
ino_t inode_of(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

/* The first traced step of this kind on this inode (0: any), or -1. */
long find_step(step what, ino_t inode, std::size_t from = 0)
{
    for (std::size_t i = from; i < trace.size(); ++i)
        if (trace[i].what == what && (inode == 0 || trace[i].inode == inode)) return static_cast<long>(i);
    return -1;
}

/* After a power failure a synced file may come back without its name unless
   the directory was synced too.  So "temp.$$$", made by every update, is to
   be synced into the directory before the copy empties the file when it
   holds the only complete text (a text too long for the record), and a file
   made anew before "temp.$$$" is deleted.  A short text is in the record on
   the file, which is synced before the copy empties the file. */
TEST(Robustness, NamesMadeAreSyncedBeforeTheyAreNeeded)
{
    test::scratch_dir dir;
    const ino_t here = inode_of(".");
    const std::string padding = test::crlf("# " + std::string(70, '-') + "\n");
    std::string long_old = test::crlf("[S400]\nkey10=1\n");
    while (long_old.size() < 5000) long_old += padding;
    const crash_case cases[] = {
        {"a found section rewritten", true, test::crlf("[S400]\nkey10=1\n"), "", "[S400]", 1},
        {"a long file rewritten", true, long_old, "", "[S400]", 1},
        {"a file made anew", false, "", "", "[NEW]", 4},
    };
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.what);
        reset(c);
        const ino_t old_file = inode_of(config_name);
        crash_rows rows;
        trace.clear();
        tracing = true;
        int result = update_config(config_name, rows.table, c.section);
        tracing = false;
        ASSERT_EQ(result, c.count);
        const ino_t file = inode_of(config_name);

        long emptied = find_step(step::truncate_file, file);
        long deleted = find_step(step::delete_temp, 0);
        ASSERT_GE(emptied, 0) << "the copy no longer empties the file with ftruncate";
        ASSERT_GT(deleted, emptied);
        if (c.old_text.size() > 4096) {
            long temp_named = find_step(step::sync_directory, here);
            EXPECT_GE(temp_named, 0) << "the directory is never synced";
            EXPECT_LT(temp_named, emptied) << "temp.$$$ may lack its name when it is the only complete text";
        } else {
            long recorded = find_step(step::sync_file, file);
            EXPECT_GE(recorded, 0) << "the file is never synced";
            EXPECT_LT(recorded, emptied) << "the record may be lost when it holds the only complete text";
        }
        if (!old_file) {
            long file_named = find_step(step::sync_directory, here, static_cast<std::size_t>(emptied));
            EXPECT_TRUE(file_named >= 0 && file_named < deleted) << "the new file may lack its name when temp.$$$ is gone";
        }
    }
}

/* ---- many writers and readers in one directory -------------------------- */

constexpr int writer_count = 8;
constexpr int reader_count = 3;
constexpr int updates_per_writer = 200;
constexpr long most_reads = 2000000;
constexpr long reader_pause_ns = 50000;
/* A safety net for a hung or very slow machine, far above a normal run. */
constexpr auto run_limit = std::chrono::seconds(45);

const char *const shared_name = "shared.cfg";

std::string section_of(int id) { return "[P" + std::to_string(id) + "]"; }
std::string own_name(int id) { return "own" + std::to_string(id) + ".cfg"; }
std::string text_of(int id, int pass)
{
    return "writer " + std::to_string(id) + " pass " + std::to_string(pass);
}

/* The three settings of one writer; pass 0 is the starting file. */
struct writer_rows {
    int32_t counter = 0;
    int16_t owner = 0;
    char text[64] = "";
    config_entry table[4] = {
        {"counter", CFG_LONG, &counter, 0},
        {"owner", CFG_SHORT, &owner, 0},
        {"text", CFG_STRING, text, sizeof text},
        {nullptr, 0, nullptr, 0},
    };
    writer_rows() = default;
    writer_rows(const writer_rows &) = delete;

    void set(int id, int pass)
    {
        counter = pass;
        owner = static_cast<int16_t>(id);
        std::snprintf(text, sizeof text, "%s", text_of(id, pass).c_str());
    }
};
constexpr int rows_per_section = 3;

/* Each writer's section, with a comment and an unknown line that stay. */
std::string shared_section(int id, int pass)
{
    return section_of(id) + "\n# written by writer " + std::to_string(id) + "\ncounter=" + std::to_string(pass) +
           "\nowner=" + std::to_string(id) + "\nnote=kept\ntext=" + text_of(id, pass) + "\n";
}

/* The shared file after the writers reached passes[i]; a section that no
   writer touches comes first. */
std::string shared_text(const int (&passes)[writer_count])
{
    std::string text = "# one section per writer\n[common]\ncounter=-1\n";
    for (int i = 0; i < writer_count; ++i) text += shared_section(i, passes[i]);
    return test::crlf(text);
}

/* A writer's own file, made by its first update. */
std::string own_text(int id, int pass)
{
    return test::crlf(section_of(id) + "\ncounter=" + std::to_string(pass) + "\nowner=" + std::to_string(id) +
                      "\ntext=" + text_of(id, pass) + "\n");
}

/* Plain records: they live in memory shared with child processes. */
struct writer_result {
    int passes;         /* updates of both files completed */
    int bad_results;    /* update_config calls that did not return 3 */
    int first_bad_pass;
};

struct reader_result {
    long calls;
    long failed;        /* -1: the file could not be opened */
    long fewer;         /* fewer assignments than the section holds */
    long inconsistent;  /* values of different updates, or an older update than seen before */
    char first_problem[160];
};

/* Updates its section of the shared file and its own file, pass by pass. */
void run_writer(int id, writer_result &out, steady::time_point deadline)
{
    writer_rows rows;
    const std::string section = section_of(id), own = own_name(id);
    for (int pass = 1; pass <= updates_per_writer && steady::now() < deadline; ++pass) {
        rows.set(id, pass);
        int in_shared = update_config(shared_name, rows.table, section.c_str());
        int in_own = update_config(own.c_str(), rows.table, section.c_str());
        if (in_shared != rows_per_section || in_own != rows_per_section) {
            if (out.bad_results++ == 0) out.first_bad_pass = pass;
        }
        out.passes = pass;
    }
}

/* Reads the writers' sections in turn until told to stop.  Every read must
   give a whole section written by one update, no older than the one this
   reader saw last. */
void run_reader(int id, reader_result &out, const std::atomic<int> &stop, steady::time_point deadline,
                const char *path = shared_name)
{
    int latest[writer_count] = {};
    char section[16];
    for (long call = 0; call < most_reads && !stop.load() && steady::now() < deadline; ++call) {
        int w = static_cast<int>((id + call) % writer_count);
        std::snprintf(section, sizeof section, "[P%d]", w);
        writer_rows rows;
        rows.counter = -100;
        rows.owner = -1;
        int n = input_config(path, rows.table, section);
        ++out.calls;
        const char *problem = nullptr;
        if (n == -1) {
            ++out.failed;
            problem = "the file could not be opened";
        } else if (n < rows_per_section) {
            ++out.fewer;
            problem = "fewer assignments than the section holds";
        } else if (rows.owner != w || rows.counter < latest[w] || rows.counter > updates_per_writer ||
                   text_of(w, rows.counter) != rows.text) {
            ++out.inconsistent;
            problem = "values of a partial or older text";
        } else {
            latest[w] = rows.counter;
        }
        if (problem && !out.first_problem[0])
            std::snprintf(out.first_problem, sizeof out.first_problem, "%s: %s gave %d, counter=%d owner=%d text=\"%s\"",
                          problem, section, n, int(rows.counter), int(rows.owner), rows.text);
        /* Leaves the writers the processor on a machine with few cores. */
        sleep_for_ns(reader_pause_ns);
    }
}

struct run_state {
    std::atomic<int> stop{0};
    writer_result writers[writer_count] = {};
    reader_result readers[reader_count] = {};
};

/* The starting shared file: every section at pass 0, no own files. */
void prepare_shared()
{
    const int zero[writer_count] = {};
    test::write_file(shared_name, shared_text(zero));
}

/* Afterwards every file holds exactly the text of its writers' last
   updates, no "temp.$$$" is left, and no reader saw a partial file. */
void expect_final_state(const run_state &st)
{
    int passes[writer_count];
    std::vector<std::string> expected_names = {shared_name};
    for (int i = 0; i < writer_count; ++i) {
        const writer_result &w = st.writers[i];
        SCOPED_TRACE("writer " + std::to_string(i));
        passes[i] = w.passes;
        EXPECT_EQ(w.bad_results, 0) << "first at pass " << w.first_bad_pass;
        if (w.passes < updates_per_writer)
            std::printf("[   info   ] writer %d stopped by the time limit after %d passes\n", i, w.passes);
        if (w.passes > 0) {
            expected_names.push_back(own_name(i));
            EXPECT_EQ(slurp(own_name(i)), own_text(i, w.passes));
        }
    }
    EXPECT_EQ(slurp(shared_name), shared_text(passes));
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(names_here(), expected_names) << "temp.$$$ or another file left behind";

    long reads = 0;
    for (int i = 0; i < reader_count; ++i) {
        const reader_result &r = st.readers[i];
        SCOPED_TRACE("reader " + std::to_string(i));
        reads += r.calls;
        EXPECT_GT(r.calls, 0);
        EXPECT_EQ(r.failed + r.fewer + r.inconsistent, 0) << r.first_problem;
    }
    std::printf("[   info   ] %ld reads during the updates\n", reads);
}

/* Time past the run limit for a child to notice it and end. */
constexpr auto grace = std::chrono::seconds(15);

/* Waits for the children to end by themselves, each with status 0; one
   still running at the limit (hung on a lock, say) is killed. */
void wait_for_children(const std::vector<pid_t> &pids, steady::time_point limit)
{
    for (pid_t pid : pids) {
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && steady::now() < limit)
            sleep_for_ns(2000000);
        if (got == 0) {
            ADD_FAILURE() << "child " << pid << " still running at the time limit";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            continue;
        }
        EXPECT_EQ(got, pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child died, status " << status;
    }
}

TEST(Robustness, ProcessesShareOneDirectory)
{
    test::scratch_dir dir;
    prepare_shared();
    void *mem = ::mmap(nullptr, sizeof(run_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    run_state *st = new (mem) run_state;
    const auto deadline = steady::now() + run_limit;

    std::fflush(stdout);
    std::vector<pid_t> readers, writers;
    for (int i = 0; i < reader_count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            run_reader(i, st->readers[i], st->stop, deadline);
            ::_exit(0);
        }
        readers.push_back(pid);
    }
    for (int i = 0; i < writer_count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            run_writer(i, st->writers[i], deadline);
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    wait_for_children(writers, deadline + grace);
    st->stop = 1;
    wait_for_children(readers, deadline + grace);

    expect_final_state(*st);
    st->~run_state();
    ::munmap(mem, sizeof(run_state));
}

TEST(Robustness, ThreadsShareOneProcess)
{
    test::scratch_dir dir;
    prepare_shared();
    run_state st;
    const auto deadline = steady::now() + run_limit;

    std::vector<std::thread> readers, writers;
    for (int i = 0; i < reader_count; ++i)
        readers.emplace_back([&st, i, deadline] { run_reader(i, st.readers[i], st.stop, deadline); });
    for (int i = 0; i < writer_count; ++i)
        writers.emplace_back([&st, i, deadline] { run_writer(i, st.writers[i], deadline); });
    for (std::thread &t : writers) t.join();
    st.stop = 1;
    for (std::thread &t : readers) t.join();

    expect_final_state(st);
}

/* ---- one file from several working directories --------------------------- */

constexpr int directory_writers = 4;

/* Four writers, each in a working directory of its own and each naming the
   shared file differently (absolutely, relatively through "..", through a
   symbolic link and through a hard link), update their sections while
   readers read it from yet other directories: every update must survive. */
TEST(Robustness, ProcessesInDifferentDirectoriesShareOneFile)
{
    test::scratch_dir dir;
    prepare_shared();
    other_dir homes[directory_writers];
    const std::string shared = dir.path() + "/" + shared_name;
    const std::string base = dir.path().substr(dir.path().rfind('/') + 1);
    const std::string names[directory_writers] = {shared, "../" + base + "/" + shared_name, "link.cfg", "hard.cfg"};
    ASSERT_EQ(::symlink(shared.c_str(), (homes[2].path + "/link.cfg").c_str()), 0);
    ASSERT_EQ(::link(shared.c_str(), (homes[3].path + "/hard.cfg").c_str()), 0);

    void *mem = ::mmap(nullptr, sizeof(run_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    run_state *st = new (mem) run_state;
    const auto deadline = steady::now() + run_limit;
    std::fflush(stdout);
    std::vector<pid_t> readers, writers;
    for (int i = 0; i < reader_count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(homes[i].path.c_str()) != 0) ::_exit(1);
            run_reader(i, st->readers[i], st->stop, deadline, shared.c_str());
            ::_exit(0);
        }
        readers.push_back(pid);
    }
    for (int i = 0; i < directory_writers; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(homes[i].path.c_str()) != 0) ::_exit(1);
            writer_rows rows;
            const std::string section = section_of(i);
            writer_result &out = st->writers[i];
            for (int pass = 1; pass <= updates_per_writer && steady::now() < deadline; ++pass) {
                rows.set(i, pass);
                if (update_config(names[i].c_str(), rows.table, section.c_str()) != rows_per_section &&
                    out.bad_results++ == 0)
                    out.first_bad_pass = pass;
                out.passes = pass;
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    wait_for_children(writers, deadline + grace);
    st->stop = 1;
    wait_for_children(readers, deadline + grace);

    int passes[writer_count] = {};
    for (int i = 0; i < directory_writers; ++i) {
        SCOPED_TRACE("writer " + std::to_string(i) + " through " + names[i]);
        passes[i] = st->writers[i].passes;
        EXPECT_EQ(st->writers[i].bad_results, 0) << "first at pass " << st->writers[i].first_bad_pass;
        EXPECT_FALSE(test::exists(homes[i].path + "/" + temp_name));
    }
    EXPECT_EQ(slurp(shared_name), shared_text(passes)) << "an update was lost";
    EXPECT_EQ(slurp(homes[3].path + "/hard.cfg"), shared_text(passes)) << "the hard link is another file now";
    for (int i = 0; i < reader_count; ++i) {
        const reader_result &r = st->readers[i];
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_GT(r.calls, 0);
        EXPECT_EQ(r.failed + r.fewer + r.inconsistent, 0) << r.first_problem;
    }
    st->~run_state();
    ::munmap(mem, sizeof(run_state));
}

/* A file that does not exist yet is no exception: first updates of it from
   four working directories at once, each writing its own section, all
   survive, round after round. */
TEST(Robustness, FirstUpdatesFromDifferentDirectories)
{
    test::scratch_dir dir;
    other_dir homes[directory_writers];
    const std::string shared = dir.path() + "/" + shared_name;
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ::unlink(shared_name);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::fflush(stdout);
        std::vector<pid_t> writers;
        for (int i = 0; i < directory_writers; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char c;
                /* Each waits until all have started, so that they race. */
                if (::chdir(homes[i].path.c_str()) != 0 || ::read(go[0], &c, 1) != 0) ::_exit(1);
                writer_rows rows;
                rows.set(i, round + 1);
                ::_exit(update_config(shared.c_str(), rows.table, section_of(i).c_str()) == rows_per_section ? 0 : 1);
            }
            writers.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        wait_for_children(writers, steady::now() + run_limit);
        for (int i = 0; i < directory_writers; ++i) {
            writer_rows rows;
            EXPECT_EQ(input_config(shared_name, rows.table, section_of(i).c_str()), rows_per_section)
                << "the section of writer " << i << " was lost";
            EXPECT_EQ(rows.counter, round + 1);
            EXPECT_FALSE(test::exists(homes[i].path + "/" + temp_name));
        }
        if (testing::Test::HasFailure()) break;
    }
}

} // namespace

#endif
