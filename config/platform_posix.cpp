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
#include <unistd.h>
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

/* The test hooks' view of an interruption: the call is not made and fails
   as an interrupted one would. */
bool interrupted()
{
    if (test_hooks.interrupt && test_hooks.interrupt()) {
        errno = EINTR;
        return true;
    }
    return false;
}

/* False, with the errno of the test hooks' failure, when the change is
   not to be made. */
bool before(os_change what, os_handle h, const char *path = nullptr)
{
    return change_allowed(os_event{what, h, path});
}

/* The test hooks' view of a handle whose file system keeps no records. */
bool records_off(os_handle h)
{
    return test_hooks.no_records || (test_hooks.keeps_records && !test_hooks.keeps_records(h));
}

void after(os_change what, os_handle h, const char *path = nullptr)
{
    if (test_hooks.change) test_hooks.change(os_event{what, h, path}, true);
}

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

bool to_info(const struct stat &st, file_info &out)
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
    return true;
}

/* The data of fd on the medium itself.  macOS's fsync leaves it in the
   drive's cache, which F_FULLFSYNC flushes too; file systems that do not
   know that call (some network ones) get fsync. */
bool full_sync(int fd)
{
#if defined(F_FULLFSYNC)
    if (retry([&] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return true;
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return false;
#endif
    return retry([&] { return ::fsync(fd); }) == 0;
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
bool directory_of(const char *path, char (&dir)[PATH_MAX])
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        std::size_t n = static_cast<std::size_t>(slash - path);
        if (n >= sizeof dir) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    return true;
}

/* open(2) of path in dirfd (AT_FDCWD: the current directory) as os_open
   describes how. */
os_handle open_in(int dirfd, const char *path, unsigned how)
{
    int flags = O_CLOEXEC;
    if ((how & open_read) && (how & open_write)) flags |= O_RDWR;
    else if (how & open_write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (how & open_create) flags |= O_CREAT | O_EXCL;
    if (how & open_nofollow) flags |= O_NOFOLLOW;
    if (how & open_nonblock) flags |= O_NONBLOCK;
    mode_t mode = (how & open_private) ? 0600 : 0666;
    if ((how & open_create) && !before(os_change::create, os_handle::none, path)) return os_handle::none;
    int fd = retry([&] { return ::openat(dirfd, path, flags, mode); });
    if (fd >= 0 && (how & open_create)) after(os_change::create, handle_of(fd), path);
    return handle_of(fd);
}

} // namespace

os_handle os_open(const char *path, unsigned how) { return open_in(AT_FDCWD, path, how); }

os_handle os_open_directory(const char *path)
{
    return handle_of(retry([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

void os_close(os_handle h)
{
    if (h != os_handle::none) ::close(fd_of(h));
}

bool os_set_blocking(os_handle h)
{
    int flags = ::fcntl(fd_of(h), F_GETFL);
    return flags != -1 && ::fcntl(fd_of(h), F_SETFL, flags & ~O_NONBLOCK) != -1;
}

bool os_owned(const file_info &info)
{
    /* Asked only where ownership matters: the identity may change while a
       process runs. */
    return info.owner == static_cast<std::uint64_t>(::geteuid());
}

bool os_info(os_handle h, file_info &out)
{
    struct stat st;
    return ::fstat(fd_of(h), &st) == 0 && to_info(st, out);
}

bool os_info_of(const char *path, bool follow, file_info &out)
{
    struct stat st;
    int r = follow ? ::stat(path, &st) : ::lstat(path, &st);
    return r == 0 && to_info(st, out);
}

std::ptrdiff_t os_read(os_handle h, void *buf, std::size_t n)
{
    return retry([&] { return ::read(fd_of(h), buf, n); });
}

bool os_write_all(os_handle h, const void *p, std::size_t n)
{
    const char *at = static_cast<const char *>(p);
    if (!before(os_change::write, h)) return false;
    while (n > 0) {
        ssize_t w = retry([&] { return ::write(fd_of(h), at, n); });
        if (w < 0) return false;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    after(os_change::write, h);
    return true;
}

bool os_rewind(os_handle h)
{
    return ::lseek(fd_of(h), 0, SEEK_SET) == 0;
}

bool os_seek(os_handle h, std::uint64_t offset)
{
    return ::lseek(fd_of(h), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool os_truncate(os_handle h, std::uint64_t size)
{
    if (!before(os_change::truncate, h)) return false;
    if (retry([&] { return ::ftruncate(fd_of(h), static_cast<off_t>(size)); }) != 0) return false;
    after(os_change::truncate, h);
    return true;
}

bool os_sync(os_handle h)
{
    if (!before(os_change::sync, h)) return false;
    /* EINVAL: a handle of something that cannot be synced. */
    if (!full_sync(fd_of(h)) && errno != EINVAL) return false;
    after(os_change::sync, h);
    return true;
}

bool os_lock(os_handle h, bool exclusive)
{
    if (retry([&] { return ::flock(fd_of(h), exclusive ? LOCK_EX : LOCK_SH); }) == 0) return true;
    /* A file system without locks (some network and FUSE mounts) is used
       unlocked, as it would be without this library's locks.  NFS emulates
       flock with byte-range locks, which refuse (EBADF) a handle opened
       only for reading, such as a directory's. */
    return errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS || errno == ENOLCK || errno == EBADF;
}

bool os_unlink(const char *path)
{
    if (!before(os_change::unlink, os_handle::none, path)) return false;
    if (retry([&] { return ::unlink(path); }) != 0) return false;
    after(os_change::unlink, os_handle::none, path);
    return true;
}

record_status os_get_record(os_handle h, char *buf, std::size_t size, std::size_t &len)
{
    if (records_off(h)) return record_status::unsupported;
    /* Asked for its length first: most files have none, and the kernel
       clears a buffer of the size asked for before it looks. */
    ssize_t n = retry([&] { return get_attribute(fd_of(h), nullptr, 0); });
    if (n > static_cast<ssize_t>(size)) {
        errno = ERANGE;
        return record_status::failed;
    }
    if (n >= 0) n = retry([&] { return get_attribute(fd_of(h), buf, size); });
    if (n >= 0) {
        len = static_cast<std::size_t>(n);
        return record_status::found;
    }
    if (no_attribute(errno)) return record_status::absent;
    if (no_attributes_here(errno)) return record_status::unsupported;
    return record_status::failed;
}

bool os_set_record(os_handle h, const char *data, std::size_t len)
{
    if (records_off(h)) {
        errno = ENOTSUP;
        return false;
    }
    if (!before(os_change::set_record, h)) return false;
    if (retry([&] { return set_attribute(fd_of(h), data, len); }) != 0) {
        if (no_attributes_here(errno)) errno = ENOTSUP;
        return false;
    }
    after(os_change::set_record, h);
    return true;
}

record_status os_remove_record(os_handle h)
{
    if (records_off(h)) return record_status::unsupported;
    if (!before(os_change::remove_record, h)) return record_status::failed;
    if (retry([&] { return remove_attribute(fd_of(h)); }) != 0) {
        if (no_attribute(errno)) return record_status::absent;
        if (no_attributes_here(errno)) return record_status::unsupported;
        return record_status::failed;
    }
    after(os_change::remove_record, h);
    return record_status::found;
}

bool os_current_directory(char *buf, std::size_t size)
{
    return ::getcwd(buf, size) != nullptr;
}

/* ---- names reached through a directory held open ------------------------ */

os_handle os_open_parent(const char *path, const char *&leaf)
{
    const char *slash = std::strrchr(path, '/');
    leaf = slash ? slash + 1 : path;
    if (*leaf == '\0') {
        errno = EISDIR;
        return os_handle::none;
    }
    char dir[PATH_MAX];
    if (!directory_of(path, dir)) return os_handle::none;
    os_handle h = os_open_directory(dir);
#if defined(O_PATH)
    /* A directory that may be searched but not read: its names are still
       reached through it. */
    if (h == os_handle::none && errno == EACCES)
        h = handle_of(retry([&] { return ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
#endif
    return h;
}

os_handle os_open_at(os_handle dir, const char *name, unsigned how) { return open_in(fd_of(dir), name, how); }

bool os_info_at(os_handle dir, const char *name, bool follow, file_info &out)
{
    struct stat st;
    return ::fstatat(fd_of(dir), name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && to_info(st, out);
}

bool os_unlink_at(os_handle dir, const char *name)
{
    if (!before(os_change::unlink, os_handle::none, name)) return false;
    if (retry([&] { return ::unlinkat(fd_of(dir), name, 0); }) != 0) return false;
    after(os_change::unlink, os_handle::none, name);
    return true;
}

os_handle os_create_unnamed_at(os_handle dir)
{
    if (test_hooks.no_unnamed) {
        errno = ENOTSUP;
        return os_handle::none;
    }
#if defined(O_TMPFILE)
    int fd = retry([&] { return ::openat(fd_of(dir), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); });
    if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL)) errno = ENOTSUP;
    return handle_of(fd);
#else
    (void)dir;
    errno = ENOTSUP;
    return os_handle::none;
#endif
}

bool os_link_unnamed_at(os_handle h, os_handle dir, const char *name)
{
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
    if (!before(os_change::create, h, name)) return false;
    int r = retry([&] { return ::linkat(fd_of(h), "", fd_of(dir), name, AT_EMPTY_PATH); });
    if (r != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_of(h));
        r = retry([&] { return ::linkat(AT_FDCWD, proc, fd_of(dir), name, AT_SYMLINK_FOLLOW); });
        if (r != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) errno = ENOTSUP;
    }
    if (r != 0) return false;
    after(os_change::create, h, name);
    return true;
#else
    (void)h, (void)dir, (void)name;
    errno = ENOTSUP;
    return false;
#endif
}

bool os_reserve(os_handle h, std::uint64_t size)
{
    if (!before(os_change::reserve, h)) return false;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (retry([&] { return ::fallocate(fd_of(h), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); }) != 0) {
        /* File systems that cannot reserve are written as they come. */
        if (errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS && errno != EINVAL) return false;
        return true;
    }
#else
    (void)size;
#endif
    after(os_change::reserve, h);
    return true;
}

} // namespace cfgfile::detail

#endif
