// SPDX-License-Identifier: MIT
/*
 * copy_file, and the copy through which every update reaches its file.  The
 * destination is locked before it is emptied and stays locked until its new
 * bytes are written and synced, so a reader that takes the shared lock never
 * sees an existing file short.  Only regular files are copied or copied
 * onto; a FIFO or a device is refused without being waited on.  Every write
 * and the sync are checked, and a read error is told apart from the end of
 * the source; the caller learns whether the destination was still untouched
 * when a copy failed.  The buffer is taken before anything is changed.  A
 * destination made here gets the source's permission bits (less the
 * umask), so that a copy is never readable by more users than its source.
 */
#include "copy.h"
#include "export.h"
#include "failure.h"
#include "guards.h"
#include "platform.h"
#include "record.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>

namespace cfgfile::detail {

namespace {

/* The error for a file that is not a regular one. */
int refused_kind(const file_info &info) { return info.kind == file_kind::directory ? EISDIR : ENOTSUP; }

/* Opens the name path in dir for writing without waiting on a FIFO: a new
   file when there is none (created tells), made with the permission bits
   of like's file, else the existing one, which must be regular. */
int open_destination(os_handle dir, const char *path, os_handle like, bool &created, os_handle &out)
{
    created = false;
    int e = 0;
    for (int round = 0; round < 8; ++round) {
        e = os_create_like(dir, path, open_write, like, out);
        if (e == 0) {
            created = true;
            return 0;
        }
        if (e != EEXIST) return e;
        e = os_open_at(dir, path, open_write | open_nonblock | open_protected, out);
        /* A FIFO that no one reads. */
        if (e == ENXIO) return ENOTSUP;
        /* ENOENT: removed between the two opens (or a dangling link, which
           stays ENOENT). */
        if (e != ENOENT) return e;
    }
    return e;
}

} // namespace

namespace {

/* status with error, the failure recorded at file (the copy's source or
   destination) and step. */
copy_result failing(failed_file file, failed_step step, copy_status status, int error)
{
    failed(file, step);
    return {status, error};
}

/* Reads up to n bytes into got, fewer only at the end. */
int read_full(os_handle h, char *buf, std::size_t n, std::size_t &got)
{
    got = 0;
    while (got < n) {
        std::size_t r = 0;
        if (int e = os_read(h, buf + got, n - got, r)) return e;
        if (r == 0) break;
        got += r;
    }
    return 0;
}

} // namespace

int text_source::read(std::uint64_t offset, char *buf, std::size_t n, std::size_t &got) const
{
    got = 0;
    if (offset >= length) return 0;
    if (n > length - offset) n = static_cast<std::size_t>(length - offset);
    if (mem && mem_at == 0 && mem_end >= length) {
        std::memcpy(buf, mem + offset, n);
        got = n;
        return 0;
    }
    if (!mem) {
        if (int e = os_seek(h, offset)) return e;
        return read_full(h, buf, n, got);
    }
    /* Pieces: the file's bytes in front of and behind the ones in memory. */
    while (got < n) {
        const std::uint64_t at = offset + got;
        std::size_t want = n - got;
        if (at >= mem_at && at < mem_end) {
            if (want > mem_end - at) want = static_cast<std::size_t>(mem_end - at);
            std::memcpy(buf + got, mem + (at - mem_at), want);
            got += want;
            continue;
        }
        if (at < mem_at && want > mem_at - at) want = static_cast<std::size_t>(mem_at - at);
        if (int e = os_seek(h, at)) return e;
        std::size_t r = 0;
        if (int e = read_full(h, buf + got, want, r)) return e;
        got += r;
        if (r < want) break;
    }
    return 0;
}

text_source recorded_text(os_handle file, const update_record &rec)
{
    text_source text;
    text.length = rec.length;
    text.mem = rec.text;
    text.h = file;
    switch (rec.kind) {
    case record_kind::tail:
        text.mem_at = rec.start;
        text.mem_end = rec.length;
        break;
    case record_kind::patch:
        /* The old bytes come first, then the new. */
        text.mem = rec.text + (rec.to - rec.from);
        text.mem_at = rec.from;
        text.mem_end = rec.to;
        break;
    default: text.h = os_handle::none; break;
    }
    return text;
}

copy_result patch_in_place(const update_record &rec, os_handle to)
{
    const std::size_t n = static_cast<std::size_t>(rec.to - rec.from);
    if (int e = os_seek(to, rec.from))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_untouched, e);
    if (int e = os_write_all(to, rec.text + n, n))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged, e);
    if (int e = os_sync(to)) return failing(failed_file::destination, failed_step::sync, copy_status::failed_damaged, e);
    return {copy_status::ok};
}

