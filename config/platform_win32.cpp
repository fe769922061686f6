// SPDX-License-Identifier: MIT
/*
 * The platform seam on Windows: handles from CreateFileW, with paths taken
 * as UTF-8 and converted to UTF-16.  Bytes go through ReadFile and
 * WriteFile untouched: no C runtime text mode anywhere.
 *
 * Locks.  Windows byte-range locks are mandatory: a locked range refuses
 * the reads and writes of every other handle.  The locks here cover one
 * byte far beyond any data (lock_offset), so they only make lockers take
 * turns, as flock(2) does, and never refuse a read.  Like flock, they
 * belong to the handle: two handles of one process take turns too, and a
 * lock ends when its handle is closed.  A directory cannot be locked that
 * way; its turn is a named mutex of the session, named after the
 * directory's identity, owned by the locking thread until it closes the
 * handle (and released by Windows when the thread or process dies).
 *
 * Deleting.  Files are opened with FILE_SHARE_DELETE, so a name can be
 * removed while the file is open.  Where the system knows POSIX semantics
 * (Windows 10 1709 on, NTFS) the name goes at once; elsewhere it goes when
 * the last handle closes, which the updater's order of closing allows for.
 *
 * What Windows lacks here: the names of a directory cannot be synced (NTFS
 * journals them itself), and no update record is kept: an update that a
 * crash interrupts during its copy is not finished by the next call (the
 * README says what to do).  Win32 errors become the errno codes of POSIX
 * through one table, win32_errors.
 */
#if defined(_WIN32)

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#if defined(_MSC_VER)
#pragma comment(lib, "advapi32.lib")
#endif

namespace cfgfile::detail {

namespace {

/* The locked byte: far beyond the data of any file, where a lock refuses
   no read or write. */
constexpr DWORD lock_offset_high = 0x40000000;

struct error_entry {
    DWORD win32;
    int posix;
};

/* Win32 errors and the errno each becomes; any other is EIO. */
constexpr error_entry win32_errors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NO_UNICODE_TRANSLATION, EINVAL},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_INVALID_FUNCTION, ENOTSUP},
    {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {ERROR_BUSY, EBUSY},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_OPERATION_ABORTED, EINTR},
};

int errno_of(DWORD error)
{
    for (const error_entry &e : win32_errors) {
        if (e.win32 == error) return e.posix;
    }
    return EIO;
}

/* Sets errno from the last Win32 error; false for the caller to return. */
bool failed()
{
    errno = errno_of(::GetLastError());
    return false;
}

HANDLE win_of(os_handle h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }
os_handle handle_of(HANDLE h)
{
    return h == INVALID_HANDLE_VALUE ? os_handle::none : static_cast<os_handle>(reinterpret_cast<std::intptr_t>(h));
}

/* False, with the errno of the test hooks' failure, when the change is
   not to be made. */
bool before(os_change what, os_handle h, const char *path = nullptr)
{
    return change_allowed(os_event{what, h, path});
}

void after(os_change what, os_handle h, const char *path = nullptr)
{
    if (test_hooks.change) test_hooks.change(os_event{what, h, path}, true);
}

/* The test hooks' interruption: the call is not made, as if it had been
   interrupted and then retried. */
void skip_interruptions()
{
    while (test_hooks.interrupt && test_hooks.interrupt()) {
    }
}

/* A UTF-8 path as UTF-16, in place. */
struct wide_path {
    wchar_t text[4096];
    bool ok = false;

    explicit wide_path(const char *path)
    {
        int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, text, int(sizeof text / sizeof text[0]));
        if (n > 0) {
            ok = true;
        } else {
            errno = ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EINVAL;
        }
    }
};

/* Windows refuses to open a directory as a file with "access denied". */
void directory_is_eisdir(const wide_path &w)
{
    DWORD attributes = ::GetFileAttributesW(w.text);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) errno = EISDIR;
}

/* Windows says "path not found" also where a file stands in place of one
   of the path's directories, which POSIX tells as ENOTDIR. */
