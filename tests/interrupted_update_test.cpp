// SPDX-License-Identifier: MIT
/* Updates stopped in process before each change they make, on every
   system, Windows included: the seam's test hooks count the changes
   (creations, writes, truncations, syncs, records set and removed,
   deletions) and, from the chosen one on, refuse them all unmade
   (os_test_hooks::fail), which leaves the files as a process leaves
   them that ended right there.  No fork and no signal is needed; the
   power failures, which need both, are explored by recovery_test.cpp on
   POSIX.  On every state the next calls must recover:
     - input_config from another working directory reads the complete old or
       the complete new text;
     - an update of another file in the same directory loses nothing of it,
       and a second read still sees that same text;
     - the next update_config of the file, from the other directory, builds
       on exactly that text and leaves no record behind;
     - a later update in the directory leaves no "temp.$$$".
   Only what NTFS and wine share is looked at: a file's bytes and its
   record as the seam reads them, and the names of the directory without
   those wine keeps beside a file for its streams ("name:stream"). */
#include "cfgfile.h"
#include "platform.h"
#include "test_util.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

using namespace cfgfile::detail;
namespace fs = std::filesystem;

namespace {

const char *const config_name = "crash.cfg";
const char *const neighbour_name = "other.cfg";
const std::string neighbour_text = "[N]\r\nn=0\r\n";

struct file_state {
    std::string data;
    bool has_record = false;
    std::string record;
};

/* A file's bytes and record, through the seam. */
file_state state_of(const char *name)
{
    file_state s;
    os_handle h = os_open(name, open_read);
    if (h == os_handle::none) return s;
    char buf[8192];
    std::ptrdiff_t n;
    while ((n = os_read(h, buf, sizeof buf)) > 0) s.data.append(buf, static_cast<std::size_t>(n));
    std::size_t len = 0;
    s.has_record = os_get_record(h, buf, sizeof buf, len) == record_status::found;
    if (s.has_record) s.record.assign(buf, len);
    os_close(h);
    return s;
}

/* Empties the current directory, the files wine keeps for streams too. */
void clear_directory()
{
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(fs::current_path()))
        fs::remove_all(e.path(), ec);
}

/* ---- the stop ------------------------------------------------------------ */

int stop_before = 0;
int changes = 0;

/* From the stop on, every change fails unmade; reads, locks and closes
   still go on, as the handles of an ended process are closed. */
int stop_at(const os_event &)
{
    return ++changes >= stop_before ? EIO : 0;
}

/* ---- the update and its texts --------------------------------------------- */

struct stop_case {
    const char *what;
    const char *old_text;   /* nullptr: no file */
    const char *section;
};

/* A text as it reads, and what the next update makes of it. */
struct outcome {
    std::string read, next;
};

/* What each text the file may hold reads as, and what the next update
   makes of each: the old text, the new one, and, for a file the update
   made, the empty file that a system without unnamed files shows between
   making it by name and marking it "new". */
struct expectations {
    outcome old_text, new_text, empty;
};

outcome outcome_of(const char *text, const stop_case &c, bool update_first)
{
    clear_directory();
    if (text) test::write_file(config_name, test::crlf(text));
    if (update_first) {
        EXPECT_GE(test::first_update(config_name, c.section), 0);
    }
    outcome o;
    o.read = test::read_signature(config_name, c.section);
    EXPECT_GE(test::next_update(config_name, c.section), 0);
    o.next = test::read_file(config_name);
    clear_directory();
    return o;
}

expectations expect_for(const stop_case &c)
{
    expectations e;
    e.old_text = outcome_of(c.old_text, c, false);
    e.new_text = outcome_of(c.old_text, c, true);
    e.empty = outcome_of(c.old_text ? nullptr : "", c, false);
    return e;
}

/* The directory before the update. */
void set_up(const stop_case &c)
{
    clear_directory();
    if (c.old_text) test::write_file(config_name, test::crlf(c.old_text));
    test::write_file(neighbour_name, neighbour_text);
}

/* Runs the update stopped before its n-th change; true when it ran to its
   end instead. */
bool run_until(const stop_case &c, int n)
{
    stop_before = n;
    changes = 0;
    test_hooks.fail = stop_at;
    int r = test::first_update(config_name, c.section);
    bool stopped = changes >= stop_before;
    test_hooks = os_test_hooks{};
    if (!stopped) {
        EXPECT_GE(r, 0) << "the update failed unstopped";
    }
    return !stopped;
}

/* The next calls on one stopped state (see the top of the file). */
void expect_recovery(const stop_case &c, const expectations &e, const fs::path &side)
{
    const fs::path here = fs::current_path();
    const std::string full = (here / config_name).u8string();
    fs::current_path(side);
    const std::string seen = test::read_signature(full, c.section);
    fs::current_path(here);
    const outcome *from = seen == e.old_text.read ? &e.old_text
                        : seen == e.new_text.read ? &e.new_text
                        : !c.old_text && seen == e.empty.read ? &e.empty
                                                              : nullptr;
    ASSERT_TRUE(from) << "read " << seen;

    EXPECT_EQ(test::neighbour_update(neighbour_name), 1) << "the update of another file";
    EXPECT_EQ(test::read_signature(config_name, c.section), seen) << "after the update of another file";

    fs::current_path(side);
    int r = test::next_update(full, c.section);
    fs::current_path(here);
    EXPECT_GE(r, 1);
    file_state after = state_of(config_name);
    EXPECT_EQ(after.data, from->next) << "the next update";
    EXPECT_FALSE(after.has_record) << after.record;
    EXPECT_EQ(test::read_file(neighbour_name), "[N]\r\nn=5\r\n");

    EXPECT_EQ(test::neighbour_update(neighbour_name), 1);
    EXPECT_FALSE(test::exists("temp.$$$"));
}

TEST(InterruptedUpdate, EveryStopIsRecovered)
{
    std::string long_file = "# top\n[S]\nkey10=1\nkey20=old\n";
    while (long_file.size() < 6000) long_file += "# a comment line to make the text longer than a record holds\n";
    test::scratch_dir side_dir;
    const fs::path side = fs::u8path(side_dir.path());
    test::scratch_dir dir;

    const stop_case cases[] = {
        {"a found section rewritten", "# top\n[S]\nkey10=1\nkept=2\nkey20=old\n[T]\nkey10=4\n", "[S]"},
        {"a section appended", "# top\n[S]\nkey10=1\n", "[NEW]"},
        {"a file made anew", nullptr, "[NEW]"},
        // Too long for the record to hold: "temp.$$$" is what it names, by
        // its absolute path.
        {"a long file rewritten", long_file.c_str(), "[S]"},
    };
    int states = 0;
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.what);
        const expectations e = expect_for(c);
        bool completed = false;
        for (int n = 1; !completed && n < 100; ++n) {
            SCOPED_TRACE("stopped before change " + std::to_string(n));
            set_up(c);
            completed = run_until(c, n);
            expect_recovery(c, e, side);
            ++states;
            if (testing::Test::HasFailure()) break;
        }
        EXPECT_TRUE(completed);
    }
    std::printf("[   info   ] %d stopped updates recovered\n", states);
}

} // namespace
