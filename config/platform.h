/* SPDX-License-Identifier: MIT */
/*
 * The platform seam: every system call that differs between POSIX and
 * Windows goes through these functions, and nothing else of the library
 * includes a system header.  One implementation file per platform
 * (platform_posix.cpp, ...), each compiled to nothing on the other.
 *
 * Every function that can fail returns false (or os_handle::none, or -1) and
 * leaves the failing call's errno; an interrupted call (EINTR) is retried
 * inside, except close, whose descriptor is gone even when it reports one.
 */
#ifndef CFGFILE_PLATFORM_H
#define CFGFILE_PLATFORM_H

#include <cerrno>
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
};

/* Opens path; none on failure. */
os_handle os_open(const char *path, unsigned how);
/* Opens a directory so that it can be locked (os_lock) and synced
   (os_sync); "." is the current one. */
os_handle os_open_directory(const char *path);
/* Closes h (none is ignored); nothing is retried. */
void os_close(os_handle h);
/* Undoes open_nonblock once the file is known to be a regular one. */
bool os_set_blocking(os_handle h);

/* The file belongs to the effective user of this process. */
bool os_owned(const file_info &info);
/* What h is. */
bool os_info(os_handle h, file_info &out);
/* What path names; with follow false, a symbolic link is told as one. */
bool os_info_of(const char *path, bool follow, file_info &out);

/* Reads at most n bytes at the current position: the count, 0 at the end,
   -1 on failure. */
std::ptrdiff_t os_read(os_handle h, void *buf, std::size_t n);
/* Writes all of p at the current position, short writes continued. */
bool os_write_all(os_handle h, const void *p, std::size_t n);
/* Moves the position to the start. */
bool os_rewind(os_handle h);
/* Moves the position to offset bytes from the start. */
bool os_seek(os_handle h, std::uint64_t offset);
/* Sets the file's length. */
bool os_truncate(os_handle h, std::uint64_t size);
/* Makes what was written to h durable, for a directory its names.  A
   handle that cannot be synced (a pipe, a device) succeeds. */
bool os_sync(os_handle h);
/* Waits for the shared or exclusive lock of h's file, held until h is
   closed.  A file system without locks succeeds unlocked. */
bool os_lock(os_handle h, bool exclusive);
/* Removes the name path. */
bool os_unlink(const char *path);

/* The update record: a small named value kept with the file itself, not in
   its data. */
enum class record_status { found, absent, unsupported, failed };
/* Reads h's record into buf (size bytes); len receives its length. */
record_status os_get_record(os_handle h, char *buf, std::size_t size, std::size_t &len);
/* Sets h's record; false with ENOTSUP where the file system keeps none. */
bool os_set_record(os_handle h, const char *data, std::size_t len);
/* Removes h's record: found when there was one, absent when not. */
record_status os_remove_record(os_handle h);

/* The absolute path of the current directory into buf. */
bool os_current_directory(char *buf, std::size_t size);

/* ---- names reached through a directory held open -------------------------
   An update and copy_file open the directory of each file they create,
   check or remove once, and reach the file's name from there, so that a
   directory of the path replaced by a symbolic link meanwhile redirects
   nothing. */

/* Opens the directory that holds path's last name (the current one for a
   bare name); leaf receives where that name starts in path.  EISDIR when
   path ends in a separator. */
os_handle os_open_parent(const char *path, const char *&leaf);
/* os_open of the name in dir. */
os_handle os_open_at(os_handle dir, const char *name, unsigned how);
/* os_info_of of the name in dir. */
bool os_info_at(os_handle dir, const char *name, bool follow, file_info &out);
/* Removes the name in dir. */
bool os_unlink_at(os_handle dir, const char *name);
/* A new file without a name yet, in dir (mode 0666 less the umask);
   ENOTSUP where the system cannot make one.  Nobody else can open it
   before os_link_unnamed_at names it. */
os_handle os_create_unnamed_at(os_handle dir);
/* Names the file of os_create_unnamed_at name in dir: EEXIST when the name
   exists, ENOTSUP where the system cannot (the caller then creates by
   name). */
bool os_link_unnamed_at(os_handle h, os_handle dir, const char *name);
/* Reserves room for h's data up to size bytes without changing its length,
   so that writing there later finds no full disk; ENOSPC when there is no
   room, and success where the file system cannot reserve. */
bool os_reserve(os_handle h, std::uint64_t size);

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
    /* Asked before each change: a nonzero errno makes it fail with that
       errno without being made (a full disk, a failing device). */
    int (*fail)(const os_event &event) = nullptr;
    /* False for a handle: the record calls answer for it as on a file
       system without records (a working directory on another one). */
    bool (*keeps_records)(os_handle h) = nullptr;
};
inline os_test_hooks test_hooks;

/* What each implementation of the seam asks before a change: the change
   hook is told, and false (with errno) means the fail hook refuses it. */
inline bool change_allowed(const os_event &event)
{
    if (test_hooks.change) test_hooks.change(event, false);
    if (int e = test_hooks.fail ? test_hooks.fail(event) : 0) {
        errno = e;
        return false;
    }
    return true;
}

} // namespace cfgfile::detail

#endif