void file_as_directory_is_enotdir(const wide_path &w)
{
    wchar_t prefix[sizeof w.text / sizeof w.text[0]];
    std::size_t n = 0;
    for (; w.text[n]; ++n) prefix[n] = w.text[n];
    while (n-- > 0) {
        if (prefix[n] != L'\\' && prefix[n] != L'/') continue;
        prefix[n] = L'\0';
        DWORD attributes = ::GetFileAttributesW(prefix);
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) errno = ENOTDIR;
        return;
    }
}

/* A protected DACL that grants this process's user, and the system, all
   access: the form of mode 0600. */
struct owner_only {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    explicit owner_only(bool wanted)
    {
        if (!wanted) return;
        HANDLE token;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        alignas(8) unsigned char buf[512];
        DWORD got;
        wchar_t *sid = nullptr;
        if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &got) &&
            ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, &sid)) {
            wchar_t sddl[256];
            std::size_t n = 0;
            const wchar_t *parts[] = {L"D:P(A;;FA;;;", sid, L")(A;;FA;;;SY)"};
            for (const wchar_t *p : parts) {
                for (; *p && n + 1 < sizeof sddl / sizeof sddl[0]; ++p) sddl[n++] = *p;
            }
            sddl[n] = L'\0';
            if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
                attributes.lpSecurityDescriptor = descriptor;
            ::LocalFree(sid);
        }
        ::CloseHandle(token);
    }
    ~owner_only()
    {
        if (descriptor) ::LocalFree(descriptor);
    }
};

/* The directories this thread has locked, and the mutex of each: the
   mutex is released when the directory's handle is closed. */
struct directory_turn {
    HANDLE directory = nullptr;
    HANDLE mutex = nullptr;
};
thread_local directory_turn directory_turns[4];

bool lock_directory(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return failed();
    wchar_t name[64];
    static const wchar_t hex[] = L"0123456789abcdef";
    std::uint64_t parts[2] = {info.dwVolumeSerialNumber,
                              (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    std::size_t n = 0;
    for (const wchar_t *p = L"Local\\cfgfile-directory-"; *p; ++p) name[n++] = *p;
    for (std::uint64_t part : parts) {
        for (int shift = 60; shift >= 0; shift -= 4) name[n++] = hex[(part >> shift) & 15];
        name[n++] = L'-';
    }
    name[n - 1] = L'\0';

    directory_turn *slot = nullptr;
    for (directory_turn &t : directory_turns) {
        if (!t.directory) {
            slot = &t;
            break;
        }
    }
    if (!slot) {
        errno = ENOLCK;
        return false;
    }
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (!mutex) return failed();
    /* An abandoned mutex is owned all the same: its owner died. */
    DWORD r = ::WaitForSingleObject(mutex, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        bool ok = failed();
        ::CloseHandle(mutex);
        return ok;
    }
    slot->directory = h;
    slot->mutex = mutex;
    return true;
}

void unlock_directory(HANDLE h)
{
    for (directory_turn &t : directory_turns) {
        if (t.directory == h) {
            ::ReleaseMutex(t.mutex);
            ::CloseHandle(t.mutex);
            t = directory_turn{};
        }
    }
}

/* Whether the file's owner is this process's user (or the owner its new
   files get, the Administrators group for an elevated one). */
bool owned_by_us(HANDLE h)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return true;                  /* a file system without owners */
    bool mine = false;
    HANDLE token;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        alignas(8) unsigned char buf[512];
        DWORD got;
        if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &got))
            mine = ::EqualSid(owner, reinterpret_cast<TOKEN_USER *>(buf)->User.Sid);
        if (!mine && ::GetTokenInformation(token, TokenOwner, buf, sizeof buf, &got))
            mine = ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER *>(buf)->Owner);
        ::CloseHandle(token);
    }
    ::LocalFree(descriptor);
    return mine;
}

/* file_info::owner on Windows: whether the owner is this process's user,
   asked of the file's security descriptor when it is looked at. */
constexpr std::uint64_t owner_ours = 1, owner_other = 2;

/* file_info::modified on Windows.  NTFS may move a file's last-write time
   only when a writer's handle closes, so it cannot tell that a file is
   unchanged since it was read: each look gets a time of its own, and an
   update copies its whole text back. */
