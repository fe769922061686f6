// SPDX-License-Identifier: MIT
/*
 * The platform seam on POSIX systems (Linux first): descriptors, flock(2)
 * locks and extended attributes.  The update record is the extended
 * attribute "user.cfgfile.update"; where the file system keeps no user
 * attributes the calls report ENOTSUP and updates go without a record.
 */
#if !defined(_WIN32)

#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#elif defined(__FreeBSD__) || defined(__NetBSD__)
#include <sys/extattr.h>
#endif

namespace cfgfile::detail {

namespace {

constexpr const char *record_name = "user.cfgfile.update";

int fd_of(os_handle h) { return static_cast<int>(static_cast<std::intptr_t>(h)); }
os_handle handle_of(int fd) { return fd < 0 ? os_handle::none : static_cast<os_handle>(fd); }

/* The test hooks' view of an interruption: the call is not made, and is
   tried again as an interrupted one would be. */
bool interrupted() { return test_hooks.interrupt && test_hooks.interrupt(); }

/* Runs call until it gives something other than an interruption. */
template <class Call> auto retry(Call call) -> decltype(call())
{
    for (;;) {
        if (interrupted()) continue;
        auto r = call();
        if (r == -1 && errno == EINTR) continue;
        return r;
    }
}

void to_info(const struct stat &st, file_info &out)
{
    out.id = file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    out.kind = S_ISREG(st.st_mode) ? file_kind::regular
             : S_ISDIR(st.st_mode) ? file_kind::directory
             : S_ISLNK(st.st_mode) ? file_kind::symlink
                                   : file_kind::other;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    out.owner = static_cast<std::uint64_t>(st.st_uid);
#if defined(__APPLE__)
    out.modified = std::int64_t(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    out.modified = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

/* The data of fd on the medium itself.  macOS's fsync leaves it in the
   drive's cache, which F_FULLFSYNC flushes too; file systems that do not
   know that call (some network ones) get fsync. */
int full_sync(int fd)
{
#if defined(F_FULLFSYNC)
    if (retry([&] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return 0;
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return errno;
#endif
    return retry([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

/* "No such attribute" differs between systems. */
bool no_attribute(int e)
{
#if defined(ENOATTR)
    if (e == ENOATTR) return true;
#endif
#if defined(ENODATA)
    if (e == ENODATA) return true;
#endif
    return false;
}

bool no_attributes_here(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

/* The record's attribute calls in each system's own spelling: Linux's,
   macOS's (with a position and options), the BSDs' extattr in the user
   namespace; elsewhere none, and updates go without a record. */
ssize_t get_attribute(int fd, char *buf, std::size_t size)
{
#if defined(__linux__)
    return ::fgetxattr(fd, record_name, buf, size);
#elif defined(__APPLE__)
    return ::fgetxattr(fd, record_name, buf, size, 0, 0);
#elif defined(__FreeBSD__) || defined(__NetBSD__)
    return ::extattr_get_fd(fd, EXTATTR_NAMESPACE_USER, record_name + 5, buf, size);
#else
    (void)fd, (void)buf, (void)size;
    errno = ENOTSUP;
    return -1;
#endif
}

int set_attribute(int fd, const char *data, std::size_t len)
{
#if defined(__linux__)
    return ::fsetxattr(fd, record_name, data, len, 0);
#elif defined(__APPLE__)
    return ::fsetxattr(fd, record_name, data, len, 0, 0);
#elif defined(__FreeBSD__) || defined(__NetBSD__)
    return ::extattr_set_fd(fd, EXTATTR_NAMESPACE_USER, record_name + 5, data, len) < 0 ? -1 : 0;
#else
    (void)fd, (void)data, (void)len;
    errno = ENOTSUP;
    return -1;
#endif
}

int remove_attribute(int fd)
{
#if defined(__linux__)
    return ::fremovexattr(fd, record_name);
#elif defined(__APPLE__)
    return ::fremovexattr(fd, record_name, 0);
#elif defined(__FreeBSD__) || defined(__NetBSD__)
    return ::extattr_delete_fd(fd, EXTATTR_NAMESPACE_USER, record_name + 5);
#else
    (void)fd;
    errno = ENOTSUP;
    return -1;
#endif
}

/* The directory part of path ("." for a bare name) into dir. */
int directory_of(const char *path, char (&dir)[PATH_MAX])
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        std::size_t n = static_cast<std::size_t>(slash - path);
        if (n >= sizeof dir) return ENAMETOOLONG;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    return 0;
}

/* A symbolic link as the last name: what O_NOFOLLOW reports for one. */
bool is_link_refusal(int e)
{
#if defined(EFTYPE)
    if (e == EFTYPE) return true;   /* NetBSD */
#endif
    return e == ELOOP || e == EMLINK; /* EMLINK: FreeBSD */
}

/* Linux's fs.protected_symlinks rule for path in dirfd (AT_FDCWD: the
   current directory), as os_link_may_be_followed describes it. */
int link_may_be_followed_in(int dirfd, const char *path)
{
    struct stat link, dir;
    if (::fstatat(dirfd, path, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return 0;
    char name[PATH_MAX];
    if (int e = directory_of(path, name)) return e;
    if (::fstatat(dirfd, name, &dir, 0) != 0) return errno;
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
    if (link.st_uid == ::geteuid() || link.st_uid == dir.st_uid) return 0;
    return EACCES;
}

/* open(2) of path in dirfd (AT_FDCWD: the current directory) as os_open
   describes how, new files made with mode, and with open_protected's rule
   for a symbolic link as the last name: opened without following first,
   and followed only once the link is known to be one the rule allows.  A
   link that the rule allows cannot be replaced by another user in between:
   in a sticky directory only the link's owner or the directory's removes
   it. */
int open_in(int dirfd, const char *path, unsigned how, mode_t mode, os_handle &out)
{
    int flags = O_CLOEXEC;
    if ((how & open_read) && (how & open_write)) flags |= O_RDWR;
    else if (how & open_write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (how & open_create) flags |= O_CREAT | O_EXCL;
    if (how & open_nofollow) flags |= O_NOFOLLOW;
    if (how & open_nonblock) flags |= O_NONBLOCK;
    if (how & open_create)
        if (int e = change_allowed(os_change::create, os_handle::none, path)) return e;
    bool guarded = (how & open_protected) && !(how & open_nofollow) && !(how & open_create);
    int fd = retry([&] { return ::openat(dirfd, path, guarded ? flags | O_NOFOLLOW : flags, mode); });
    if (fd < 0 && guarded && is_link_refusal(errno)) {
        int e = errno;
        struct stat link;
        /* A loop further up the path, not a link as the last name. */
        if (::fstatat(dirfd, path, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return e;
        if (int refused = link_may_be_followed_in(dirfd, path)) return refused;
        fd = retry([&] { return ::openat(dirfd, path, flags, mode); });
    }
    if (fd < 0) return errno;
    if (how & open_create) change_made(os_change::create, handle_of(fd), path);
    out = handle_of(fd);
    return 0;
}

/* The mode of a new file that os_open makes. */
mode_t mode_for(unsigned how) { return (how & open_private) ? 0600 : 0666; }

/* Sleeps for us microseconds (less than a second). */
void pause_for(long us)
{
    struct timespec t{0, us * 1000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Milliseconds on a clock that no one sets. */
std::int64_t now_ms()
{
    struct timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int os_open(const char *path, unsigned how, os_handle &out) { return open_in(AT_FDCWD, path, how, mode_for(how), out); }

int os_open_directory(const char *path, os_handle &out)
{
    int fd = retry([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno;
    out = handle_of(fd);
    return 0;
}

void os_close(os_handle h)
{
    if (h != os_handle::none) ::close(fd_of(h));
}

int os_set_blocking(os_handle h)
{
    int flags = ::fcntl(fd_of(h), F_GETFL);
    if (flags == -1 || ::fcntl(fd_of(h), F_SETFL, flags & ~O_NONBLOCK) == -1) return errno;
    return 0;
}

bool os_owned(const file_info &info)
{
    /* Asked only where ownership matters: the identity may change while a
       process runs. */
    return info.owner == static_cast<std::uint64_t>(::geteuid());
}

int os_info(os_handle h, file_info &out)
{
    struct stat st;
    if (::fstat(fd_of(h), &st) != 0) return errno;
    to_info(st, out);
    return 0;
}

int os_info_of(const char *path, bool follow, file_info &out)
{
    struct stat st;
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return errno;
    to_info(st, out);
    return 0;
}

int os_read(os_handle h, void *buf, std::size_t n, std::size_t &got)
{
    ssize_t r = retry([&] { return ::read(fd_of(h), buf, n); });
    if (r < 0) return errno;
    got = static_cast<std::size_t>(r);
    return 0;
}

int os_write_all(os_handle h, const void *p, std::size_t n)
{
    const char *at = static_cast<const char *>(p);
    if (int e = change_allowed(os_change::write, h)) return e;
    while (n > 0) {
        ssize_t w = retry([&] { return ::write(fd_of(h), at, n); });
        if (w < 0) return errno;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    change_made(os_change::write, h);
    return 0;
}

int os_rewind(os_handle h)
{
    return ::lseek(fd_of(h), 0, SEEK_SET) == 0 ? 0 : errno;
}

int os_seek(os_handle h, std::uint64_t offset)
{
    off_t at = ::lseek(fd_of(h), static_cast<off_t>(offset), SEEK_SET);
    if (at == static_cast<off_t>(offset)) return 0;
    return at < 0 ? errno : EIO;
}

int os_truncate(os_handle h, std::uint64_t size)
{
    if (int e = change_allowed(os_change::truncate, h)) return e;
    if (retry([&] { return ::ftruncate(fd_of(h), static_cast<off_t>(size)); }) != 0) return errno;
    change_made(os_change::truncate, h);
    return 0;
}

int os_sync(os_handle h)
{
    if (int e = change_allowed(os_change::sync, h)) return e;
    /* EINVAL: a handle of something that cannot be synced. */
    int e = full_sync(fd_of(h));
    if (e != 0 && e != EINVAL) return e;
    change_made(os_change::sync, h);
    return 0;
}

int os_lock(os_handle h, bool exclusive, unsigned wait_ms)
{
    /* flock(2) has no timeout: the lock is asked for without blocking, with
       sleeps between the tries that grow from 50 microseconds to 4 ms, so
       that a short hold costs little and a long one few wake-ups. */
    const std::int64_t deadline = now_ms() + lock_wait_bound(wait_ms);
    long sleep_us = 50;
    int e = 0;
    for (;;) {
        if (retry([&] { return ::flock(fd_of(h), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); }) == 0) return 0;
        e = errno;
        if (e != EWOULDBLOCK && e != EAGAIN) break;
        if (now_ms() >= deadline) return ETIMEDOUT;
        pause_for(sleep_us);
        if (sleep_us < 4000) sleep_us = sleep_us * 2 < 4000 ? sleep_us * 2 : 4000;
    }
    /* A file system without locks (some network and FUSE mounts) is used
       unlocked, as it would be without this library's locks.  NFS emulates
       flock with byte-range locks, which refuse (EBADF) a handle opened
       only for reading, such as a directory's. */
    return e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS || e == ENOLCK || e == EBADF ? 0 : e;
}

int os_unlink(const char *path)
{
    if (int e = change_allowed(os_change::unlink, os_handle::none, path)) return e;
    if (retry([&] { return ::unlink(path); }) != 0) return errno;
    change_made(os_change::unlink, os_handle::none, path);
    return 0;
}

record_result os_get_record(os_handle h, char *buf, std::size_t size, std::size_t &len)
{
    if (records_off(h)) return {record_status::unsupported};
    /* Asked for its length first: most files have none, and the kernel
       clears a buffer of the size asked for before it looks. */
    ssize_t n = retry([&] { return get_attribute(fd_of(h), nullptr, 0); });
    if (n > static_cast<ssize_t>(size)) return {record_status::failed, ERANGE};
    if (n >= 0) n = retry([&] { return get_attribute(fd_of(h), buf, size); });
    if (n >= 0) {
        len = static_cast<std::size_t>(n);
        return {record_status::found};
    }
    int e = errno;
    if (no_attribute(e)) return {record_status::absent};
    if (no_attributes_here(e)) return {record_status::unsupported};
    return {record_status::failed, e};
}

int os_set_record(os_handle h, const char *data, std::size_t len)
{
    if (records_off(h)) return ENOTSUP;
    if (int e = change_allowed(os_change::set_record, h)) return e;
    if (retry([&] { return set_attribute(fd_of(h), data, len); }) != 0)
        return no_attributes_here(errno) ? ENOTSUP : errno;
    change_made(os_change::set_record, h);
    return 0;
}

record_result os_remove_record(os_handle h)
{
    if (records_off(h)) return {record_status::unsupported};
    if (int e = change_allowed(os_change::remove_record, h)) return {record_status::failed, e};
    if (retry([&] { return remove_attribute(fd_of(h)); }) != 0) {
        int e = errno;
        if (no_attribute(e)) return {record_status::absent};
        if (no_attributes_here(e)) return {record_status::unsupported};
        return {record_status::failed, e};
    }
    change_made(os_change::remove_record, h);
    return {record_status::found};
}

int os_current_directory(char *buf, std::size_t size)
{
    if (::getcwd(buf, size) != nullptr) return 0;
    /* A working directory whose absolute path does not fit. */
    return errno == ERANGE ? ENAMETOOLONG : errno;
}

int os_link_may_be_followed(const char *path) { return link_may_be_followed_in(AT_FDCWD, path); }

stream_kind os_stream_kind(os_handle h)
{
    struct stat st;
    if (::fstat(fd_of(h), &st) != 0) return stream_kind::other;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return stream_kind::device;
    if (S_ISSOCK(st.st_mode)) return stream_kind::socket;
    if (!S_ISFIFO(st.st_mode)) return stream_kind::other;
#if defined(__linux__)
    /* Unnamed pipes live in the kernel's pipefs; a name of one (/dev/fd/N,
       /proc/self/fd/N) is only open to its own process and user. */
    struct statfs fs;
    constexpr long pipefs_magic = 0x50495045;
    if (::fstatfs(fd_of(h), &fs) == 0 && static_cast<long>(fs.f_type) == pipefs_magic) return stream_kind::pipe;
#endif
    /* Elsewhere a pipe cannot be told from a FIFO, and is read as one. */
    return stream_kind::fifo;
}

bool os_owned_or_system(const file_info &info)
{
    return info.owner == 0 || os_owned(info);
}

int os_read_available(os_handle h, void *buf, std::size_t n, std::size_t &got)
{
    int e = os_read(h, buf, n, got);
    return e == EWOULDBLOCK ? EAGAIN : e;
}

int os_create_like(os_handle dir, const char *name, unsigned how, os_handle like, os_handle &out)
{
    struct stat st;
    if (::fstat(fd_of(like), &st) != 0) return errno;
    return open_in(fd_of(dir), name, how | open_create, st.st_mode & 0777, out);
}

int os_absolute_path(const char *path, char *out, std::size_t size)
{
    std::size_t n = std::strlen(path);
    std::size_t at = 0;
    if (path[0] != '/') {
        if (int e = os_current_directory(out, size)) return e;
        at = std::strlen(out);
        if (at == 0 || out[at - 1] != '/') {
            if (at + 1 >= size) return ENAMETOOLONG;
            out[at++] = '/';
        }
    }
    if (at + n >= size) return ENAMETOOLONG;
    std::memcpy(out + at, path, n + 1);
    return 0;
}

bool os_path_is_absolute(const char *path) { return path[0] == '/'; }

/* ---- names reached through a directory held open ------------------------ */

int os_open_parent(const char *path, const char *&leaf, os_handle &out)
{
    const char *slash = std::strrchr(path, '/');
    leaf = slash ? slash + 1 : path;
    if (*leaf == '\0') return EISDIR;
    char dir[PATH_MAX];
    if (int e = directory_of(path, dir)) return e;
    int e = os_open_directory(dir, out);
#if defined(O_PATH)
    /* A directory that may be searched but not read: its names are still
       reached through it. */
    if (e == EACCES) {
        int fd = retry([&] { return ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) return errno;
        out = handle_of(fd);
        return 0;
    }
#endif
    return e;
}

int os_open_at(os_handle dir, const char *name, unsigned how, os_handle &out)
{
    return open_in(fd_of(dir), name, how, mode_for(how), out);
}

int os_info_at(os_handle dir, const char *name, bool follow, file_info &out)
{
    struct stat st;
    if (::fstatat(fd_of(dir), name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    to_info(st, out);
    return 0;
}

int os_unlink_at(os_handle dir, const char *name)
{
    if (int e = change_allowed(os_change::unlink, os_handle::none, name)) return e;
    if (retry([&] { return ::unlinkat(fd_of(dir), name, 0); }) != 0) return errno;
    change_made(os_change::unlink, os_handle::none, name);
    return 0;
}

int os_create_unnamed_at(os_handle dir, os_handle &out)
{
    if (test_hooks.no_unnamed) return ENOTSUP;
#if defined(O_TMPFILE)
    int fd = retry([&] { return ::openat(fd_of(dir), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); });
    if (fd < 0) return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? ENOTSUP : errno;
    out = handle_of(fd);
    return 0;
#else
    (void)dir, (void)out;
    return ENOTSUP;
#endif
}

int os_link_unnamed_at(os_handle h, os_handle dir, const char *name)
{
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
    if (int e = change_allowed(os_change::create, h, name)) return e;
    int r = retry([&] { return ::linkat(fd_of(h), "", fd_of(dir), name, AT_EMPTY_PATH); });
    int e = r != 0 ? errno : 0;
    if (e == ENOENT || e == EPERM || e == EINVAL) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_of(h));
        r = retry([&] { return ::linkat(AT_FDCWD, proc, fd_of(dir), name, AT_SYMLINK_FOLLOW); });
        e = r != 0 ? errno : 0;
        if (e == ENOENT || e == EPERM || e == EINVAL) e = ENOTSUP;
    }
    if (e != 0) return e;
    change_made(os_change::create, h, name);
    return 0;
#else
    (void)h, (void)dir, (void)name;
    return ENOTSUP;
#endif
}

int os_reserve(os_handle h, std::uint64_t size)
{
    if (int e = change_allowed(os_change::reserve, h)) return e;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (retry([&] { return ::fallocate(fd_of(h), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); }) != 0) {
        /* File systems that cannot reserve are written as they come. */
        int e = errno;
        if (e != EOPNOTSUPP && e != ENOTSUP && e != ENOSYS && e != EINVAL) return e;
        return 0;
    }
#else
    (void)size;
#endif
    change_made(os_change::reserve, h);
    return 0;
}

} // namespace cfgfile::detail

#endif
