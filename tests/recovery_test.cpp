// SPDX-License-Identifier: MIT
/* A crash-state explorer for update_config.  One update runs in a child
   while the platform seam reports each change it makes (creations, writes,
   truncations, syncs, records set and removed, deletions).  For every prefix
   of that sequence the child is stopped right there by SIGKILL, which is the
   state kill -9 leaves; from the same prefix the power failures are built
   too: a file's data since its last sync lost or cut short, its record as
   last synced or as set, the directory's names as last synced or as they
   are.  On every state the next calls must recover:
     - input_config from another working directory reads the complete old or
       the complete new text;
     - an update of another file in the same directory loses nothing of it,
       and a second read still sees that same text;
     - the next update_config of the file, from the other directory, builds
       on exactly that text and leaves no record behind;
     - a later update in the directory leaves no "temp.$$$". */
#if defined(_WIN32)
#include "test_util.h"

SKIPPED_ON_WINDOWS(Recovery, EveryCrashStateIsRecovered, "it forks and kills the updates and reads records as extended attributes; interrupted_update_test stops updates in process there")
#else
#include "cfgfile.h"
#include "record.h"
#include "checksum.h"
#include "platform.h"
#include "test_util.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <sys/xattr.h>

using namespace cfgfile::detail;

namespace {

/* The attribute the seam keeps the record in: a fact of the file format. */
const char *const record_attribute = "user.cfgfile.update";
const char *const config_name = "crash.cfg";
const char *const neighbour_name = "other.cfg";
const std::string neighbour_text = "[N]\r\nn=0\r\n";

struct file_state {
    std::string data;
    bool has_record = false;
    std::string record;
    bool operator<(const file_state &o) const
    {
        return std::tie(data, has_record, record) < std::tie(o.data, o.has_record, o.record);
    }
};

/* What a power failure keeps: each inode as it was last synced, and the
   names as the directory was last synced. */
struct durable_model {
    std::map<ino_t, file_state> files;
    std::map<std::string, ino_t> names;
    /* The shortest length each file was cut to since its last sync: the
       bytes in front of it were neither cut nor newly allocated since. */
    std::map<ino_t, std::size_t> shortest;
};

std::string read_all_fd(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

file_state state_of_fd(int fd)
{
    file_state s;
    s.data = read_all_fd(fd);
    char buf[8192];
    ssize_t n = ::fgetxattr(fd, record_attribute, buf, sizeof buf);
    s.has_record = n >= 0;
    if (n >= 0) s.record.assign(buf, static_cast<std::size_t>(n));
    return s;
}

file_state state_of(const std::string &name)
{
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return {};
    file_state s = state_of_fd(fd);
    ::close(fd);
    return s;
}

/* The names of the current directory and their inodes. */
std::map<std::string, ino_t> listing()
{
    std::map<std::string, ino_t> names;
    DIR *d = ::opendir(".");
    while (const dirent *e = d ? ::readdir(d) : nullptr) {
        std::string n = e->d_name;
        struct stat st;
        if (n != "." && n != ".." && ::lstat(n.c_str(), &st) == 0) names[n] = st.st_ino;
    }
    if (d) ::closedir(d);
    return names;
}

void put_state(const std::string &name, const file_state &s)
{
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, s.data.data(), s.data.size()), static_cast<ssize_t>(s.data.size()));
    if (s.has_record) {
        ASSERT_EQ(::fsetxattr(fd, record_attribute, s.record.data(), s.record.size(), 0), 0);
    } else {
        ::fremovexattr(fd, record_attribute);
    }
    ::close(fd);
}

/* ---- the child: one update, stopped before its n-th change --------------- */

durable_model model;
int stop_before = 0;
int changes = 0;
std::string model_dir;

void save_model()
{
    std::string list;
    for (const auto &[name, ino] : model.names) list += std::to_string(ino) + " " + name + "\n";
    test::write_file(model_dir + "/names", list);
    for (const auto &[ino, s] : model.files) {
        test::write_file(model_dir + "/" + std::to_string(ino) + ".data", s.data);
        if (s.has_record) test::write_file(model_dir + "/" + std::to_string(ino) + ".record", s.record);
    }
    for (const auto &[ino, size] : model.shortest)
        test::write_file(model_dir + "/" + std::to_string(ino) + ".shortest", std::to_string(size));
}