std::int64_t fresh_time()
{
    static std::atomic<std::int64_t> looks{0};
    return ++looks;
}

bool is_directory(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info;
    return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

os_handle open_wide(const wide_path &w, DWORD access, DWORD disposition, DWORD flags,
                    SECURITY_ATTRIBUTES *security = nullptr)
{
    skip_interruptions();
    HANDLE h = ::CreateFileW(w.text, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                             disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        failed();
        if (errno == EACCES) directory_is_eisdir(w);
        if (errno == ENOENT) file_as_directory_is_enotdir(w);
    }
    return handle_of(h);
}

} // namespace

os_handle os_open(const char *path, unsigned how)
{
    wide_path w(path);
    if (!w.ok) return os_handle::none;
    DWORD access = 0;
    if (how & open_read) access |= GENERIC_READ;
    if (how & open_write) access |= GENERIC_WRITE;
    DWORD disposition = (how & open_create) ? CREATE_NEW : OPEN_EXISTING;
    /* Not following: the reparse point itself is opened, and refused. */
    DWORD flags = FILE_ATTRIBUTE_NORMAL | ((how & open_nofollow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    owner_only owner((how & open_private) != 0);
    if ((how & open_create) && !before(os_change::create, os_handle::none, path)) return os_handle::none;
    os_handle h = open_wide(w, access, disposition, flags, (how & open_private) ? &owner.attributes : nullptr);
    if (h == os_handle::none) return h;
    if (how & open_nofollow) {
        BY_HANDLE_FILE_INFORMATION info;
        if (::GetFileType(win_of(h)) == FILE_TYPE_DISK && ::GetFileInformationByHandle(win_of(h), &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            ::CloseHandle(win_of(h));
            errno = ELOOP;
            return os_handle::none;
        }
    }
    if (how & open_create) after(os_change::create, h, path);
    return h;
}

os_handle os_open_directory(const char *path)
{
    wide_path w(path);
    if (!w.ok) return os_handle::none;
    os_handle h = open_wide(w, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h != os_handle::none && !is_directory(win_of(h))) {
        ::CloseHandle(win_of(h));
        errno = ENOTDIR;
        return os_handle::none;
    }
    return h;
}

void os_close(os_handle h)
{
    if (h == os_handle::none) return;
    unlock_directory(win_of(h));
    ::CloseHandle(win_of(h));
}

bool os_set_blocking(os_handle) { return true; }

bool os_info(os_handle h, file_info &out)
{
    HANDLE w = win_of(h);
    DWORD type = ::GetFileType(w);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return failed();
        out = file_info{};
        out.kind = file_kind::other;
        out.links = 1;
        out.owner = owner_ours;
        out.modified = fresh_time();
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(w, &info)) return failed();
    out.id = file_id{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    out.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? file_kind::symlink
             : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)     ? file_kind::directory
                                                                      : file_kind::regular;
    out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.links = info.nNumberOfLinks;
    out.owner = owned_by_us(w) ? owner_ours : owner_other;
    out.modified = fresh_time();
    return true;
}

bool os_owned(const file_info &info) { return info.owner == owner_ours; }

bool os_info_of(const char *path, bool follow, file_info &out)
{
    wide_path w(path);
    if (!w.ok) return false;
    /* Attributes alone: such a handle neither reads nor conflicts with a
       lock. */
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    os_handle h = open_wide(w, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING, flags);
    if (h == os_handle::none) return false;
    bool ok = os_info(h, out);
    int e = errno;
    ::CloseHandle(win_of(h));
    errno = e;
    return ok;
}

std::ptrdiff_t os_read(os_handle h, void *buf, std::size_t n)
{
    skip_interruptions();
    DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n), got = 0;
    if (::ReadFile(win_of(h), buf, want, &got, nullptr)) return std::ptrdiff_t(got);
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    errno = errno_of(e);
    return -1;
}

bool os_write_all(os_handle h, const void *p, std::size_t n)
{
    const char *at = static_cast<const char *>(p);
    if (!before(os_change::write, h)) return false;
    while (n > 0) {
        skip_interruptions();
        DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n), put = 0;
        if (!::WriteFile(win_of(h), at, want, &put, nullptr)) return failed();
        at += put;
        n -= put;
    }
    after(os_change::write, h);
    return true;
}

