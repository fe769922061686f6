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
 * way; its turn is a named mutex, named after the directory's identity,
 * owned by the locking thread until it closes the handle (and released by
 * Windows when the thread or process dies).  The mutex is global, so that
 * the sessions of different users (a service and a desktop) take turns,
 * unless this process may not make or open global objects: then it is the
 * session's own.
 *
 * Deleting.  Files are opened with FILE_SHARE_DELETE, so a name can be
 * removed while the file is open.  Where the system knows POSIX semantics
 * (Windows 10 1709 on, NTFS) the name goes at once; elsewhere it goes when
 * the last handle closes, which the updater's order of closing allows for.
 *
 * The update record is the alternate data stream "<file>:cfgfile.update",
 * which NTFS keeps with the file through renames of its names.  It is
 * written when set and flushed when the file is synced, as fsync(2)
 * covers an extended attribute; a file system without named streams (FAT,
 * exFAT, many shares) refuses to open one, and then no record is kept.
 *
 * What Windows lacks here: the names of a directory cannot be synced (NTFS
 * journals them itself).  Win32 errors become the errno codes of POSIX
 * through one table, win32_errors.
 */
#if defined(_WIN32)

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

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

/* The last Win32 error, as an errno value. */
int last_error() { return errno_of(::GetLastError()); }

HANDLE win_of(os_handle h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }
os_handle handle_of(HANDLE h)
{
    return h == INVALID_HANDLE_VALUE ? os_handle::none : static_cast<os_handle>(reinterpret_cast<std::intptr_t>(h));
}

/* The test hooks' interruption: the call is not made, as if it had been
   interrupted and then retried. */
void skip_interruptions()
{
    while (test_hooks.interrupt && test_hooks.interrupt()) {
    }
}

/* A UTF-8 path as UTF-16, in place; error is 0 when it converted. */
struct wide_path {
    wchar_t text[4096];
    int error = 0;

    explicit wide_path(const char *path)
    {
        int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, text, int(sizeof text / sizeof text[0]));
        if (n <= 0) error = ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EINVAL;
    }
};

/* Windows refuses to open a directory as a file with "access denied":
   EISDIR for a directory, else EACCES. */
int directory_is_eisdir(const wide_path &w)
{
    DWORD attributes = ::GetFileAttributesW(w.text);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EACCES;
}

/* Windows says "path not found" also where a file stands in place of one
   of the path's directories, which POSIX tells as ENOTDIR; else ENOENT. */
int file_as_directory_is_enotdir(const wide_path &w)
{
    wchar_t prefix[sizeof w.text / sizeof w.text[0]];
    std::size_t n = 0;
    for (; w.text[n]; ++n) prefix[n] = w.text[n];
    while (n-- > 0) {
        if (prefix[n] != L'\\' && prefix[n] != L'/') continue;
        prefix[n] = L'\0';
        DWORD attributes = ::GetFileAttributesW(prefix);
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ENOENT : ENOTDIR;
    }
    return ENOENT;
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

/* The global mutexes of directory turns are made open to every logged-on
   user, to wait on and release (the creator's default would shut out the
   other users, and they would then take no turn with it); none is given
   the right to change or delete it. */
SECURITY_ATTRIBUTES *turn_security()
{
    static SECURITY_ATTRIBUTES attributes = [] {
        SECURITY_ATTRIBUTES a{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        PSECURITY_DESCRIPTOR d = nullptr;
        /* SYNCHRONIZE | MUTEX_MODIFY_STATE for authenticated users, all
           access for the system; kept for the life of the process. */
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100001;;;AU)(A;;0x001F0001;;;SY)",
                                                                   SDDL_REVISION_1, &d, nullptr))
            a.lpSecurityDescriptor = d;
        return a;
    }();
    return &attributes;
}

/* Takes the turn of the directory h for this thread: a named mutex,
   global where this process may make or open one, else its session's. */