durable_model load_model(const std::map<ino_t, bool> &inodes)
{
    durable_model m;
    std::string list = test::read_file(model_dir + "/names");
    for (std::size_t at = 0; at < list.size();) {
        std::size_t blank = list.find(' ', at), end = list.find('\n', at);
        m.names[list.substr(blank + 1, end - blank - 1)] = std::stoul(list.substr(at, blank - at));
        at = end + 1;
    }
    for (const auto &[ino, unused] : inodes) {
        (void)unused;
        const std::string base = model_dir + "/" + std::to_string(ino);
        if (!test::exists(base + ".data")) continue;
        file_state s;
        s.data = test::read_file(base + ".data");
        s.has_record = test::exists(base + ".record");
        if (s.has_record) s.record = test::read_file(base + ".record");
        m.files[ino] = s;
    }
    for (const auto &[ino, unused] : inodes) {
        (void)unused;
        const std::string name = model_dir + "/" + std::to_string(ino) + ".shortest";
        if (test::exists(name)) m.shortest[ino] = std::stoul(test::read_file(name));
    }
    return m;
}

void on_change(const os_event &e, bool done)
{
    if (!done) {
        if (++changes == stop_before) {
            save_model();
            ::raise(SIGKILL);
        }
        return;
    }
    if (e.what != os_change::sync && e.what != os_change::truncate) return;
    int fd = static_cast<int>(static_cast<std::intptr_t>(e.handle));
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if (e.what == os_change::truncate) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        auto at = model.shortest.find(st.st_ino);
        if (at == model.shortest.end() || size < at->second) model.shortest[st.st_ino] = size;
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        model.names = listing();
    } else {
        model.files[st.st_ino] = state_of_fd(fd);
        model.shortest.erase(st.st_ino);
    }
}

/* ---- the update and its texts --------------------------------------------- */

struct explore_case {
    const char *what;
    const char *old_text;   /* nullptr: no file */
    const char *section;
    const char *record = nullptr;   /* the form of record the update sets on the file, when checked */
};

/* What each text reads as, and what the next update makes of each. */
struct expectations {
    std::string old_read, new_read;
    std::string next_from_old, next_from_new;
};