bool os_rewind(os_handle h)
{
    LARGE_INTEGER zero{};
    return ::SetFilePointerEx(win_of(h), zero, nullptr, FILE_BEGIN) || failed();
}

bool os_seek(os_handle h, std::uint64_t offset)
{
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    return ::SetFilePointerEx(win_of(h), at, nullptr, FILE_BEGIN) || failed();
}

bool os_truncate(os_handle h, std::uint64_t size)
{
    if (!before(os_change::truncate, h)) return false;
    /* Unlike SetEndOfFile, this leaves the file position where it was, as
       ftruncate(2) does. */
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = LONGLONG(size);
    skip_interruptions();
    if (!::SetFileInformationByHandle(win_of(h), FileEndOfFileInfo, &end, sizeof end)) return failed();
    after(os_change::truncate, h);
    return true;
}

bool os_sync(os_handle h)
{
    if (!before(os_change::sync, h)) return false;
    HANDLE w = win_of(h);
    /* Pipes, consoles and directories cannot be flushed: they succeed. */
    if (::GetFileType(w) == FILE_TYPE_DISK && !is_directory(w)) {
        skip_interruptions();
        if (!::FlushFileBuffers(w)) return failed();
    }
    after(os_change::sync, h);
    return true;
}

bool os_lock(os_handle h, bool exclusive)
{
    HANDLE w = win_of(h);
    if (is_directory(w)) return lock_directory(w);
    skip_interruptions();
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    if (::LockFileEx(w, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at)) return true;
    /* A file system without locks is used unlocked, as on POSIX. */
    DWORD e = ::GetLastError();
    if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED || e == ERROR_CALL_NOT_IMPLEMENTED) return true;
    errno = errno_of(e);
    return false;
}