int lock_directory(HANDLE h, DWORD wait_ms)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return last_error();
    wchar_t name[64];
    static const wchar_t hex[] = L"0123456789abcdef";
    std::uint64_t parts[2] = {info.dwVolumeSerialNumber,
                              (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    std::size_t n = 0;
    for (const wchar_t *p = L"Global\\cfgfile-directory-"; *p; ++p) name[n++] = *p;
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
    if (!slot) return ENOLCK;
    HANDLE mutex = ::CreateMutexExW(turn_security(), name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (!mutex && (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PRIVILEGE_NOT_HELD)) {
        /* Refused the global namespace (an app container, a policy), or a
           global mutex of that name that grants us nothing: the session's
           own, which keeps apart the updates of this session alone. */
        const wchar_t local[] = L"Local\\";
        for (std::size_t i = 0; i < 6; ++i) name[i + 1] = local[i];
        mutex = ::CreateMutexExW(nullptr, name + 1, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    }
    if (!mutex) return last_error();
    /* An abandoned mutex is owned all the same: its owner died. */
    DWORD r = ::WaitForSingleObject(mutex, wait_ms);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        int e = r == WAIT_TIMEOUT ? ETIMEDOUT : last_error();
        ::CloseHandle(mutex);
        return e;
    }
    slot->directory = h;
    slot->mutex = mutex;
    return 0;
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

int open_wide(const wide_path &w, DWORD access, DWORD disposition, DWORD flags, os_handle &out,
              SECURITY_ATTRIBUTES *security = nullptr)
{
    skip_interruptions();
    HANDLE h = ::CreateFileW(w.text, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                             disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        int e = last_error();
        if (e == EACCES) return directory_is_eisdir(w);
        if (e == ENOENT) return file_as_directory_is_enotdir(w);
        return e;
    }
    out = handle_of(h);
    return 0;
}

/* path made absolute in the \\\\?\\ form (a drive \\\\?\\C:\\..., a share
   \\\\?\\UNC\\server\\share\\...) into out, room units. */
int full_path(const wchar_t *path, wchar_t *out, std::size_t room)
{
    /* GetFullPathNameW resolves against the current directory (of the
       path's drive, for "C:name"), turns '/' into '\\' and drops "." and
       "..", all of which must be done here: a \\?\ path is opened as it
       stands.  It is written 8 units in, where the prefix fits in front. */
    if (room <= 8) return ENAMETOOLONG;
    DWORD n = ::GetFullPathNameW(path, DWORD(room - 8), out + 8, nullptr);
    if (n == 0) return last_error();
    if (n >= room - 8) return ENAMETOOLONG;
    wchar_t *at = out + 8;
    const wchar_t *prefix = L"\\\\?\\";
    if (at[0] == L'\\' && at[1] == L'\\' && (at[2] == L'?' || at[2] == L'.') && at[3] == L'\\') {
        at[2] = L'?';                    /* already one (\\.\ alike, once full) */
        prefix = L"";
    } else if (at[0] == L'\\' && at[1] == L'\\') {
        prefix = L"\\\\?\\UNC";            /* \\server\share\... */
        ++at;
    }
    std::size_t p = std::wcslen(prefix);
    at -= p;
    for (std::size_t i = 0; i < p; ++i) at[i] = prefix[i];
    std::memmove(out, at, (std::wcslen(at) + 1) * sizeof(wchar_t));
    return 0;
}

/* ---- the update record ---------------------------------------------------

   The record is the named stream ":cfgfile.update" of the file.  It is
   opened by the file's path as Windows gives it for the handle, and the
   stream found must be the file's own: NTFS gives a stream the identity of
   its file, so a stream of another file that took the name in between is
   refused.  Wine keeps such a stream as a file of its own beside the file,
   named "<file>:cfgfile.update"; that one is taken where the file's path
   still leads to the file. */
constexpr wchar_t record_stream[] = L":cfgfile.update";
constexpr std::size_t record_stream_length = sizeof record_stream / sizeof record_stream[0] - 1;

/* Win32 errors by which a file system says it keeps no named streams:
   FAT and exFAT refuse the colon of the name, shares and other drivers the
   call. */
bool no_streams_here(DWORD e)
{
    return e == ERROR_INVALID_NAME || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_PARAMETER ||
           e == ERROR_INVALID_FUNCTION || e == ERROR_CALL_NOT_IMPLEMENTED;
}

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

/* Opens the record stream of file into out: found, absent (no stream and
   disposition OPEN_EXISTING), unsupported, or failed (ENOENT when the
   file's path no longer leads to it). */
record_result open_record_stream(HANDLE file, DWORD access, DWORD disposition, HANDLE &out)
{
    out = INVALID_HANDLE_VALUE;
    wchar_t path[4096 + record_stream_length + 1];
    const DWORD room = DWORD(sizeof path / sizeof path[0] - record_stream_length);
    DWORD n = ::GetFinalPathNameByHandleW(file, path, room, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) n = ::GetFinalPathNameByHandleW(file, path, room, FILE_NAME_OPENED | VOLUME_NAME_DOS);
    if (n == 0) {
        DWORD e = ::GetLastError();
        if (no_streams_here(e)) return {record_status::unsupported};
        return {record_status::failed, errno_of(e)};
    }
    if (n >= room) return {record_status::failed, ENAMETOOLONG};
    for (std::size_t i = 0; i <= record_stream_length; ++i) path[n + i] = record_stream[i];
    skip_interruptions();
    HANDLE stream = ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (stream == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND && disposition == OPEN_EXISTING) return {record_status::absent};
        if (no_streams_here(e)) return {record_status::unsupported};
        return {record_status::failed, errno_of(e)};
    }
    if (!same_file(stream, file)) {
        path[n] = L'\0';
        HANDLE named = ::CreateFileW(path, FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        bool beside = named != INVALID_HANDLE_VALUE && same_file(named, file);
        if (named != INVALID_HANDLE_VALUE) ::CloseHandle(named);
        if (!beside) {
            ::CloseHandle(stream);
            return {record_status::failed, ENOENT};
        }
    }
    out = stream;
    return {record_status::found};
}

/* Records set on files of this thread and not yet flushed: os_sync of the
   file flushes its record too, as fsync(2) covers a file's attributes,
   and os_close closes it unflushed. */
struct pending_record {
    HANDLE file = nullptr;
    HANDLE stream = nullptr;
};
thread_local pending_record pending_records[4];

/* Closes the unflushed record stream of file, if any. */
void drop_pending_record(HANDLE file)
{
    for (pending_record &p : pending_records) {
        if (p.file == file) {
            ::CloseHandle(p.stream);
            p = pending_record{};
        }
    }
}

/* Flushes and closes the record stream written for file, if any. */
int flush_pending_record(HANDLE file)
{
    int e = 0;
    for (pending_record &p : pending_records) {
        if (p.file != file) continue;
        skip_interruptions();
        if (!::FlushFileBuffers(p.stream)) e = last_error();
        ::CloseHandle(p.stream);
        p = pending_record{};
    }
    return e;
}

/* Keeps the written stream open until file is synced; with no room left,
   it is flushed and closed at once. */
int keep_pending_record(HANDLE file, HANDLE stream)
{
    for (pending_record &p : pending_records) {
        if (!p.file) {
            p.file = file;
            p.stream = stream;
            return 0;
        }
    }
    skip_interruptions();
    if (!::FlushFileBuffers(stream)) return last_error();
    ::CloseHandle(stream);
    return 0;
}

/* Marks the file or stream of h for deletion: at once where Windows
   deletes with POSIX semantics, else when its last handle closes. */
int delete_by_handle(HANDLE h)
{
    /* FileDispositionInfoEx with FILE_DISPOSITION_FLAG_DELETE and _POSIX_SEMANTICS,
       spelt out: older headers lack them. */
    const auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    struct {
        DWORD flags;
    } now{0x1 | 0x2};
    FILE_DISPOSITION_INFO at_close{TRUE};
    if (::SetFileInformationByHandle(h, disposition_info_ex, &now, sizeof now) ||
        ::SetFileInformationByHandle(h, FileDispositionInfo, &at_close, sizeof at_close))
        return 0;
    return last_error();
}

} // namespace

int os_open(const char *path, unsigned how, os_handle &out)
{
    wide_path w(path);
    if (w.error) return w.error;
    DWORD access = 0;
    if (how & open_read) access |= GENERIC_READ;
    if (how & open_write) access |= GENERIC_WRITE;
    DWORD disposition = (how & open_create) ? CREATE_NEW : OPEN_EXISTING;
    /* Not following: the reparse point itself is opened, and refused. */
    DWORD flags = FILE_ATTRIBUTE_NORMAL | ((how & open_nofollow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    owner_only owner((how & open_private) != 0);
    if (how & open_create)
        if (int e = change_allowed(os_change::create, os_handle::none, path)) return e;
    os_handle h = os_handle::none;
    if (int e = open_wide(w, access, disposition, flags, h, (how & open_private) ? &owner.attributes : nullptr))
        return e;
    if (how & open_nofollow) {
        BY_HANDLE_FILE_INFORMATION info;
        if (::GetFileType(win_of(h)) == FILE_TYPE_DISK && ::GetFileInformationByHandle(win_of(h), &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            ::CloseHandle(win_of(h));
            return ELOOP;
        }
    }
    if (how & open_create) change_made(os_change::create, h, path);
    out = h;
    return 0;
}

int os_open_directory(const char *path, os_handle &out)
{
    wide_path w(path);
    if (w.error) return w.error;
    os_handle h = os_handle::none;
    if (int e = open_wide(w, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, h))
        return e;
    if (!is_directory(win_of(h))) {
        ::CloseHandle(win_of(h));
        return ENOTDIR;
    }
    out = h;
    return 0;
}

void os_close(os_handle h)
{
    if (h == os_handle::none) return;
    drop_pending_record(win_of(h));
    unlock_directory(win_of(h));
    ::CloseHandle(win_of(h));
}

int os_set_blocking(os_handle) { return 0; }

int os_info(os_handle h, file_info &out)
{
    HANDLE w = win_of(h);
    DWORD type = ::GetFileType(w);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return last_error();
        out = file_info{};
        out.kind = file_kind::other;
        out.links = 1;
        out.owner = owner_ours;
        out.modified = fresh_time();
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(w, &info)) return last_error();
    out.id = file_id{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    out.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? file_kind::symlink
             : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)     ? file_kind::directory
                                                                      : file_kind::regular;
    out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.links = info.nNumberOfLinks;
    out.owner = owned_by_us(w) ? owner_ours : owner_other;
    out.modified = fresh_time();
    return 0;
}

bool os_owned(const file_info &info) { return info.owner == owner_ours; }

int os_info_of(const char *path, bool follow, file_info &out)
{
    wide_path w(path);
    if (w.error) return w.error;
    /* Attributes alone: such a handle neither reads nor conflicts with a
       lock. */
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    os_handle h = os_handle::none;
    if (int e = open_wide(w, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING, flags, h)) return e;
    int e = os_info(h, out);
    ::CloseHandle(win_of(h));
    return e;
}

int os_read(os_handle h, void *buf, std::size_t n, std::size_t &got)
{
    skip_interruptions();
    DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n), read = 0;
    if (::ReadFile(win_of(h), buf, want, &read, nullptr)) {
        got = read;
        return 0;
    }
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) {
        got = 0;
        return 0;
    }
    return errno_of(e);
}

int os_write_all(os_handle h, const void *p, std::size_t n)
{
    const char *at = static_cast<const char *>(p);
    if (int e = change_allowed(os_change::write, h)) return e;
    while (n > 0) {
        skip_interruptions();
        DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n), put = 0;
        if (!::WriteFile(win_of(h), at, want, &put, nullptr)) return last_error();
        at += put;
        n -= put;
    }
    change_made(os_change::write, h);
    return 0;
}

int os_rewind(os_handle h)
{
    LARGE_INTEGER zero{};
    return ::SetFilePointerEx(win_of(h), zero, nullptr, FILE_BEGIN) ? 0 : last_error();
}

int os_seek(os_handle h, std::uint64_t offset)
{
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    return ::SetFilePointerEx(win_of(h), at, nullptr, FILE_BEGIN) ? 0 : last_error();
}

int os_truncate(os_handle h, std::uint64_t size)
{
    if (int e = change_allowed(os_change::truncate, h)) return e;
    /* Unlike SetEndOfFile, this leaves the file position where it was, as
       ftruncate(2) does. */
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = LONGLONG(size);
    skip_interruptions();
    if (!::SetFileInformationByHandle(win_of(h), FileEndOfFileInfo, &end, sizeof end)) return last_error();
    change_made(os_change::truncate, h);
    return 0;
}

int os_sync(os_handle h)
{
    if (int e = change_allowed(os_change::sync, h)) return e;
    HANDLE w = win_of(h);
    /* The record first: it must be durable before the data it guards is
       changed. */
    if (int e = flush_pending_record(w)) return e;
    /* Pipes, consoles and directories cannot be flushed: they succeed. */
    if (::GetFileType(w) == FILE_TYPE_DISK && !is_directory(w)) {
        skip_interruptions();
        if (!::FlushFileBuffers(w)) return last_error();
    }
    change_made(os_change::sync, h);
    return 0;
}

int os_lock(os_handle h, bool exclusive, unsigned wait_ms)
{
    HANDLE w = win_of(h);
    const DWORD bound = lock_wait_bound(wait_ms);
    if (is_directory(w)) return lock_directory(w, bound);
    /* LockFileEx waits without a bound: it is asked without waiting, with
       sleeps of 1 to 4 ms between the tries. */
    const ULONGLONG deadline = ::GetTickCount64() + bound;
    DWORD sleep_ms = 1;
    for (;;) {
        skip_interruptions();
        OVERLAPPED at{};
        at.OffsetHigh = lock_offset_high;
        DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        if (::LockFileEx(w, how, 0, 1, 0, &at)) return 0;
        DWORD e = ::GetLastError();
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
            if (::GetTickCount64() >= deadline) return ETIMEDOUT;
            ::Sleep(sleep_ms);
            if (sleep_ms < 4) sleep_ms *= 2;
            continue;
        }
        /* A file system without locks is used unlocked, as on POSIX. */
        if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED || e == ERROR_CALL_NOT_IMPLEMENTED) return 0;
        return errno_of(e);
    }
}