int compare_texts(const text_source &from, os_handle to, std::uint64_t to_size, char *buf, text_compare &out)
{
    out = text_compare{};
    if (int e = os_rewind(to)) return failed(failed_file::destination, failed_step::read, e);
    const std::size_t half = copy_buffer_size / 2;
    bool found = false;   /* the first byte that differs is known */
    std::uint64_t same = 0, at = 0;
    while (at < to_size) {
        std::size_t want = static_cast<std::size_t>(to_size - at < half ? to_size - at : half);
        /* from may read this same file, in front of what it holds itself. */
        if (from.h == to) {
            if (int e = os_seek(to, at)) return failed(failed_file::destination, failed_step::read, e);
        }
        std::size_t got = 0;
        if (int e = read_full(to, buf + half, want, got)) return failed(failed_file::destination, failed_step::read, e);
        /* Shorter than its size said: someone cut it meanwhile. */
        if (got == 0) break;
        out.old_text.add(buf + half, got);
        if (!found) {
            std::size_t both = 0, k = 0;
            if (int e = from.read(at, buf, got, both)) return failed(failed_file::source, failed_step::read, e);
            if (std::memcmp(buf, buf + half, both) == 0) {
                k = both;
            } else {
                while (k + 64 <= both && std::memcmp(buf + k, buf + half + k, 64) == 0) k += 64;
                while (k < both && buf[k] == buf[half + k]) ++k;
            }
            same += k;
            found = k < got;
            /* The kept bytes' sum on the way: a whole read while later
               ones may still be equal (reads start on a block), else the
               whole blocks in front of the first difference. */
            const bool more = !found && got == half && at + got < to_size;
            const std::uint64_t upto = more ? at + got : (at + k) / copy_block_size * copy_block_size;
            if (upto > at) out.kept.add(buf + half, static_cast<std::size_t>(upto - at));
        }
        at += got;
    }
    out.equal = !found && at == to_size && to_size == from.length;
    out.first = same;
    out.start = same / copy_block_size * copy_block_size;
    return 0;
}

copy_result copy_from(const text_source &from, os_handle to, std::uint64_t start, char *buf, std::int64_t &total)
{
    total = 0;
    /* A full disk is told before the first old byte changes; cutting frees
       what lay reserved beyond the cut, so the rest is reserved again after
       it (where another program took the room meanwhile, the cut file is a
       state the next call finishes). */
    if (int e = os_reserve(to, from.length))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_untouched, e);
    if (int e = os_truncate(to, start))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged, e);
    if (int e = os_reserve(to, from.length); e || (e = os_seek(to, start)))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged, e);
    total = static_cast<std::int64_t>(start);
    for (std::uint64_t at = start; at < from.length;) {
        std::size_t n = 0;
        if (int e = from.read(at, buf, copy_buffer_size, n))
            return failing(failed_file::source, failed_step::read, copy_status::failed_damaged, e);
        /* The new text is shorter than was written: it stays where its
           record says. */
        if (n == 0) return failing(failed_file::source, failed_step::read, copy_status::failed_damaged, EIO);
        if (int e = os_write_all(to, buf, n))
            return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged, e);
        total += static_cast<std::int64_t>(n);
        at += n;
    }
    if (int e = os_sync(to)) return failing(failed_file::destination, failed_step::sync, copy_status::failed_damaged, e);
    return {copy_status::ok};
}

copy_result copy_changes(const text_source &from, os_handle to, std::uint64_t to_size, char *buf,
                         std::int64_t &total)
{
    total = 0;
    text_compare seen;
    if (int e = compare_texts(from, to, to_size, buf, seen)) return {copy_status::failed_untouched, e};
    if (seen.equal) {
        total = static_cast<std::int64_t>(from.length);
        return {copy_status::ok};
    }
    return copy_from(from, to, seen.start, buf, total);
}