std::string cwd()
{
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

expectations expect_for(const explore_case &c, const std::string &side)
{
    expectations e;
    const std::string here = cwd();
    EXPECT_EQ(::chdir(side.c_str()), 0);
    ::unlink(config_name);
    if (c.old_text) test::write_file(config_name, test::crlf(c.old_text));
    e.old_read = test::read_signature(config_name, c.section);
    EXPECT_GE(test::next_update(config_name, c.section), 0);
    e.next_from_old = test::read_file(config_name);
    ::unlink(config_name);
    if (c.old_text) test::write_file(config_name, test::crlf(c.old_text));
    EXPECT_GE(test::first_update(config_name, c.section), 0);
    e.new_read = test::read_signature(config_name, c.section);
    EXPECT_GE(test::next_update(config_name, c.section), 0);
    e.next_from_new = test::read_file(config_name);
    ::unlink(config_name);
    EXPECT_EQ(::chdir(here.c_str()), 0);
    return e;
}

/* The directory before the update: every file written and synced. */
void set_up(const explore_case &c)
{
    for (const auto &[name, ino] : listing()) {
        (void)ino;
        ::unlink(name.c_str());
    }
    if (c.old_text) test::write_file(config_name, test::crlf(c.old_text));
    test::write_file(neighbour_name, neighbour_text);

    model = durable_model{};
    model.names = listing();
    for (const auto &[name, ino] : model.names) model.files[ino] = state_of(name);
}

/* Runs the update in a child stopped before its n-th change; true when it
   ran to its end instead. */
bool run_until(const explore_case &c, int n)
{
    std::system(("rm -rf '" + model_dir + "' && mkdir '" + model_dir + "'").c_str());
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        stop_before = n;
        changes = 0;
        test_hooks.change = on_change;
        int r = test::first_update(config_name, c.section);
        test_hooks.change = nullptr;
        save_model();
        ::_exit(r >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        return false;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update failed";
    return true;
}

/* blocks_*: a write in place that reached the disk in some of its blocks
   only (see keep_some_blocks). */
enum class data_loss { none, lost, torn, zeroed, blocks_new_first, blocks_old_first };

struct power_failure {
    data_loss data;
    bool durable_record;   /* the record as last synced, not as set */
    bool durable_names;    /* the names as the directory was last synced */
};

/* The names whose entry changed since the directory was last synced: each
   of them may persist or not, in any combination, until the directory is
   synced. */
std::vector<std::string> changed_names()
{
    std::map<std::string, ino_t> now = listing();
    std::map<ino_t, bool> none;
    durable_model m = load_model(none);
    std::set<std::string> names;
    for (const auto &[name, ino] : now)
        if (!m.names.count(name) || m.names.at(name) != ino) names.insert(name);
    for (const auto &[name, ino] : m.names)
        if (!now.count(name) || now.at(name) != ino) names.insert(name);
    return {names.begin(), names.end()};
}

/* Blocks written since the last sync that differ from it read as zeros:
   their data never reached the disk, while the file's length did.  Only
   blocks that reach past shortest, the length the file was cut to since
   (see durable_model), were newly allocated; one written over in place
   keeps its old or its new bytes, as file systems do. */
std::string zero_unsynced_blocks(const std::string &current, const std::string &synced, std::size_t shortest)
{
    std::string out = current;
    for (std::size_t at = 0; at < out.size(); at += 4096) {
        std::size_t n = std::min<std::size_t>(4096, out.size() - at);
        if (at + n <= shortest) continue;
        if (at + n > synced.size() || synced.compare(at, n, out, at, n) != 0) out.replace(at, n, n, '\0');
    }
    return out;
}

/* Blocks written over in place since the last sync, inside shortest, each
   keep their old or their new bytes: here the changed blocks alternate,
   the first one new or old.  Blocks past shortest are left as written. */
std::string keep_some_blocks(const std::string &current, const std::string &synced, std::size_t shortest,
                             bool keep_new)
{
    std::string out = current;
    for (std::size_t at = 0; at < shortest; at += 4096) {
        std::size_t n = std::min<std::size_t>(4096, shortest - at);
        if (synced.compare(at, n, out, at, n) == 0) continue;
        if (!keep_new) out.replace(at, n, synced, at, n);
        keep_new = !keep_new;
    }
    return out;
}

/* Turns the state the kill left into the one this power failure leaves;
   with durable_names, reverted is the set of changed names (changed_names)
   whose entries are lost, the others persist. */
void fail_power(const power_failure &p, const std::set<std::string> *reverted = nullptr)
{
    std::map<std::string, ino_t> now = listing();
    std::map<ino_t, bool> inodes;
    for (const auto &[name, ino] : now) inodes[ino] = true;
    durable_model m = load_model(inodes);
    // A name made since the last directory sync is gone; one removed since
    // is back, with what its file last synced (a new inode here, which
    // makes it no easier for the library).
    std::set<std::string> fresh;
    if (p.durable_names) {
        auto lost = [&](const std::string &name) { return !reverted || reverted->count(name); };
        for (const auto &[name, ino] : now)
            if ((!m.names.count(name) || m.names.at(name) != ino) && lost(name)) ::unlink(name.c_str());
        std::map<ino_t, bool> old_inodes;
        for (const auto &[name, ino] : m.names) old_inodes[ino] = true;
        durable_model back = load_model(old_inodes);
        for (const auto &[name, ino] : m.names) {
            if (now.count(name) && now.at(name) == ino) continue;
            if (!lost(name)) continue;
            put_state(name, back.files.count(ino) ? back.files.at(ino) : file_state{});
            fresh.insert(name);
        }
    }
    for (const auto &[name, ino] : listing()) {
        if (fresh.count(name)) continue;
        file_state current = state_of(name);
        file_state synced = m.files.count(ino) ? m.files.at(ino) : file_state{};
        file_state after = current;
        // Data is cut short no further than the file was cut since its
        // last sync: what lies in front of that was on the disk already.
        std::size_t shortest = synced.data.size();
        if (m.shortest.count(ino)) shortest = std::min(shortest, m.shortest.at(ino));
        shortest = std::min(shortest, current.data.size());
        if (current.data != synced.data) {
            if (p.data == data_loss::lost) after.data = synced.data;
            if (p.data == data_loss::torn)
                after.data = current.data.substr(0, std::max(current.data.size() / 2, shortest));
            if (p.data == data_loss::zeroed) after.data = zero_unsynced_blocks(current.data, synced.data, shortest);
            if (p.data == data_loss::blocks_new_first || p.data == data_loss::blocks_old_first)
                after.data = keep_some_blocks(current.data, synced.data, shortest,
                                              p.data == data_loss::blocks_new_first);
        }
        if (p.durable_record) {
            after.has_record = synced.has_record;
            after.record = synced.record;
        }
        if (after.data != current.data || after.has_record != current.has_record || after.record != current.record)
            put_state(name, after);
    }
}

/* The whole directory, to tell states apart. */
std::map<std::string, file_state> snapshot()
{
    std::map<std::string, file_state> s;
    for (const auto &[name, ino] : listing()) {
        (void)ino;
        s[name] = state_of(name);
    }
    return s;
}

/* The next calls on one crash state (see the top of the file). */
void expect_recovery(const explore_case &c, const expectations &e, const std::string &side)
{
    const std::string here = cwd();
    const std::string full = here + "/" + config_name;
    ASSERT_EQ(::chdir(side.c_str()), 0);
    std::string seen = test::read_signature(full, c.section);
    ASSERT_EQ(::chdir(here.c_str()), 0);
    bool saw_new = seen == e.new_read && seen != e.old_read;
    EXPECT_TRUE(seen == e.old_read || seen == e.new_read) << "read " << seen;

    EXPECT_EQ(test::neighbour_update(neighbour_name), 1) << "the update of another file";
    EXPECT_EQ(test::read_signature(config_name, c.section), seen) << "after the update of another file";

    ASSERT_EQ(::chdir(side.c_str()), 0);
    int r = test::next_update(full, c.section);
    ASSERT_EQ(::chdir(here.c_str()), 0);
    EXPECT_GE(r, 1);
    file_state after = state_of(config_name);
    EXPECT_EQ(after.data, saw_new ? e.next_from_new : e.next_from_old) << "the next update";
    EXPECT_FALSE(after.has_record) << after.record;

    EXPECT_EQ(test::neighbour_update(neighbour_name), 1);
    EXPECT_FALSE(test::exists("temp.$$$"));
}

/* The explorer's cases and the directories it works in. */
struct explorer {
    std::string long_file = "# top\n[S]\nkey10=1\nkey20=old\n";
    std::string changed_at_end, changed_in_middle, changed_across_block;
    std::string side, model_tmp;
    std::vector<explore_case> cases;

    explorer()
    {
        const char *const comment = "# a comment line to make the text longer than a record holds\n";
        while (long_file.size() < 6000) long_file += comment;
        while (changed_at_end.size() < 9000) changed_at_end += comment;
        changed_at_end += "[S]\nkey10=1\nkey20=old\n";
        // The values the crashing update writes, as wide as these.
        changed_in_middle = "# top\n";
        while (changed_in_middle.size() < 9000) changed_in_middle += comment;
        changed_in_middle += "[S]\nkey10=1234567\nkey20=the old text\n[T]\n";
        while (changed_in_middle.size() < 18000) changed_in_middle += comment;
        // The value of key10 starts 10 bytes in front of the second block's
        // end (in the file, whose lines end in CR LF), so the change written
        // in place spans two blocks.
        const std::size_t section_at = 2 * 4096 - 20;
        changed_across_block = "# top\n";
        while (test::crlf(changed_across_block).size() + std::strlen(comment) + 1 + 3 <= section_at)
            changed_across_block += comment;
        changed_across_block +=
            "#" + std::string(section_at - test::crlf(changed_across_block).size() - 3, ' ') + "\n";
        changed_across_block += "[S]\nkey10=1234567\nkey20=the old text\n[T]\n";
        while (changed_across_block.size() < 12000) changed_across_block += comment;
        char side_tmpl[] = "/tmp/cfgfile_side.XXXXXX", model_tmpl[] = "/tmp/cfgfile_model.XXXXXX";
        if (!::mkdtemp(side_tmpl) || !::mkdtemp(model_tmpl)) std::abort();
        side = side_tmpl;
        model_dir = model_tmp = model_tmpl;
        cases = {
            {"a found section rewritten", "# top\n[S]\nkey10=1\nkept=2\nkey20=old\n[T]\nkey10=4\n", "[S]"},
            {"a section appended", "# top\n[S]\nkey10=1\n", "[NEW]"},
            {"a file made anew", nullptr, "[NEW]"},
            // Too long for the record to hold: "temp.$$$" is what it names.
            {"a long file rewritten", long_file.c_str(), "[S]", "copy"},
            // The record holds the new text from the block of the change on;
            // the copy keeps the blocks in front of it.
            {"a long file changed near its end", changed_at_end.c_str(), "[S]", "tail"},
            // The record holds the old and new bytes of a change of the
            // same length, which the copy writes in place.
            {"a long file changed in the middle, same length", changed_in_middle.c_str(), "[S]", "patch"},
            {"a long file changed across a block boundary, same length", changed_across_block.c_str(), "[S]",
             "patch"},
            {"a short file changed at the same length", "# top\n[S]\nkey10=1234567\nkey20=the old text\n", "[S]",
             "patch"},
        };
    }
    ~explorer() { std::system(("rm -rf '" + side + "' '" + model_tmp + "'").c_str()); }
};

/* The recovering update, from the other directory, stopped before its n-th
   change; true when it ran to its end.  It writes the crashing update's own
   values, so that every text it can leave reads as the old or the new one. */
bool recover_until(const std::string &side, const char *section, int n)
{
    const std::string full = cwd() + "/" + config_name;
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(side.c_str()) != 0) ::_exit(2);
        stop_before = n;
        changes = 0;
        test_hooks.change = on_change;
        int r = test::first_update(full.c_str(), section);
        ::_exit(r >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return !WIFSIGNALED(status);
}

TEST(Recovery, EveryCrashStateIsRecovered)
{
    test::scratch_dir dir;
    explorer x;
    const std::string &side = x.side;
    const power_failure failures[] = {
        {data_loss::lost, true, true},    {data_loss::lost, true, false},   {data_loss::lost, false, true},
        {data_loss::lost, false, false},  {data_loss::torn, true, true},    {data_loss::torn, true, false},
        {data_loss::torn, false, true},   {data_loss::torn, false, false},  {data_loss::none, true, true},
        {data_loss::none, true, false},   {data_loss::none, false, true},   {data_loss::zeroed, true, true},
        {data_loss::zeroed, true, false}, {data_loss::zeroed, false, true}, {data_loss::zeroed, false, false},
        {data_loss::blocks_new_first, true, false}, {data_loss::blocks_new_first, false, false},
        {data_loss::blocks_old_first, true, false}, {data_loss::blocks_old_first, false, false},
    };
    long states = 0, recovering = 0;
    for (const explore_case &c : x.cases) {
        SCOPED_TRACE(c.what);
        const expectations e = expect_for(c, side);
        bool completed = false;
        std::set<std::string> forms;   /* of the records the kills found on the file */
        for (int n = 1; !completed && n < 100; ++n) {
            SCOPED_TRACE("stopped before change " + std::to_string(n));
            set_up(c);
            completed = run_until(c, n);
            const std::string record = state_of(config_name).record;
            if (record.size() > 17) forms.insert(record.substr(17, record.find_first_of(" \n", 17) - 17));
            const std::vector<std::string> changed = changed_names();
            std::set<std::map<std::string, file_state>> seen = {snapshot()};
            {
                SCOPED_TRACE("kill -9");
                expect_recovery(c, e, side);
                ++states;
            }
            for (const power_failure &p : failures) {
                // With the names as synced, each changed entry may persist
                // or not, in every combination.
                const unsigned subsets = p.durable_names ? 1u << changed.size() : 1u;
                for (unsigned mask = 0; mask < subsets; ++mask) {
                    std::set<std::string> reverted;
                    for (std::size_t i = 0; i < changed.size(); ++i)
                        if (mask & (1u << i)) reverted.insert(changed[i]);
                    SCOPED_TRACE("power failure, data " +
                                 std::string(p.data == data_loss::lost     ? "lost"
                                             : p.data == data_loss::torn   ? "cut short"
                                             : p.data == data_loss::zeroed ? "zeros in unsynced blocks"
                                             : p.data == data_loss::blocks_new_first ? "changed blocks new, old, ..."
                                             : p.data == data_loss::blocks_old_first ? "changed blocks old, new, ..."
                                                                           : "kept") +
                                 (p.durable_record ? ", record as synced" : ", record as set") +
                                 (p.durable_names ? ", " + std::to_string(reverted.size()) + " of " +
                                                        std::to_string(changed.size()) + " changed names lost"
                                                  : ", names as made"));
                    set_up(c);
                    run_until(c, n);
                    fail_power(p, p.durable_names ? &reverted : nullptr);
                    if (!seen.insert(snapshot()).second) continue;
                    expect_recovery(c, e, side);
                    ++states;
                }
            }
            // The recovering call killed at each of its own changes: the
            // state it leaves is recovered as well.
            bool recovered = false;
            for (int m = 1; !recovered && m < 100 && !testing::Test::HasFailure(); ++m) {
                SCOPED_TRACE("kill -9, then the recovering update killed before its change " + std::to_string(m));
                set_up(c);
                run_until(c, n);
                recovered = recover_until(side, c.section, m);
                expect_recovery(c, e, side);
                ++recovering;
            }
            if (testing::Test::HasFailure()) break;
        }
        EXPECT_TRUE(completed);
        if (c.record) {
            EXPECT_TRUE(forms.count(c.record)) << "no \"" << c.record << "\" record was set";
        }
    }
    std::printf("[   info   ] %ld distinct crash states explored, %ld crashes of the recovering call\n", states,
                recovering);
}

/* ---- a person after the crash ---------------------------------------------- */

const std::string by_hand = "# written by hand\r\n[S]\r\nkey10=42\r\nkey20=by hand\r\n[NEW]\r\nkey10=43\r\n";

void write_fd(int fd, const std::string &text)
{
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

/* echo key10=44 >> crash.cfg */
void append_line() { write_fd(::open(config_name, O_WRONLY | O_APPEND | O_CREAT, 0644), "key10=44\r\n"); }

/* An editor that writes in place (vim's default, Python's open('r+')). */
void rewrite_in_place()
{
    int fd = ::open(config_name, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, by_hand.data(), by_hand.size()), static_cast<ssize_t>(by_hand.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(by_hand.size())), 0);
    ::close(fd);
}

/* sed -i: a new file renamed over the old name. */
void replace_by_rename()
{
    test::write_file("crash.cfg.sed", by_hand);
    ASSERT_EQ(::rename("crash.cfg.sed", config_name), 0);
}

/* cp backup crash.cfg: the same inode emptied and written. */
void copy_over() { write_fd(::open(config_name, O_WRONLY | O_TRUNC | O_CREAT, 0644), by_hand); }

/* A password written into the file, also where it is marked "new". */
void write_password() { write_fd(::open(config_name, O_WRONLY | O_TRUNC | O_CREAT, 0644), "[NEW]\r\nkey20=password\r\n"); }

/* One byte overwritten in place, the length kept: at the start, in front
   of any change the copy writes, or at the end, behind it. */
void overwrite_byte(bool at_end)
{
    int fd = ::open(config_name, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    const off_t at = at_end && st.st_size > 0 ? st.st_size - 1 : 0;
    ASSERT_EQ(::pwrite(fd, "X", 1, at), 1);
    ::close(fd);
}
void overwrite_first_byte() { overwrite_byte(false); }
void overwrite_last_byte() { overwrite_byte(true); }

void remove_file() { ::unlink(config_name); }

/* temp.$$$ deleted and made again by someone. */
void replace_temp()
{
    if (!test::exists("temp.$$$")) return;
    test::write_file("temp.mine", "mine\r\n");
    ASSERT_EQ(::rename("temp.mine", "temp.$$$"), 0);
}

enum class after_person { text_stands, file_gone, temp_replaced };

struct person_case {
    const char *what;
    void (*act)();
    after_person outcome;
};

const person_case persons[] = {
    {"appended to", append_line, after_person::text_stands},
    {"rewritten in place by an editor", rewrite_in_place, after_person::text_stands},
    {"replaced by a new inode (sed -i)", replace_by_rename, after_person::text_stands},
    {"copied over (cp)", copy_over, after_person::text_stands},
    {"written into, marked new or not", write_password, after_person::text_stands},
    // The bytes a record of only the changed ones takes from the file.
    {"its first byte overwritten", overwrite_first_byte, after_person::text_stands},
    {"its last byte overwritten", overwrite_last_byte, after_person::text_stands},
    {"removed", remove_file, after_person::file_gone},
    {"temp.$$$ replaced", replace_temp, after_person::temp_replaced},
};

/* What the calls make of text where nothing else is: its read, and the
   next update's result. */
std::pair<std::string, std::string> calls_on(const std::string &text, bool exists, const char *section,
                                             const std::string &elsewhere)
{
    const std::string here = cwd();
    EXPECT_EQ(::chdir(elsewhere.c_str()), 0);
    ::unlink(config_name);
    if (exists) test::write_file(config_name, text);
    std::string read = test::read_signature(config_name, section);
    test::next_update(config_name, section);
    std::string next = test::read_file(config_name);
    ::unlink(config_name);
    EXPECT_EQ(::chdir(here.c_str()), 0);
    return {read, next};
}

TEST(Recovery, WhatAPersonWritesAfterACrashStands)
{
    test::scratch_dir dir;
    explorer x;
    char tmpl[] = "/tmp/cfgfile_fresh.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string fresh = tmpl;
    const std::string full = cwd() + "/" + config_name;
    long states = 0;
    for (const explore_case &c : x.cases) {
        SCOPED_TRACE(c.what);
        const expectations e = expect_for(c, x.side);
        for (const person_case &p : persons) {
            SCOPED_TRACE(std::string("the file ") + p.what);
            bool completed = false;
            for (int n = 1; !completed && n < 100; ++n) {
                SCOPED_TRACE("after a crash before change " + std::to_string(n));
                set_up(c);
                completed = run_until(c, n);
                p.act();
                if (testing::Test::HasFatalFailure()) return;
                const bool exists = test::exists(config_name);
                const std::string text = exists ? test::read_file(config_name) : "";
                ++states;

                ASSERT_EQ(::chdir(x.side.c_str()), 0);
                errno = 0;
                std::string seen = test::read_signature(full, c.section);
                const int read_errno = errno;
                ASSERT_EQ(::chdir(dir.path().c_str()), 0);
                if (p.outcome == after_person::temp_replaced) {
                    // The file keeps a complete text, or, cut while its new
                    // text was only in temp.$$$, waits for a person alone.
                    bool busy = seen.rfind("-1 ", 0) == 0 && read_errno == EBUSY;
                    EXPECT_TRUE(seen == e.old_read || seen == e.new_read || busy) << "read " << seen;
                    EXPECT_EQ(test::neighbour_update(neighbour_name), 1) << "the update of another file";
                    EXPECT_FALSE(test::exists("temp.$$$"));
                    continue;
                }
                const auto expected = calls_on(text, exists, c.section, fresh);
                EXPECT_EQ(seen, expected.first) << "the read";
                EXPECT_EQ(test::read_file(config_name), text) << "the read changed the file";
                EXPECT_EQ(test::neighbour_update(neighbour_name), 1) << "the update of another file";
                EXPECT_EQ(exists, test::exists(config_name));
                if (exists) {
                    EXPECT_EQ(test::read_file(config_name), text) << "after the update of another file";
                }
                ASSERT_EQ(::chdir(x.side.c_str()), 0);
                int r = test::next_update(full, c.section);
                ASSERT_EQ(::chdir(dir.path().c_str()), 0);
                EXPECT_GE(r, 1);
                file_state after = state_of(config_name);
                EXPECT_EQ(after.data, expected.second) << "the next update";
                EXPECT_FALSE(after.has_record) << after.record;
                EXPECT_EQ(test::neighbour_update(neighbour_name), 1);
                EXPECT_FALSE(test::exists("temp.$$$"));
                if (testing::Test::HasFailure()) break;
            }
            if (testing::Test::HasFailure()) break;
        }
    }
    std::printf("[   info   ] %ld states after a person's change\n", states);
    std::system(("rm -rf '" + fresh + "'").c_str());
}

/* ---- a change written in place, stopped part way ---------------------------- */

ino_t stopped_inode = 0;
bool stopped_recorded = false;

/* The copy back stops: the file's first write or cut after its record was
   set fails. */
int stop_copy(const os_event &e)
{
    struct stat st;
    if (e.handle == os_handle::none || ::fstat(static_cast<int>(static_cast<std::intptr_t>(e.handle)), &st) != 0 ||
        st.st_ino != stopped_inode)
        return 0;
    if (e.what == os_change::set_record) stopped_recorded = true;
    if (stopped_recorded && (e.what == os_change::write || e.what == os_change::truncate)) return EIO;
    return 0;
}

/* "[S]" with its value at offset value_at, behind comment lines; CR LF,
   as the update writes its lines. */
std::string text_with(std::size_t value_at, const std::string &value)
{
    const std::size_t pad = value_at - 10;
    std::string filler = pad % 3 == 1 ? "##\r\n" : pad % 3 == 2 ? "###\r\n" : "";
    while (filler.size() < pad) filler += "#\r\n";
    return filler + "[S]\r\nport=" + value + "\r\n";
}

/* Under a patch record the file is finished only where each sector holds
   the new bytes of the change up to some point and the old ones from
   there: what a write in place that a crash or a power failure stopped
   leaves.  Any other mix of the two texts is a person's edit and stands. */
TEST(Recovery, AChangeInPlaceIsFinishedOnlyFromACopysState)
{
    struct Case {
        const char *what;
        std::size_t value_at;
        std::string old_value, new_value;
        std::size_t new_from, new_to;   /* the new bytes in the file, from the value's start */
        bool finished;
    } cases[] = {
        {"8080 to 9090, 8090 by hand", 10, "8080", "9090", 2, 3, false},
        {"8080 to 9090, cut after two bytes", 10, "8080", "9090", 0, 2, true},
        {"across a block, the first written", 4096 - 40, std::string(100, 'a'), std::string(100, 'b'), 0, 40, true},
        {"across a block, the second written", 4096 - 40, std::string(100, 'a'), std::string(100, 'b'), 40, 100,
         true},
        {"across a sector, the second written", 1024 - 40, std::string(100, 'a'), std::string(100, 'b'), 40, 100,
         true},
        {"new bytes inside one sector only", 1100, std::string(100, 'a'), std::string(100, 'b'), 10, 20, false},
    };
    char value[256];
    config_entry table[] = {{"port", CFG_STRING, value, sizeof value}, {nullptr, 0, nullptr, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        const std::string old_text = text_with(c.value_at, c.old_value), new_text = text_with(c.value_at, c.new_value);
        std::string crashed = old_text;
        crashed.replace(c.value_at + c.new_from, c.new_to - c.new_from, new_text, c.value_at + c.new_from,
                        c.new_to - c.new_from);
        test::write_file(config_name, old_text);
        struct stat st;
        ASSERT_EQ(::stat(config_name, &st), 0);
        stopped_inode = st.st_ino;
        stopped_recorded = false;
        std::snprintf(value, sizeof value, "%s", c.new_value.c_str());
        test_hooks.fail = stop_copy;
        EXPECT_EQ(update_config(config_name, table, "[S]"), -1);
        test_hooks.fail = nullptr;
        const file_state stopped = state_of(config_name);
        ASSERT_EQ(stopped.data, old_text);
        ASSERT_EQ(stopped.record.rfind("cfgfile-update 1 patch ", 0), 0u) << stopped.record;
        // What the crash or the person left.
        int fd = ::open(config_name, O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, crashed.data(), crashed.size(), 0), static_cast<ssize_t>(crashed.size()));
        ::close(fd);

        const std::string stands = crashed.substr(c.value_at, c.old_value.size());
        value[0] = 0;
        EXPECT_EQ(input_config(config_name, table, "[S]"), 1);
        EXPECT_EQ(std::string(value), c.finished ? c.new_value : stands);
        std::snprintf(value, sizeof value, "%s", "7000");
        EXPECT_EQ(update_config(config_name, table, "[S]"), 1);
        const file_state after = state_of(config_name);
        EXPECT_EQ(after.data, text_with(c.value_at, "7000"));
        EXPECT_FALSE(after.has_record) << after.record;
    }
}

} // namespace

#endif