int os_unlink(const char *path)
{
    wide_path w(path);
    if (w.error) return w.error;
    if (int e = change_allowed(os_change::unlink, os_handle::none, path)) return e;
    DWORD attributes = ::GetFileAttributesW(w.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return EISDIR;
    /* The name itself, a link included, never what it leads to. */
    os_handle h = os_handle::none;
    if (int e = open_wide(w, DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, h))
        return e;
    int e = delete_by_handle(win_of(h));
    ::CloseHandle(win_of(h));
    if (e) return e;
    /* Where the record stream is a file beside its file (wine), deleting
       the file leaves it, and the next file of that name would take it
       over: it goes too, also while the file's own deletion waits for its
       last handle.  On NTFS the stream goes with the file, and this finds
       nothing (or a file whose deletion is pending, which refuses it). */
    wchar_t stream[4096 + 8 + record_stream_length];
    if (full_path(w.text, stream, sizeof stream / sizeof stream[0] - record_stream_length) == 0) {
        std::size_t n = std::wcslen(stream);
        for (std::size_t i = 0; i <= record_stream_length; ++i) stream[n + i] = record_stream[i];
        ::DeleteFileW(stream);
    }
    change_made(os_change::unlink, os_handle::none, path);
    return 0;
}

record_result os_get_record(os_handle h, char *buf, std::size_t size, std::size_t &len)
{
    if (records_off(h)) return {record_status::unsupported};
    HANDLE stream;
    record_result r = open_record_stream(win_of(h), GENERIC_READ, OPEN_EXISTING, stream);
    if (r.status != record_status::found) return r;
    LARGE_INTEGER length;
    std::size_t got = 0;
    if (!::GetFileSizeEx(stream, &length)) {
        r = {record_status::failed, last_error()};
    } else if (length.QuadPart == 0) {
        /* Made and not yet written when its update ended (os_set_record). */
        r = {record_status::absent};
    } else if (std::uint64_t(length.QuadPart) > size) {
        r = {record_status::failed, ERANGE};
    } else {
        while (got < std::size_t(length.QuadPart)) {
            skip_interruptions();
            DWORD n = 0;
            if (!::ReadFile(stream, buf + got, DWORD(std::size_t(length.QuadPart) - got), &n, nullptr)) {
                r = {record_status::failed, last_error()};
                break;
            }
            if (n == 0) break;
            got += n;
        }
        len = got;
    }
    ::CloseHandle(stream);
    return r;
}

int os_set_record(os_handle h, const char *data, std::size_t len)
{
    if (records_off(h)) return ENOTSUP;
    if (int e = change_allowed(os_change::set_record, h)) return e;
    drop_pending_record(win_of(h));
    HANDLE stream;
    record_result r = open_record_stream(win_of(h), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, stream);
    if (r.status == record_status::unsupported) return ENOTSUP;
    if (r.status != record_status::found) return r.error;
    /* Emptied before it is written: a stream that an ended process left
       empty reads as no record, and no record is ever part old and part
       new. */
    FILE_END_OF_FILE_INFO empty{};
    skip_interruptions();
    int e = ::SetFileInformationByHandle(stream, FileEndOfFileInfo, &empty, sizeof empty) ? 0 : last_error();
    for (std::size_t put = 0; e == 0 && put < len;) {
        skip_interruptions();
        DWORD n = 0;
        if (!::WriteFile(stream, data + put, DWORD(len - put), &n, nullptr)) e = last_error();
        put += n;
    }
    if (e == 0) e = keep_pending_record(win_of(h), stream);
    if (e) {
        ::CloseHandle(stream);
        return e;
    }
    change_made(os_change::set_record, h);
    return 0;
}

record_result os_remove_record(os_handle h)
{
    if (records_off(h)) return {record_status::unsupported};
    if (int e = change_allowed(os_change::remove_record, h)) return {record_status::failed, e};
    drop_pending_record(win_of(h));
    HANDLE stream;
    record_result r = open_record_stream(win_of(h), DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, stream);
    if (r.status != record_status::found) return r;
    LARGE_INTEGER length{};
    ::GetFileSizeEx(stream, &length);
    int e = delete_by_handle(stream);
    ::CloseHandle(stream);
    if (e) return {record_status::failed, e};
    change_made(os_change::remove_record, h);
    return {length.QuadPart == 0 ? record_status::absent : record_status::found};
}

int os_current_directory(char *buf, std::size_t size)
{
    wchar_t wide[4096];
    DWORD n = ::GetCurrentDirectoryW(DWORD(sizeof wide / sizeof wide[0]), wide);
    if (n == 0) return last_error();
    if (n >= sizeof wide / sizeof wide[0]) return ENAMETOOLONG;
    int m = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, buf, int(size), nullptr, nullptr);
    return m <= 0 ? ENAMETOOLONG : 0;
}

