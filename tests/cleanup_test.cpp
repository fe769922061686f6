// SPDX-License-Identifier: MIT
/* Failures that leave work to be undone or finished, made to happen at an
   exact step through the platform seam's hooks rather than by a race: a
   failed update's and copy_file's clean-up while a directory of the path is
   replaced by a symbolic link, and a full disk during the copy back, with
   and without records on the working directory's file system. */
#if defined(_WIN32)
#include "test_util.h"

SKIPPED_ON_WINDOWS(CleanUp, RemovesOnlyTheFileItMadeThroughTheDirectoryItHeld,
                   "it swaps a directory for a symbolic link, which needs a privilege there")
SKIPPED_ON_WINDOWS(FullDisk, LosesNothing,
                   "it tells files by inode and reads records as extended attributes; interrupted_update_test "
                   "stops updates in process there")
SKIPPED_ON_WINDOWS(FullDisk, ACutFileWhoseTextIsGoneWaitsForAPerson,
                   "it tells files by inode and reads records as extended attributes")
SKIPPED_ON_WINDOWS(PersonAfterACrash, AShortenedFileStandsWhereTheCopyKeepsItsStart,
                   "it tells files by inode and reads records as extended attributes")
SKIPPED_ON_WINDOWS(EarlierRecords, AreFinished, "it plants its records as extended attributes")
#else
#include "cfgfile.h"
#include "record.h"
#include "checksum.h"
#include "platform.h"
#include "test_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace cfgfile::detail;

