/* SPDX-License-Identifier: MIT */
/*
 * The platform seam: every system call that differs between POSIX and
 * Windows goes through these functions, and nothing else of the library
 * includes a system header.  One implementation file per platform
 * (platform_posix.cpp, ...), each compiled to nothing on the other.
 *
 * Every function that can fail returns an error code: 0 on success, else
 * the errno value of the failure (a Windows error mapped to the POSIX one).
 * What it gives besides comes through an out-parameter, set only on
 * success.  The seam never reports through errno, and nothing above it
 * reads errno: a close or any other clean-up between a failure and its
 * report cannot replace the code being reported.  An interrupted call
 * (EINTR) is retried inside, except close, whose descriptor is gone even
 * when it reports one.
 */
#ifndef CFGFILE_PLATFORM_H
#define CFGFILE_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace cfgfile::detail {

/* An open file or directory; what it holds is the seam's business. */
enum class os_handle : std::intptr_t { none = -1 };

/* The identity of a file: equal for every name and every handle of it. */
struct file_id {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const file_id &o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const file_id &o) const { return !(*this == o); }
};

enum class file_kind { regular, directory, symlink, other };

struct file_info {
    file_id id;
    file_kind kind = file_kind::other;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::uint64_t owner = 0;     /* the owning user; see os_owned */
    std::int64_t modified = 0;   /* the data's last change, in nanoseconds */
};

/* How os_open opens: open_read and open_write may be combined. */
enum : unsigned {
    open_read = 1u << 0,
    open_write = 1u << 1,
    open_create = 1u << 2,     /* make the file; fail with EEXIST if the name exists */
    open_private = 1u << 3,    /* with open_create: readable by the owner alone */
    open_nofollow = 1u << 4,   /* a symbolic link as the last name fails */
    open_nonblock = 1u << 5,   /* a FIFO or device does not make the open wait */
    open_protected = 1u << 6,  /* a symbolic link as the last name only as
                                  os_link_may_be_followed allows (EACCES) */
};

/* Opens path into out. */
int os_open(const char *path, unsigned how, os_handle &out);
/* Opens a directory so that it can be locked (os_lock) and synced
   (os_sync); "." is the current one. */
int os_open_directory(const char *path, os_handle &out);
/* Closes h (none is ignored); nothing is retried, and nothing reported. */
void os_close(os_handle h);
/* Undoes open_nonblock once the file is known to be a regular one. */
int os_set_blocking(os_handle h);

/* The file belongs to the effective user of this process. */
bool os_owned(const file_info &info);
/* What h is. */
int os_info(os_handle h, file_info &out);
/* What path names; with follow false, a symbolic link is told as one. */
int os_info_of(const char *path, bool follow, file_info &out);

/* Reads at most n bytes at the current position; got receives the count,
   0 at the end. */
int os_read(os_handle h, void *buf, std::size_t n, std::size_t &got);
/* Writes all of p at the current position, short writes continued. */
int os_write_all(os_handle h, const void *p, std::size_t n);
/* Moves the position to the start. */
int os_rewind(os_handle h);
/* Moves the position to offset bytes from the start. */
int os_seek(os_handle h, std::uint64_t offset);
/* Sets the file's length. */
int os_truncate(os_handle h, std::uint64_t size);
/* Makes what was written to h durable, for a directory its names.  A
   handle that cannot be synced (a pipe, a device) succeeds. */
int os_sync(os_handle h);
/* Takes the shared or exclusive lock of h's file (or directory), held until
   h is closed, waiting for it at most wait_ms milliseconds (0: the default
   bound, see lock_wait_bound), then failing with ETIMEDOUT.  A file system
   without locks succeeds unlocked. */
int os_lock(os_handle h, bool exclusive, unsigned wait_ms = 0);
/* Removes the name path. */
int os_unlink(const char *path);

/* The update record: a small named value kept with the file itself, not in
   its data. */
enum class record_status { found, absent, unsupported, failed };
/* A record call's answer; error is set for failed alone. */
struct record_result {
    record_status status = record_status::failed;
    int error = 0;
};
/* Reads h's record into buf (size bytes); len receives its length. */
record_result os_get_record(os_handle h, char *buf, std::size_t size, std::size_t &len);
/* Sets h's record, durable once h is synced (os_sync); ENOTSUP where the
   file system keeps none. */
int os_set_record(os_handle h, const char *data, std::size_t len);
/* Removes h's record: found when there was one, absent when not. */
record_result os_remove_record(os_handle h);

/* The absolute path of the current directory into buf. */
int os_current_directory(char *buf, std::size_t size);
/* path made absolute against the current directory, into out (size
   bytes), in a form that opens the same file from any working directory
   and that os_path_is_absolute accepts: on POSIX one that starts with '/';
   on Windows the \\?\ form, for a drive (\\?\C:\...) or a share
   (\\?\UNC\server\share\...), which also opens paths longer than
   MAX_PATH.  ENAMETOOLONG when it does not fit. */
int os_absolute_path(const char *path, char *out, std::size_t size);
/* path is absolute as os_absolute_path gives it: a record that names a
   file by another form is not one this library wrote. */
bool os_path_is_absolute(const char *path);

/* ---- what another user can plant, and how long a turn is waited for ---- */

/* The bound of a wait for a lock when the caller gives none: far beyond
   any legitimate update's hold (well under a second even among dozens of
   updaters of one file), short enough that a lock held for ever by someone
   else ends in an error rather than a hang. */
constexpr unsigned default_lock_wait_ms = 30000;