int os_absolute_path(const char *path, char *out, std::size_t size)
{
    wide_path w(path);
    if (w.error) return w.error;
    wchar_t full[4096 + 8];
    if (int e = full_path(w.text, full, sizeof full / sizeof full[0])) return e;
    int m = ::WideCharToMultiByte(CP_UTF8, 0, full, -1, out, int(size), nullptr, nullptr);
    return m <= 0 ? ENAMETOOLONG : 0;
}

bool os_path_is_absolute(const char *path) { return std::strncmp(path, "\\\\?\\", 4) == 0 && path[4] != '\0'; }

/* ---- names reached through a directory held open ------------------------
   Windows has no *at calls: the directory's path is asked of its handle
   each time, so that a directory of the path renamed or replaced by a link
   since it was opened is not taken, and the name is reached from there. */

namespace {

/* name in the directory dir, as a UTF-8 path into out. */
int path_at(os_handle dir, const char *name, char *out, std::size_t size)
{
    wchar_t wide[4096];
    DWORD n = ::GetFinalPathNameByHandleW(win_of(dir), wide, DWORD(sizeof wide / sizeof wide[0]),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_error();
    if (n >= sizeof wide / sizeof wide[0]) return ENAMETOOLONG;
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
    if (m <= 0 || at + 1 + len >= size) return ENAMETOOLONG;
    if (at > 0 && out[at - 1] != '\\') out[at++] = '\\';
    std::memcpy(out + at, name, len + 1);
    return 0;
}

constexpr std::size_t at_path_size = 3 * 4096;

} // namespace

int os_open_parent(const char *path, const char *&leaf, os_handle &out)
{
    const char *last = nullptr;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') last = p;
    }
    leaf = last ? last + 1 : path;
    if (*leaf == '\0') return EISDIR;
    if (!last) return os_open_directory(".", out);
    char dir[at_path_size];
    std::size_t n = static_cast<std::size_t>(last - path);
    if (n + 2 >= sizeof dir) return ENAMETOOLONG;
    std::memcpy(dir, path, n);
    /* "C:\\x" and "\\x": the root itself. */
    if (n == 0 || (n == 2 && path[1] == ':')) dir[n++] = '\\';
    dir[n] = '\0';
    return os_open_directory(dir, out);
}