namespace {

int32_t number = 7;
char text[40] = "written";
config_entry table[] = {
    {"number", CFG_LONG, &number, 0},
    {"text", CFG_STRING, text, sizeof text},
    {nullptr, 0, nullptr, 0},
};

ino_t inode_of_handle(os_handle h)
{
    struct stat st;
    return ::fstat(static_cast<int>(static_cast<std::intptr_t>(h)), &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const char *path)
{
    struct stat st;
    return ::lstat(path, &st) == 0 ? st.st_ino : 0;
}

/* ---- a directory of the path swapped for a link before the removal ------ */

/* The hooks' plan: the first write fails with ENOSPC (so that the call
   undoes what it made), and right before the call removes that name,
   "a/sub" becomes a link to "victim", which holds a file of that name. */
const char *removed_name = nullptr;
bool swapped = false;

int fail_first_write(const os_event &e)
{
    return e.what == os_change::write || e.what == os_change::reserve ? ENOSPC : 0;
}

void swap_before_removal(const os_event &e, bool done)
{
    if (done || e.what != os_change::unlink || swapped || std::string(e.path) != removed_name) return;
    swapped = true;
    if (::rename("a/sub", "a/sub.moved") != 0 || ::symlink("../victim", "a/sub") != 0) std::abort();
}

struct steer_case {
    const char *what;
    const char *name;   /* the name the call makes in a/sub */
    bool (*call)();
};

const steer_case steer_cases[] = {
    {"update_config of a missing file, failing on a full disk", "app.cfg",
     [] { return update_config("a/sub/app.cfg", table, "[S]") == -1 && errno == ENOSPC; }},
    {"copy_file onto a missing destination, failing on a full disk", "app.cfg",
     [] { return copy_file("a/sub/app.cfg", "source.cfg") == -1 && errno == ENOSPC; }},
};

TEST(CleanUp, RemovesOnlyTheFileItMadeThroughTheDirectoryItHeld)
{
    for (const steer_case &c : steer_cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        ASSERT_EQ(::mkdir("a", 0700), 0);
        ASSERT_EQ(::mkdir("a/sub", 0700), 0);
        ASSERT_EQ(::mkdir("victim", 0700), 0);
        test::write_file("victim/app.cfg", "the victim's own file\n");
        test::write_file("source.cfg", "[S]\r\nnumber=1\r\n");
        removed_name = c.name;
        swapped = false;
        test_hooks.fail = fail_first_write;
        test_hooks.change = swap_before_removal;
        EXPECT_TRUE(c.call());
        test_hooks.fail = nullptr;
        test_hooks.change = nullptr;
        EXPECT_TRUE(swapped) << "the call removed nothing";
        EXPECT_EQ(test::read_file("victim/app.cfg"), "the victim's own file\n");
        EXPECT_FALSE(test::exists("a/sub.moved/app.cfg")) << "the file the call made stayed";
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
}

/* ---- a full disk --------------------------------------------------------- */

bool have_records()
{
    test::write_file("probe", "");
    bool ok = ::setxattr("probe", "user.cfgfile.probe", "1", 1, 0) == 0;
    ::unlink("probe");
    return ok;
}

/* What the hooks do to the update: the disk is full at the n-th write to
   the configuration file during the copy back, or at its reservation; the
   working directory's file system keeps records or not. */
enum class full_at { reservation, first_write };
ino_t config_inode = 0;
full_at where = full_at::first_write;

int full_disk(const os_event &e)
{
    if (e.handle == os_handle::none || inode_of_handle(e.handle) != config_inode) return 0;
    if (where == full_at::reservation && e.what == os_change::reserve) return ENOSPC;
    if (where == full_at::first_write && e.what == os_change::write) return ENOSPC;
    return 0;
}

bool temp_keeps_none(os_handle h) { return inode_of_handle(h) != inode_of("temp.$$$"); }

struct disk_case {
    const char *what;
    std::size_t old_size;   /* the file's text grows beyond the record's room from about 3800 bytes */
    full_at where;
    bool temp_records;      /* the working directory keeps records */
    const char *value = "written";   /* of text; "new" keeps the file's length: the change is written in place */
};

const disk_case disk_cases[] = {
    {"a short text, full at the first write", 200, full_at::first_write, true},
    {"a long text, full at the first write", 9000, full_at::first_write, true},
    // Only the file's file system keeps records: the file's record names
    // temp.$$$ by identity, length and checksum.
    {"a long text, temp.$$$ without records, full at the first write", 9000, full_at::first_write, false},
    {"a short text, full at the reservation", 200, full_at::reservation, true},
    {"a long text, full at the reservation", 9000, full_at::reservation, true},
    // Nothing is cut or allocated: the record holds the old and new bytes.
    {"a long text, the same length, full at the write in place", 9000, full_at::first_write, true, "new"},
    {"a short text, the same length, full at the write in place", 200, full_at::first_write, true, "new"},
};

TEST(FullDisk, LosesNothing)
{
    for (const disk_case &c : disk_cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        if (!have_records()) GTEST_SKIP() << "no user extended attributes here";
        std::string old_text = "[S]\r\nnumber=1\r\ntext=old\r\n";
        while (old_text.size() < c.old_size) old_text += "# a line of comment to make the file longer\r\n";
        // The new text changes the first block, so that the copy cuts it.
        test::write_file("app.cfg", old_text);
        config_inode = inode_of("app.cfg");
        where = c.where;
        number = 7;
        std::snprintf(text, sizeof text, "%s", c.value);
        test_hooks.fail = full_disk;
        if (!c.temp_records) test_hooks.keeps_records = temp_keeps_none;
        errno = 0;
        EXPECT_EQ(update_config("app.cfg", table, "[S]"), -1);
        EXPECT_EQ(errno, ENOSPC);
        test_hooks.fail = nullptr;

        std::string new_text = old_text;
        new_text.replace(new_text.find("number=1"), 8, "number=7");
        new_text.replace(new_text.find("text=old"), 8, std::string("text=") + c.value);
        char buf[64];
        const bool recorded = ::getxattr("app.cfg", "user.cfgfile.update", buf, sizeof buf) >= 0 || errno == ERANGE;
        if (c.where == full_at::reservation) {
            // Nothing changed: no record, no temp.$$$.
            EXPECT_EQ(test::read_file("app.cfg"), old_text);
            EXPECT_FALSE(recorded);
            EXPECT_FALSE(test::exists("temp.$$$"));
            test_hooks.keeps_records = nullptr;
            continue;
        }
        // The file is cut; the record leads the next calls to the new text
        // (the working directory still keeps no records, where it kept none).
        EXPECT_TRUE(recorded);
        number = 0;
        EXPECT_EQ(input_config("app.cfg", table, "[S]"), 2);
        EXPECT_EQ(number, 7) << "the read did not find the new text";
        number = 7;
        EXPECT_EQ(update_config("app.cfg", table, "[S]"), 2);
        EXPECT_EQ(test::read_file("app.cfg"), new_text);
        EXPECT_FALSE(::getxattr("app.cfg", "user.cfgfile.update", buf, sizeof buf) >= 0);
        EXPECT_FALSE(test::exists("temp.$$$"));
        test_hooks.keeps_records = nullptr;
        std::snprintf(text, sizeof text, "written");
    }
}

/* ---- a person who shortens a file the copy would cut later --------------- */

/* The copy back of a change in the file's last block keeps the blocks in
   front of it: a file stopped before the cut, then shortened by a person
   (truncate, an editor), is no state that copy can leave, and stands. */
int fail_cut(const os_event &e)
{
    if (e.handle == os_handle::none || inode_of_handle(e.handle) != config_inode) return 0;
    return e.what == os_change::truncate ? EIO : 0;
}

TEST(PersonAfterACrash, AShortenedFileStandsWhereTheCopyKeepsItsStart)
{
    const std::size_t cuts[] = {100, 4096, 12000};
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        test::scratch_dir dir;
        if (!have_records()) GTEST_SKIP() << "no user extended attributes here";
        std::string old_text = "# top\r\n";
        while (old_text.size() < 18000) old_text += "# a line of comment to make the file longer\r\n";
        old_text += "[S]\r\nnumber=1\r\ntext=old\r\n";
        test::write_file("app.cfg", old_text);
        config_inode = inode_of("app.cfg");
        number = 7;
        std::strcpy(text, "written");
        test_hooks.fail = fail_cut;
        EXPECT_EQ(update_config("app.cfg", table, "[S]"), -1);
        test_hooks.fail = nullptr;
        ASSERT_EQ(test::read_file("app.cfg"), old_text) << "the update was to stop before its cut";
        ASSERT_EQ(::truncate("app.cfg", static_cast<off_t>(cut)), 0);
        const std::string shortened = old_text.substr(0, cut);

        number = 0;
        EXPECT_EQ(input_config("app.cfg", table, "[S]"), 0) << "the read took the recorded text";
        EXPECT_EQ(number, 0);
        EXPECT_EQ(test::read_file("app.cfg"), shortened);
        number = 7;
        EXPECT_EQ(update_config("app.cfg", table, "[S]"), 2);
        EXPECT_EQ(test::read_file("app.cfg"), shortened + "\r\n[S]\r\nnumber=7\r\ntext=written\r\n");
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
}

/* ---- a file that grows while it is updated -------------------------------- */

/* A program that ignores the lock appends to the file at every write the
   update makes to "temp.$$$": the update reads only the length it locked,
   and ends. */
int appended = 0;

void append_on_write(const os_event &e, bool done)
{
    if (done || e.what != os_change::write || appended > 64 || inode_of_handle(e.handle) != inode_of("temp.$$$"))
        return;
    ++appended;
    int fd = ::open("app.cfg", O_WRONLY | O_APPEND);
    std::string more(64 * 1024, '#');
    more += "\r\nnumber=99\r\n";
    if (fd < 0 || ::write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) std::abort();
    ::close(fd);
}

TEST(Bounds, AnUpdateReadsOnlyTheLengthItLocked)
{
    test::scratch_dir dir;
    std::string old_text = "[S]\r\nnumber=1\r\n";
    while (old_text.size() < 200000) old_text += "# a line of comment to make the file longer\r\n";
    test::write_file("app.cfg", old_text);
    appended = 0;
    number = 7;
    test_hooks.change = append_on_write;
    EXPECT_EQ(update_config("app.cfg", table, "[S]"), 1);
    test_hooks.change = nullptr;
    EXPECT_GT(appended, 0);
    std::string expected = old_text;
    expected.replace(expected.find("number=1"), 8, "number=7");
    // What was appended while the file was locked is not read; the copy
    // back, which writes the file whole, replaces it.
    const std::string now = test::read_file("app.cfg");
    EXPECT_EQ(now.size(), expected.size());
    EXPECT_TRUE(now == expected);
}

/* The only complete copy removed while the file was cut: that file alone
   is refused, until someone writes it. */
TEST(FullDisk, ACutFileWhoseTextIsGoneWaitsForAPerson)
{
    test::scratch_dir dir;
    if (!have_records()) GTEST_SKIP() << "no user extended attributes here";
    std::string old_text = "[S]\r\nnumber=1\r\n";
    while (old_text.size() < 9000) old_text += "# a line of comment to make the file longer\r\n";
    test::write_file("app.cfg", old_text);
    config_inode = inode_of("app.cfg");
    where = full_at::first_write;
    /* A change of length: the copy cuts the file (one of the same length
       would be written in place from the record alone). */
    number = 17;
    test_hooks.fail = full_disk;
    EXPECT_EQ(update_config("app.cfg", table, "[S]"), -1);
    test_hooks.fail = nullptr;
    ASSERT_EQ(::unlink("temp.$$$"), 0);
    errno = 0;
    EXPECT_EQ(input_config("app.cfg", table, "[S]"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(update_config("other.cfg", table, "[S]"), 2) << "another file";
    // An edit in place, as long as a text can be, now stands.
    std::string by_hand = "[S]\r\nnumber=3\r\n";
    while (by_hand.size() < 6000) by_hand += "# written by hand\r\n";
    test::write_file("app.cfg", by_hand);
    number = 0;
    EXPECT_EQ(input_config("app.cfg", table, "[S]"), 1);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(update_config("app.cfg", table, "[S]"), 1);
}

/* copy_file onto an existing file: room is reserved before the destination
   is emptied, so a full disk found there leaves it as it was. */
TEST(FullDisk, CopyFileReservesBeforeItEmpties)
{
    test::scratch_dir dir;
    test::write_file("source.cfg", std::string(20000, 's'));
    test::write_file("dest.cfg", "the old destination\n");
    config_inode = inode_of("dest.cfg");
    where = full_at::reservation;
    test_hooks.fail = full_disk;
    errno = 0;
    EXPECT_EQ(copy_file("dest.cfg", "source.cfg"), -1);
    EXPECT_EQ(errno, ENOSPC);
    test_hooks.fail = nullptr;
    EXPECT_EQ(test::read_file("dest.cfg"), "the old destination\n");
}

/* ---- a record of an earlier version ---------------------------------------- */

/* Records written before they held the old text ("hold <length> <sum>" and
   the text, "copy <length> <sum> <device> <inode> <path>") are still
   finished where their text can be read. */
TEST(EarlierRecords, AreFinished)
{
    test::scratch_dir dir;
    if (!have_records()) GTEST_SKIP() << "no user extended attributes here";
    const std::string new_text = "[S]\r\nnumber=5\r\ntext=recorded\r\n";
    text_sum sum;
    sum.add(new_text.data(), new_text.size());
    char head[96];
    std::snprintf(head, sizeof head, "cfgfile-update 1 hold %zu %016llx\n", new_text.size(),
                  static_cast<unsigned long long>(sum.value()));
    const std::string record = head + new_text;
    // The copy had cut the file when it stopped.
    test::write_file("app.cfg", "[S]\r\nnum");
    ASSERT_EQ(::setxattr("app.cfg", "user.cfgfile.update", record.data(), record.size(), 0), 0);
    number = 0;
    EXPECT_EQ(input_config("app.cfg", table, "[S]"), 2);
    EXPECT_EQ(number, 5);
    number = 7;
    EXPECT_EQ(update_config("app.cfg", table, "[S]"), 2);
    // The read gave text its recorded value, which the update writes back.
    EXPECT_EQ(test::read_file("app.cfg"), "[S]\r\nnumber=7\r\ntext=recorded\r\n");
}

} // namespace

#endif
