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

/* errno for a file that is not a regular one. */
bool refuse_kind(const file_info &info)
{
    errno = info.kind == file_kind::directory ? EISDIR : ENOTSUP;
    return false;
}

/* Opens the name path in dir for writing without waiting on a FIFO: a new
   file when there is none (created tells), made with the permission bits
   of like's file, else the existing one, which must be regular. */
os_handle open_destination(os_handle dir, const char *path, os_handle like, bool &created)
{
    created = false;
    for (int round = 0; round < 8; ++round) {
        os_handle h = os_create_like(dir, path, open_write, like);
        if (h != os_handle::none) {
            created = true;
            return h;
        }
        if (errno != EEXIST) return h;
        h = os_open_at(dir, path, open_write | open_nonblock | open_protected);
        if (h != os_handle::none) return h;
        /* A FIFO that no one reads. */
        if (errno == ENXIO) {
            errno = ENOTSUP;
            return h;
        }
        /* ENOENT: removed between the two opens (or a dangling link, which
           stays ENOENT). */
        if (errno != ENOENT) return h;
    }
    return os_handle::none;
}

} // namespace

namespace {

/* status, with the failure recorded at file (the copy's source or
   destination) and step. */
copy_status failing(failed_file file, failed_step step, copy_status status)
{
    failed(file, step);
    return status;
}

/* Reads up to n bytes, fewer only at the end; -1 on a read error. */
std::ptrdiff_t read_full(os_handle h, char *buf, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        std::ptrdiff_t r = os_read(h, buf + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::ptrdiff_t>(got);
}

} // namespace

std::ptrdiff_t text_source::read(std::uint64_t offset, char *buf, std::size_t n) const
{
    if (offset >= length) return 0;
    if (n > length - offset) n = static_cast<std::size_t>(length - offset);
    if (mem && mem_at == 0 && mem_end >= length) {
        std::memcpy(buf, mem + offset, n);
        return static_cast<std::ptrdiff_t>(n);
    }
    if (!mem) {
        if (!os_seek(h, offset)) return -1;
        return read_full(h, buf, n);
    }
    /* Pieces: the file's bytes in front of and behind the ones in memory. */
    std::size_t got = 0;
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
        if (!os_seek(h, at)) return -1;
        std::ptrdiff_t r = read_full(h, buf + got, want);
        if (r < 0) return -1;
        got += static_cast<std::size_t>(r);
        if (static_cast<std::size_t>(r) < want) break;
    }
    return static_cast<std::ptrdiff_t>(got);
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

copy_status patch_in_place(const update_record &rec, os_handle to)
{
    const std::size_t n = static_cast<std::size_t>(rec.to - rec.from);
    if (!os_seek(to, rec.from))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_untouched);
    if (!os_write_all(to, rec.text + n, n))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged);
    if (!os_sync(to)) return failing(failed_file::destination, failed_step::sync, copy_status::failed_damaged);
    return copy_status::ok;
}

bool compare_texts(const text_source &from, os_handle to, std::uint64_t to_size, char *buf, text_compare &out)
{
    out = text_compare{};
    if (!os_rewind(to)) return failed(failed_file::destination, failed_step::read);
    const std::size_t half = copy_buffer_size / 2;
    bool found = false;   /* the first byte that differs is known */
    std::uint64_t same = 0, at = 0;
    while (at < to_size) {
        std::size_t want = static_cast<std::size_t>(to_size - at < half ? to_size - at : half);
        /* from may read this same file, in front of what it holds itself. */
        if (from.h == to && !os_seek(to, at)) return failed(failed_file::destination, failed_step::read);
        std::ptrdiff_t m = read_full(to, buf + half, want);
        if (m < 0) return failed(failed_file::destination, failed_step::read);
        /* Shorter than its size said: someone cut it meanwhile. */
        if (m == 0) break;
        std::size_t got = static_cast<std::size_t>(m);
        out.old_text.add(buf + half, got);
        if (!found) {
            std::ptrdiff_t n = from.read(at, buf, got);
            if (n < 0) return failed(failed_file::source, failed_step::read);
            std::size_t both = static_cast<std::size_t>(n), k = 0;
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
    return true;
}

copy_status copy_from(const text_source &from, os_handle to, std::uint64_t start, char *buf, std::int64_t &total)
{
    total = 0;
    /* A full disk is told before the first old byte changes; cutting frees
       what lay reserved beyond the cut, so the rest is reserved again after
       it (where another program took the room meanwhile, the cut file is a
       state the next call finishes). */
    if (!os_reserve(to, from.length))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_untouched);
    if (!os_truncate(to, start))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged);
    if (!os_reserve(to, from.length) || !os_seek(to, start))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged);
    total = static_cast<std::int64_t>(start);
    for (std::uint64_t at = start; at < from.length;) {
        std::ptrdiff_t n = from.read(at, buf, copy_buffer_size);
        if (n < 0) return failing(failed_file::source, failed_step::read, copy_status::failed_damaged);
        if (n == 0) {
            /* The new text is shorter than was written: it stays where its
               record says. */
            errno = EIO;
            return failing(failed_file::source, failed_step::read, copy_status::failed_damaged);
        }
        if (!os_write_all(to, buf, static_cast<std::size_t>(n)))
            return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged);
        total += n;
        at += static_cast<std::uint64_t>(n);
    }
    if (!os_sync(to)) return failing(failed_file::destination, failed_step::sync, copy_status::failed_damaged);
    return copy_status::ok;
}