int os_open_at(os_handle dir, const char *name, unsigned how, os_handle &out)
{
    char path[at_path_size];
    if (int e = path_at(dir, name, path, sizeof path)) return e;
    return os_open(path, how, out);
}

int os_info_at(os_handle dir, const char *name, bool follow, file_info &out)
{
    char path[at_path_size];
    if (int e = path_at(dir, name, path, sizeof path)) return e;
    return os_info_of(path, follow, out);
}

int os_unlink_at(os_handle dir, const char *name)
{
    char path[at_path_size];
    if (int e = path_at(dir, name, path, sizeof path)) return e;
    return os_unlink(path);
}

int os_create_unnamed_at(os_handle, os_handle &) { return ENOTSUP; }

int os_link_unnamed_at(os_handle, os_handle, const char *) { return ENOTSUP; }

int os_reserve(os_handle h, std::uint64_t size)
{
    if (int e = change_allowed(os_change::reserve, h)) return e;
    /* The allocation beyond the end, which the end of file leaves as it
       is; a file system that cannot reserve is written as it comes. */
    FILE_STANDARD_INFO now;
    if (::GetFileInformationByHandleEx(win_of(h), FileStandardInfo, &now, sizeof now) &&
        now.AllocationSize.QuadPart < LONGLONG(size)) {
        FILE_ALLOCATION_INFO want;
        want.AllocationSize.QuadPart = LONGLONG(size);
        if (!::SetFileInformationByHandle(win_of(h), FileAllocationInfo, &want, sizeof want)) {
            DWORD e = ::GetLastError();
            if (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) return ENOSPC;
        }
    }
    change_made(os_change::reserve, h);
    return 0;
}