bool os_unlink(const char *path)
{
    wide_path w(path);
    if (!w.ok) return false;
    if (!before(os_change::unlink, os_handle::none, path)) return false;
    DWORD attributes = ::GetFileAttributesW(w.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = EISDIR;
        return false;
    }
    /* The name itself, a link included, never what it leads to. */
    os_handle h = open_wide(w, DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (h == os_handle::none) return false;
    /* FileDispositionInfoEx with FILE_DISPOSITION_FLAG_DELETE and _POSIX_SEMANTICS,
       spelt out: older headers lack them. */
    const auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    struct {
        DWORD flags;
    } now{0x1 | 0x2};
    FILE_DISPOSITION_INFO at_close{TRUE};
    bool ok = ::SetFileInformationByHandle(win_of(h), disposition_info_ex, &now, sizeof now) ||
              ::SetFileInformationByHandle(win_of(h), FileDispositionInfo, &at_close, sizeof at_close);
    int e = ok ? 0 : errno_of(::GetLastError());
    ::CloseHandle(win_of(h));
    if (!ok) {
        errno = e;
        return false;
    }
    after(os_change::unlink, os_handle::none, path);
    return true;
}

record_status os_get_record(os_handle, char *, std::size_t, std::size_t &)
{
    return record_status::unsupported;
}

bool os_set_record(os_handle, const char *, std::size_t)
{
    errno = ENOTSUP;
    return false;
}

record_status os_remove_record(os_handle) { return record_status::unsupported; }

bool os_current_directory(char *buf, std::size_t size)
{
    wchar_t wide[4096];
    DWORD n = ::GetCurrentDirectoryW(DWORD(sizeof wide / sizeof wide[0]), wide);
    if (n == 0) return failed();
    if (n >= sizeof wide / sizeof wide[0]) {
        errno = ENAMETOOLONG;
        return false;
    }
    int m = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, buf, int(size), nullptr, nullptr);
    if (m <= 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

/* ---- names reached through a directory held open ------------------------
   Windows has no *at calls: the directory's path is asked of its handle
   each time, so that a directory of the path renamed or replaced by a link
   since it was opened is not taken, and the name is reached from there. */

namespace {

/* name in the directory dir, as a UTF-8 path into out. */
bool path_at(os_handle dir, const char *name, char *out, std::size_t size)
{
    wchar_t wide[4096];
    DWORD n = ::GetFinalPathNameByHandleW(win_of(dir), wide, DWORD(sizeof wide / sizeof wide[0]),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return failed();
    if (n >= sizeof wide / sizeof wide[0]) {
        errno = ENAMETOOLONG;
        return false;
    }
    /* Without the \\?\ prefix, so that a device name such as NUL is
       still the device, as it is for os_open. */
    const wchar_t *from = wide;
    if (n > 6 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] == L'?' && wide[3] == L'\\') {
        if (wide[5] == L':') {
            from = wide + 4;
        } else if (wide[4] == L'U' && wide[5] == L'N' && wide[6] == L'C' && wide[7] == L'\\') {
            from = wide + 6;
            wide[6] = L'\\';
        }
    }
    int m = ::WideCharToMultiByte(CP_UTF8, 0, from, -1, out, int(size), nullptr, nullptr);
    std::size_t at = m > 0 ? std::size_t(m - 1) : 0, len = std::strlen(name);
    if (m <= 0 || at + 1 + len >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (at > 0 && out[at - 1] != '\\') out[at++] = '\\';
    std::memcpy(out + at, name, len + 1);
    return true;
}

constexpr std::size_t at_path_size = 3 * 4096;

} // namespace

os_handle os_open_parent(const char *path, const char *&leaf)
{
    const char *last = nullptr;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') last = p;
    }
    leaf = last ? last + 1 : path;
    if (*leaf == '\0') {
        errno = EISDIR;
        return os_handle::none;
    }
    if (!last) return os_open_directory(".");
    char dir[at_path_size];
    std::size_t n = static_cast<std::size_t>(last - path);
    if (n + 2 >= sizeof dir) {
        errno = ENAMETOOLONG;
        return os_handle::none;
    }
    std::memcpy(dir, path, n);
    /* "C:\\x" and "\\x": the root itself. */
    if (n == 0 || (n == 2 && path[1] == ':')) dir[n++] = '\\';
    dir[n] = '\0';
    return os_open_directory(dir);
}

os_handle os_open_at(os_handle dir, const char *name, unsigned how)
{
    char path[at_path_size];
    return path_at(dir, name, path, sizeof path) ? os_open(path, how) : os_handle::none;
}

bool os_info_at(os_handle dir, const char *name, bool follow, file_info &out)
{
    char path[at_path_size];
    return path_at(dir, name, path, sizeof path) && os_info_of(path, follow, out);
}

bool os_unlink_at(os_handle dir, const char *name)
{
    char path[at_path_size];
    return path_at(dir, name, path, sizeof path) && os_unlink(path);
}

os_handle os_create_unnamed_at(os_handle)
{
    errno = ENOTSUP;
    return os_handle::none;
}

bool os_link_unnamed_at(os_handle, os_handle, const char *)
{
    errno = ENOTSUP;
    return false;
}

bool os_reserve(os_handle h, std::uint64_t size)
{
    if (!before(os_change::reserve, h)) return false;
    /* The allocation beyond the end, which the end of file leaves as it
       is; a file system that cannot reserve is written as it comes. */
    FILE_STANDARD_INFO now;
    if (::GetFileInformationByHandleEx(win_of(h), FileStandardInfo, &now, sizeof now) &&
        now.AllocationSize.QuadPart < LONGLONG(size)) {
        FILE_ALLOCATION_INFO want;
        want.AllocationSize.QuadPart = LONGLONG(size);
        if (!::SetFileInformationByHandle(win_of(h), FileAllocationInfo, &want, sizeof want)) {
            DWORD e = ::GetLastError();
            if (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) {
                errno = ENOSPC;
                return false;
            }
        }
    }
    after(os_change::reserve, h);
    return true;
}

} // namespace cfgfile::detail

#endif