/* Linux's fs.protected_symlinks rule, applied whatever the host's setting:
   path's last name, when it is a symbolic link in a sticky directory that
   others may write, is followed only when the caller or the directory's
   owner owns the link.  0 also when path is no link or is missing;
   EACCES where the rule refuses, or the error of a failing look at the
   directory. */
int os_link_may_be_followed(const char *path);

/* What a handle reads from that is neither a regular file nor a directory. */
enum class stream_kind {
    pipe,     /* an unnamed pipe, which only its maker's process can hand over */
    fifo,     /* a named pipe, which anyone who may write its directory can make */
    device,
    socket,
    other
};
stream_kind os_stream_kind(os_handle h);
/* The file belongs to the effective user of this process or to the
   system's administrator (root). */
bool os_owned_or_system(const file_info &info);
/* Reads at most n bytes of what a FIFO opened with open_nonblock holds
   now into got: 0 when it holds nothing and has no writer; EAGAIN when it
   holds nothing and a writer has it open. */
int os_read_available(os_handle h, void *buf, std::size_t n, std::size_t &got);
/* As os_open_at with open_create, but the new file gets the permission
   bits of like's file, less the umask (and never the set-user, set-group
   or sticky bits). */
int os_create_like(os_handle dir, const char *name, unsigned how, os_handle like, os_handle &out);

/* ---- names reached through a directory held open -------------------------
   An update and copy_file open the directory of each file they create,
   check or remove once, and reach the file's name from there, so that a
   directory of the path replaced by a symbolic link meanwhile redirects
   nothing. */

/* Opens the directory that holds path's last name (the current one for a
   bare name); leaf receives where that name starts in path.  EISDIR when
   path ends in a separator. */
int os_open_parent(const char *path, const char *&leaf, os_handle &out);
/* os_open of the name in dir. */
int os_open_at(os_handle dir, const char *name, unsigned how, os_handle &out);
/* os_info_of of the name in dir. */
int os_info_at(os_handle dir, const char *name, bool follow, file_info &out);
/* Removes the name in dir. */
int os_unlink_at(os_handle dir, const char *name);
/* A new file without a name yet, in dir (mode 0666 less the umask);
   ENOTSUP where the system cannot make one.  Nobody else can open it
   before os_link_unnamed_at names it. */
int os_create_unnamed_at(os_handle dir, os_handle &out);
/* Names the file of os_create_unnamed_at name in dir: EEXIST when the name
   exists, ENOTSUP where the system cannot (the caller then creates by
   name). */
int os_link_unnamed_at(os_handle h, os_handle dir, const char *name);
/* Reserves room for h's data up to size bytes without changing its length,
   so that writing there later finds no full disk; ENOSPC when there is no
   room, and success where the file system cannot reserve. */
int os_reserve(os_handle h, std::uint64_t size);

/* ---- test hooks --------------------------------------------------------- */

/* A call of the seam that changes a file or a directory. */
enum class os_change {
    create, write, truncate, sync, set_record, remove_record, unlink, reserve
};

struct os_event {
    os_change what;
    os_handle handle;    /* none for unlink, and for create by name before it */
    const char *path;    /* create and unlink; nullptr otherwise */
};

/* For the tests alone (the shared library exports none of it): observers of
   the calls above and a way to interrupt them.  All null in normal use. */
struct os_test_hooks {
    /* Asked before each system call that a signal could interrupt; true
       makes the attempt fail with EINTR, which the seam retries as it would
       a real interruption. */
    bool (*interrupt)() = nullptr;
    /* Called before each change and, with done, after it succeeded. */
    void (*change)(const os_event &event, bool done) = nullptr;
    /* True: the record calls answer as on a file system without records. */
    bool no_records = false;
    /* True: os_create_unnamed_at answers as a system without unnamed files. */
    bool no_unnamed = false;
    /* Not 0: the bound in milliseconds of a wait for a lock for which the
       caller gives none, in place of default_lock_wait_ms. */
    unsigned lock_wait_ms = 0;
    /* Asked before each change: a nonzero errno makes it fail with that
       errno without being made (a full disk, a failing device). */
    int (*fail)(const os_event &event) = nullptr;
    /* False for a handle: the record calls answer for it as on a file
       system without records (a working directory on another one). */
    bool (*keeps_records)(os_handle h) = nullptr;
};
inline os_test_hooks test_hooks;

/* The bound that os_lock applies for wait_ms: wait_ms itself, or for 0 the
   tests' bound or the default. */
inline unsigned lock_wait_bound(unsigned wait_ms)
{
    if (wait_ms != 0) return wait_ms;
    return test_hooks.lock_wait_ms != 0 ? test_hooks.lock_wait_ms : default_lock_wait_ms;
}

/* What each implementation of the seam asks before a change: the change
   hook is told, and an error (not 0) means the fail hook refuses it. */
inline int change_allowed(os_change what, os_handle h, const char *path = nullptr)
{
    const os_event event{what, h, path};
    if (test_hooks.change) test_hooks.change(event, false);
    return test_hooks.fail ? test_hooks.fail(event) : 0;
}

/* What each implementation tells the change hook once a change is made. */
inline void change_made(os_change what, os_handle h, const char *path = nullptr)
{
    if (test_hooks.change) test_hooks.change(os_event{what, h, path}, true);
}

/* The test hooks' view of a handle whose file system keeps no records. */
inline bool records_off(os_handle h)
{
    return test_hooks.no_records || (test_hooks.keeps_records && !test_hooks.keeps_records(h));
}

} // namespace cfgfile::detail

#endif