/* Windows has no sticky directories (a directory that lets others make
   files in it says by its access list whether they may delete each
   other's), and making a symbolic link takes a privilege, or developer
   mode, that ordinary users lack: no link is refused here. */
int os_link_may_be_followed(const char *) { return 0; }

stream_kind os_stream_kind(os_handle h)
{
    switch (::GetFileType(win_of(h))) {
    case FILE_TYPE_CHAR: return stream_kind::device;
    /* A named pipe (\\.\pipe\...), whose server decides when it writes. */
    case FILE_TYPE_PIPE: return stream_kind::fifo;
    default: return stream_kind::other;
    }
}

bool os_owned_or_system(const file_info &info) { return os_owned(info); }

int os_read_available(os_handle h, void *buf, std::size_t n, std::size_t &got)
{
    DWORD ready = 0;
    if (!::PeekNamedPipe(win_of(h), nullptr, 0, nullptr, &ready, nullptr)) {
        /* The other end is closed: the pipe has ended. */
        if (::GetLastError() == ERROR_BROKEN_PIPE) {
            got = 0;
            return 0;
        }
        return last_error();
    }
    if (ready == 0) return EAGAIN;
    return os_read(h, buf, n < ready ? n : ready, got);
}

int os_create_like(os_handle dir, const char *name, unsigned how, os_handle like, os_handle &out)
{
    char path[at_path_size];
    if (int e = path_at(dir, name, path, sizeof path)) return e;
    /* The source's own access list, protected from what the directory would
       pass on, so that the copy is open to no one the source is closed to.
       Where the source has none to give, the copy is its owner's alone. */
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR source = nullptr;
    SECURITY_DESCRIPTOR own;
    bool have = ::GetSecurityInfo(win_of(like), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &source) == ERROR_SUCCESS &&
                dacl && ::InitializeSecurityDescriptor(&own, SECURITY_DESCRIPTOR_REVISION) &&
                ::SetSecurityDescriptorDacl(&own, TRUE, dacl, FALSE) &&
                ::SetSecurityDescriptorControl(&own, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    int e = 0;
    if (have) {
        wide_path w(path);
        e = w.error ? w.error : change_allowed(os_change::create, os_handle::none, path);
        if (e == 0) {
            SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &own, FALSE};
            DWORD access = ((how & open_read) ? GENERIC_READ : 0) | ((how & open_write) ? GENERIC_WRITE : 0);
            e = open_wide(w, access, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, out, &attributes);
            if (e == 0) change_made(os_change::create, out, path);
        }
    } else {
        e = os_open(path, how | open_create | open_private, out);
    }
    if (source) ::LocalFree(source);
    return e;
}

} // namespace cfgfile::detail

#endif