copy_status copy_changes(const text_source &from, os_handle to, std::uint64_t to_size, char *buf,
                         std::int64_t &total)
{
    total = 0;
    text_compare seen;
    if (!compare_texts(from, to, to_size, buf, seen)) return copy_status::failed_untouched;
    if (seen.equal) {
        total = static_cast<std::int64_t>(from.length);
        return copy_status::ok;
    }
    return copy_from(from, to, seen.start, buf, total);
}

copy_status copy_text(os_handle from, os_handle to, char *buf, std::int64_t &total)
{
    total = 0;
    if (!os_rewind(from)) return failing(failed_file::source, failed_step::read, copy_status::failed_untouched);
    /* A source that cannot be read at all leaves the destination alone. */
    std::ptrdiff_t n = os_read(from, buf, copy_buffer_size);
    if (n < 0) return failing(failed_file::source, failed_step::read, copy_status::failed_untouched);
    /* Room for the source's size is reserved before the destination is
       emptied and again after (emptying frees the reservation), so that a
       full disk usually leaves the destination as it was. */
    file_info size;
    if (!os_info(from, size)) return failing(failed_file::source, failed_step::read, copy_status::failed_untouched);
    if (!os_reserve(to, size.size))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_untouched);
    if (!os_truncate(to, 0)) return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged);
    if (!os_reserve(to, size.size) || !os_rewind(to))
        return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged);
    while (n > 0) {
        if (!os_write_all(to, buf, static_cast<std::size_t>(n)))
            return failing(failed_file::destination, failed_step::write, copy_status::failed_damaged);
        total += n;
        n = os_read(from, buf, copy_buffer_size);
        if (n < 0) return failing(failed_file::source, failed_step::read, copy_status::failed_damaged);
    }
    /* The sync makes the new text durable before the caller lets go of its
       other copy. */
    if (!os_sync(to)) return failing(failed_file::destination, failed_step::sync, copy_status::failed_damaged);
    return copy_status::ok;
}

copy_status copy_file_status(const char *destination, const char *source, std::int64_t &total, unsigned wait_ms)
{
    total = 0;
    if (!destination || !source) {
        errno = EINVAL;
        return copy_status::failed_untouched;
    }
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) {
        errno = ENOMEM;
        return copy_status::failed_untouched;
    }

    handle_guard in(os_open(source, open_read | open_nonblock | open_protected));
    if (in.h == os_handle::none) {
        /* Only what is no regular file gives ENXIO (a socket, a device
           without its driver). */
        if (errno == ENXIO) errno = ENOTSUP;
        return copy_status::failed_untouched;
    }
    file_info in_info;
    if (!os_info(in.h, in_info)) return copy_status::failed_untouched;
    if (in_info.kind != file_kind::regular) {
        refuse_kind(in_info);
        return copy_status::failed_untouched;
    }
    if (!os_set_blocking(in.h)) return copy_status::failed_untouched;

    /* The destination's directory is held from here on: the file made
       there and removed again is reached through it alone, so that a
       directory of the path replaced by a link meanwhile redirects
       nothing. */
    const char *leaf = destination;
    handle_guard dir(os_open_parent(destination, leaf));
    if (dir.h == os_handle::none) return copy_status::failed_untouched;
    bool created = false;
    handle_guard out(open_destination(dir.h, leaf, in.h, created));
    if (out.h == os_handle::none) return copy_status::failed_untouched;
    file_info out_info;
    /* A destination this call made is removed again if the copy fails
       before writing it, only while its name is still that file, unwritten
       by anyone else meanwhile. */
    auto untouched = [&] {
        int e = errno;
        file_info now, named;
        if (created && os_info(out.h, now) && now.size == 0 && os_info_at(dir.h, leaf, false, named) &&
            named.id == now.id)
            os_unlink_at(dir.h, leaf);
        errno = e;
        return copy_status::failed_untouched;
    };
    if (!os_info(out.h, out_info)) return untouched();
    if (out_info.kind != file_kind::regular) {
        refuse_kind(out_info);
        return untouched();
    }
    /* Emptying a file that is also the source would lose it. */
    if (out_info.id == in_info.id) {
        errno = EINVAL;
        return untouched();
    }
    if (!os_set_blocking(out.h) || !os_lock(out.h, true, wait_ms)) return untouched();

    copy_status s = copy_text(in.h, out.h, buf.p, total);
    if (s == copy_status::failed_untouched) return untouched();
    if (s != copy_status::ok) return s;
    /* The file now holds a complete text of its own: an interrupted
       update's record on it no longer applies. */
    record_status removed = os_remove_record(out.h);
    if (removed == record_status::failed) return copy_status::failed_damaged;
    if (removed == record_status::found && !os_sync(out.h)) return copy_status::failed_damaged;
    /* A file made here is only found after a power failure once its
       directory is synced too. */
    if (created && !os_sync(dir.h)) return copy_status::failed_damaged;
    return copy_status::ok;
}

} // namespace cfgfile::detail

extern "C" CFGFILE_EXPORT int64_t copy_file(const char *destination, const char *source)
{
    const int saved = errno;
    std::int64_t total = 0;
    if (cfgfile::detail::copy_file_status(destination, source, total) != cfgfile::detail::copy_status::ok) return -1;
    errno = saved;
    return total;
}