copy_result copy_text(os_handle from, os_handle to, char *buf, std::int64_t &total)
{
    total = 0;
    if (int e = os_rewind(from))
        return failing(failed_file::source, failed_step::read, copy_status::failed_untouched, e);
    /* A source that cannot be read at all leaves the destination alone. */
    std::size_t n = 0;
    if (int e = os_read(from, buf, copy_buffer_size, n))
        return failing(failed_file::source, failed_step::read, copy_status::failed_untouched, e);
    /* Room for the source's size is reserved before the destination is
       emptied and again after (emptying frees the reservation), so that a
       full disk usually leaves the destination as it was. */
    file_info size;
    if (int e = os_info(from, size))
        return failing(failed_file::source, failed_step::read, copy_status::failed_untouched, e);
    if (int e = os_reserve(to, size.size))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_untouched, e);
    if (int e = os_truncate(to, 0))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged, e);
    if (int e = os_reserve(to, size.size); e || (e = os_rewind(to)))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged, e);
    while (n > 0) {
        if (int e = os_write_all(to, buf, n))
            return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged, e);
        total += static_cast<std::int64_t>(n);
        if (int e = os_read(from, buf, copy_buffer_size, n))
            return failing(failed_file::source, failed_step::read, copy_status::failed_damaged, e);
    }
    /* The sync makes the new text durable before the caller lets go of its
       other copy. */
    if (int e = os_sync(to)) return failing(failed_file::destination, failed_step::sync, copy_status::failed_damaged, e);
    return {copy_status::ok};
}

copy_result copy_file_status(const char *destination, const char *source, std::int64_t &total, unsigned wait_ms)
{
    constexpr copy_status untouched_status = copy_status::failed_untouched;
    total = 0;
    if (!destination || !source) return {untouched_status, EINVAL};
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) return {untouched_status, ENOMEM};

    handle_guard in;
    if (int e = os_open(source, open_read | open_nonblock | open_protected, in.h)) {
        /* Only what is no regular file gives ENXIO (a socket, a device
           without its driver). */
        return {untouched_status, e == ENXIO ? ENOTSUP : e};
    }
    file_info in_info;
    if (int e = os_info(in.h, in_info)) return {untouched_status, e};
    if (in_info.kind != file_kind::regular) return {untouched_status, refused_kind(in_info)};
    if (int e = os_set_blocking(in.h)) return {untouched_status, e};

    /* The destination's directory is held from here on: the file made
       there and removed again is reached through it alone, so that a
       directory of the path replaced by a link meanwhile redirects
       nothing. */
    const char *leaf = destination;
    handle_guard dir;
    if (int e = os_open_parent(destination, leaf, dir.h)) return {untouched_status, e};
    bool created = false;
    handle_guard out;
    if (int e = open_destination(dir.h, leaf, in.h, created, out.h)) return {untouched_status, e};
    file_info out_info;
    /* A destination this call made is removed again if the copy fails
       before writing it, only while its name is still that file, unwritten
       by anyone else meanwhile.  error is the failure's. */
    auto untouched = [&](int error) {
        file_info now, named;
        if (created && os_info(out.h, now) == 0 && now.size == 0 && os_info_at(dir.h, leaf, false, named) == 0 &&
            named.id == now.id)
            os_unlink_at(dir.h, leaf);
        return copy_result{untouched_status, error};
    };
    if (int e = os_info(out.h, out_info)) return untouched(e);
    if (out_info.kind != file_kind::regular) return untouched(refused_kind(out_info));
    /* Emptying a file that is also the source would lose it. */
    if (out_info.id == in_info.id) return untouched(EINVAL);
    if (int e = os_set_blocking(out.h); e || (e = os_lock(out.h, true, wait_ms))) return untouched(e);

    copy_result r = copy_text(in.h, out.h, buf.p, total);
    if (r.status == copy_status::failed_untouched) return untouched(r.error);
    if (r.status != copy_status::ok) return r;
    /* The file now holds a complete text of its own: an interrupted
       update's record on it no longer applies. */
    record_result removed = os_remove_record(out.h);
    if (removed.status == record_status::failed) return {copy_status::failed_damaged, removed.error};
    if (removed.status == record_status::found)
        if (int e = os_sync(out.h)) return {copy_status::failed_damaged, e};
    /* A file made here is only found after a power failure once its
       directory is synced too. */
    if (created)
        if (int e = os_sync(dir.h)) return {copy_status::failed_damaged, e};
    return {copy_status::ok};
}

} // namespace cfgfile::detail

extern "C" CFGFILE_EXPORT int64_t copy_file(const char *destination, const char *source)
{
    const int saved = errno;
    std::int64_t total = 0;
    cfgfile::detail::copy_result r = cfgfile::detail::copy_file_status(destination, source, total);
    /* errno is set here alone: to the failure's error, or back to what the
       caller had. */
    errno = r.status == cfgfile::detail::copy_status::ok ? saved : r.error;
    return r.status == cfgfile::detail::copy_status::ok ? total : -1;
}
