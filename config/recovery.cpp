// SPDX-License-Identifier: MIT
/*
 * Recovery: where a configuration file's complete text lies after an update
 * was interrupted, and what is to be done with it.  The reader and the
 * updater both ask find_text; the updater then has settle carry it out.
 *
 * The answer comes from the file's record (record.cpp) and the file's
 * contents alone, never from times.  A copy back leaves the file in one of
 * few states: its complete old text (the record gives its length and
 * checksum), or the new text up to some point (its first bytes, those the
 * copy keeps, have the recorded checksum; after a power failure, blocks not
 * yet written may read as zeros), or the complete new text; a copy in
 * place under a "patch" record leaves the file's length, in each sector
 * the recorded range's new bytes up to some point and its old ones from
 * there, and the bytes around it as recorded.  A
 * record that holds only part of the new text ("tail", "patch") takes the
 * rest from the file itself, and only while those bytes have the recorded
 * checksums.  Only such a file is finished.  A file in any other state
 * holds what someone wrote after the crash: it stands, and its record is
 * dropped.  A file whose new text is gone (its "temp.$$$" removed) is
 * finished by nobody: where it holds a complete text that text stands, and
 * where it is cut it stays refused (EBUSY) until someone writes it.
 */
#include "recovery.h"
#include "checksum.h"
#include "copy.h"
#include "guards.h"
#include "platform.h"
#include "record.h"

#include <cerrno>
#include <cstring>

namespace cfgfile::detail {

namespace {

enum class temp_found { ok, gone, unreachable };

/* The unit a disk writes: a power failure leaves each one old or new, or
   at worst cut once; file system blocks are whole numbers of it. */
constexpr std::uint64_t sector_size = 512;

/* Opens the "temp.$$$" that a copying record names, without following a
   link or waiting on a FIFO.  It must be that very file, hold the recorded
   text and name the file back (where its file system keeps records); gone
   when it is not there or is another file, unreachable when it is there
   and this caller may not open it. */
temp_found open_recorded_temp(const update_record &rec, const file_info &config, handle_guard &out)
{
    handle_guard h;
    if (int e = os_open(rec.path, open_read | open_nofollow | open_nonblock, h.h))
        return e == EACCES || e == EPERM ? temp_found::unreachable : temp_found::gone;
    file_info info;
    if (os_info(h.h, info) != 0) return temp_found::unreachable;
    if (info.kind != file_kind::regular || info.id != rec.other || info.size != rec.length) return temp_found::gone;
    update_record back;
    record_result r = read_record(h.h, back);
    switch (r.status) {
    case record_status::found:
        if (back.kind != record_kind::text_of || back.other != config.id) return temp_found::gone;
        break;
    /* The working directory keeps no records: identity, length and
       checksum say enough. */
    case record_status::unsupported: break;
    case record_status::absent: return temp_found::gone;
    case record_status::failed: return r.error == EACCES ? temp_found::unreachable : temp_found::gone;
    }
    if (os_set_blocking(h.h) != 0) return temp_found::unreachable;
    bool holds = false;
    if (int e = holds_text(h.h, rec.length, rec.sum, holds)) return e == EACCES ? temp_found::unreachable : temp_found::gone;
    if (!holds) return temp_found::gone;
    out.reset(h.h);
    h.h = os_handle::none;
    return temp_found::ok;
}

/* What a file holds, measured against its record. */
enum class file_shape {
    old_text,   /* the complete text it held when the record was set */
    new_text,   /* the complete new text */
    part,       /* the new text up to some point, as the copy back leaves it */
    other       /* anything else: someone's text */
};

bool all_zero(const char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

/* The file's shape, its size bytes read once.  text is the new text where
   it can be read, else null: then a part copy is told only by the bytes it
   keeps.  The error of a failed read. */
int shape_of(os_handle file, std::uint64_t size, const update_record &rec, const text_source *text,
              file_shape &shape)
{
    shape = file_shape::other;
    const std::uint64_t longest = rec.length > rec.old_length ? rec.length : rec.old_length;
    if (size > longest) return 0;
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) return ENOMEM;
    const std::size_t half = copy_buffer_size / 2;
    text_sum all, kept;
    /* The copy cuts at start and never writes in front of it: a shorter
       file, or one whose kept bytes changed, is someone's. */
    bool part = text != nullptr && size >= rec.start && size <= rec.length;
    /* Whole reads, so that every one starts on a block. */
    text_source bytes;
    bytes.h = file;
    bytes.length = size;
    /* The first block the copy writes, [start, first_end): once the file
       reaches its end, it holds that block or zeros. */
    const std::uint64_t first_end =
        rec.start <= rec.length && rec.length - rec.start < copy_block_size ? rec.length : rec.start + copy_block_size;
    bool first_ok = size < first_end;
    std::uint64_t at = 0;
    while (at < size) {
        std::size_t want = static_cast<std::size_t>(size - at < half ? size - at : half);
        std::size_t got = 0;
        if (int e = bytes.read(at, buf.p, want, got)) return e;
        if (got == 0) break;
        all.add(buf.p, got);
        if (at < rec.start) kept.add(buf.p, static_cast<std::size_t>(rec.start - at < got ? rec.start - at : got));
        if (!first_ok && at <= rec.start && first_end <= at + got) {
            const char *block = buf.p + (rec.start - at);
            const std::size_t len = static_cast<std::size_t>(first_end - rec.start);
            text_sum first;
            first.add(block, len);
            first_ok = first.value() == rec.first_sum || all_zero(block, len);
        }
        if (part) {
            std::size_t m = 0;
            if (int e = text->read(at, buf.p + half, got, m)) return e;
            /* Block by block: the new text's bytes, or zeros where a block
               was not yet written. */
            for (std::size_t b = 0; part && b < got; b += copy_block_size) {
                std::size_t len = got - b < copy_block_size ? got - b : copy_block_size;
                part = (m >= b + len && std::memcmp(buf.p + b, buf.p + half + b, len) == 0) ||
                       all_zero(buf.p + b, len);
            }
        }
        at += got;
    }
    if (at != size) return 0;   /* cut meanwhile: nobody's state */
    if (size == rec.length && all.value() == rec.sum) shape = file_shape::new_text;
    else if (size == rec.old_length && all.value() == rec.old_sum) shape = file_shape::old_text;
    else if (part && kept.value() == rec.start_sum) shape = file_shape::part;
    /* Without the new text a cut file shows only its kept bytes and the
       first block written after them. */
    else if (!text && size >= rec.start && size <= rec.length && kept.value() == rec.start_sum && first_ok)
        shape = file_shape::part;
    return 0;
}

/* The checksum of t's bytes [0, end); the error of a failed read (EIO
   when t ends sooner). */
int sum_of(const text_source &t, std::uint64_t end, std::uint64_t &out)
{
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) return ENOMEM;
    text_sum sum;
    for (std::uint64_t at = 0; at < end;) {
        std::size_t want = static_cast<std::size_t>(end - at < copy_buffer_size ? end - at : copy_buffer_size);
        std::size_t n = 0;
        if (int e = t.read(at, buf.p, want, n)) return e;
        if (n == 0) return EIO;
        sum.add(buf.p, n);
        at += n;
    }
    out = sum.value();
    return 0;
}

/* The shape of a file under a patch record, whose copy writes [from, to)
   in place and nothing else: the same length, the bytes around that range
   with their recorded checksums, and in each 512-byte sector of the file
   that range's share the new bytes up to some point and the old ones from
   there (a write in place that a crash stops is cut once; one that a power
   failure stops leaves each sector old or new, one of them at most cut;
   nothing there is cut or newly allocated, so nothing reads as zeros).  A
   byte by byte mix of the two texts is a person's edit.  damaged: the file
   is such a state but the record's bytes do not make up the recorded
   texts.  The error of a failed read. */
int patch_shape(os_handle file, std::uint64_t size, const update_record &rec, file_shape &shape, bool &damaged)
{
    shape = file_shape::other;
    damaged = false;
    if (size != rec.length) return 0;
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) return ENOMEM;
    const char *old_bytes = rec.text, *new_bytes = rec.text + (rec.to - rec.from);
    text_source bytes;
    bytes.h = file;
    bytes.length = size;
    text_sum before, after, as_new, as_old;
    /* copied: each sector's share so far is a copy's state; in_new: the
       current sector's share still reads as the new bytes. */
    bool copied = true, in_new = true, all_new = true, all_old = true;
    std::uint64_t at = 0;
    while (at < size) {
        std::size_t n = 0;
        if (int e = bytes.read(at, buf.p, copy_buffer_size, n)) return e;
        if (n == 0) break;
        const char *p = buf.p;
        const std::uint64_t end = at + n;
        /* In front of the range, in it, behind it. */
        const std::uint64_t a = end < rec.from ? end : rec.from > at ? rec.from : at;
        const std::uint64_t b = end < rec.to ? end : rec.to > at ? rec.to : at;
        if (a > at) {
            before.add(p, static_cast<std::size_t>(a - at));
            as_new.add(p, static_cast<std::size_t>(a - at));
            as_old.add(p, static_cast<std::size_t>(a - at));
        }
        if (b > a) {
            const std::size_t k = static_cast<std::size_t>(a - rec.from), len = static_cast<std::size_t>(b - a);
            const char *q = p + (a - at);
            for (std::size_t i = 0; i < len; ++i) {
                const bool is_new = q[i] == new_bytes[k + i], is_old = q[i] == old_bytes[k + i];
                if ((a + i) % sector_size == 0) in_new = true;
                /* A byte equal in both texts fits either side of the cut. */
                if (in_new && !is_new) in_new = false;
                copied = copied && (in_new || is_old);
                all_new = all_new && is_new;
                all_old = all_old && is_old;
            }
            as_new.add(new_bytes + k, len);
            as_old.add(old_bytes + k, len);
        }
        if (end > b) {
            after.add(p + (b - at), static_cast<std::size_t>(end - b));
            as_new.add(p + (b - at), static_cast<std::size_t>(end - b));
            as_old.add(p + (b - at), static_cast<std::size_t>(end - b));
        }
        at = end;
    }
    if (at != size || !copied || before.value() != rec.before_sum || after.value() != rec.after_sum) return 0;
    if (as_new.value() != rec.sum || as_old.value() != rec.old_sum) {
        damaged = true;
        return 0;
    }
    shape = all_new ? file_shape::new_text : all_old ? file_shape::old_text : file_shape::part;
    return 0;
}

/* The answer place; error is that of failed (busy is EBUSY). */
void answer(recovery &out, text_place place, bool drop = false, int error = 0)
{
    out.place = place;
    out.drop = drop;
    out.error = place == text_place::busy ? EBUSY : error;
}

} // namespace

void find_text(os_handle file, const file_info &info, recovery &out)
{
    out.temp.reset();
    update_record &rec = out.rec;
    record_result read = read_record(file, rec);
    switch (read.status) {
    case record_status::absent:
    case record_status::unsupported: return answer(out, text_place::file);
    case record_status::failed:
        return answer(out, read.error == EBUSY ? text_place::busy : text_place::failed, false, read.error);
    case record_status::found: break;
    }
    text_source text;
    temp_found temp = temp_found::gone;
    switch (rec.kind) {
    /* Made by an update that stopped before its text: missing while
       empty; written into since, it holds someone's text. */
    case record_kind::created: return answer(out, info.size == 0 ? text_place::missing : text_place::file, info.size != 0);
    /* A temporary file's record copied along with its bytes: no update of
       this file is pending. */
    case record_kind::text_of: return answer(out, text_place::file);
    case record_kind::holding: {
        text_sum held;
        held.add(rec.text, static_cast<std::size_t>(rec.length));
        /* A record damaged: nothing to tell states apart by. */
        if (held.value() != rec.sum) return answer(out, text_place::busy);
        text.mem = rec.text;
        text.length = rec.length;
        temp = temp_found::ok;
        break;
    }
    case record_kind::tail: {
        /* The new text in front of start is the file's own, while those
           bytes are still the ones recorded; otherwise someone has written
           the file, and what they wrote stands. */
        text_source bytes;
        bytes.h = file;
        bytes.length = info.size;
        std::uint64_t seen = 0;
        if (info.size < rec.start) return answer(out, text_place::file, true);
        if (int e = sum_of(bytes, rec.start, seen); e || (e = os_rewind(file)))
            return answer(out, text_place::failed, false, e);
        if (seen != rec.start_sum) return answer(out, text_place::file, true);
        text = recorded_text(file, rec);
        if (int e = sum_of(text, rec.length, seen); e || (e = os_rewind(file)))
            return answer(out, text_place::failed, false, e);
        if (seen != rec.sum) return answer(out, text_place::busy);
        temp = temp_found::ok;
        break;
    }
    case record_kind::patch: {
        file_shape shape;
        bool damaged = false;
        if (int e = patch_shape(file, info.size, rec, shape, damaged); e || (e = os_rewind(file)))
            return answer(out, text_place::failed, false, e);
        if (damaged) return answer(out, text_place::busy);
        switch (shape) {
        case file_shape::new_text:
        case file_shape::other: return answer(out, text_place::file, true);
        case file_shape::old_text:
        case file_shape::part: break;
        }
        return answer(out, text_place::record);
    }
    case record_kind::copying:
        temp = open_recorded_temp(rec, info, out.temp);
        text.h = out.temp.h;
        text.length = rec.length;
        break;
    }
    if (rec.without_old) {
        /* An earlier version's record tells no other state from a copy's:
           its text is copied wherever it can be read, as that version did. */
        if (temp == temp_found::ok) {
            if (out.temp.h != os_handle::none)
                if (int e = os_rewind(out.temp.h)) return answer(out, text_place::failed, false, e);
            return answer(out, rec.kind == record_kind::holding ? text_place::record : text_place::temp);
        }
        out.temp.reset();
        bool holds = false;
        if (info.size == rec.length && holds_text(file, rec.length, rec.sum, holds) == 0 && holds)
            return answer(out, text_place::file, true);
        return answer(out, text_place::busy);
    }
    file_shape shape;
    int e = shape_of(file, info.size, rec, temp == temp_found::ok ? &text : nullptr, shape);
    if (e == 0) e = os_rewind(file);
    if (e) {
        out.temp.reset();
        return answer(out, text_place::failed, false, e);
    }
    const text_place pending = rec.kind == record_kind::copying ? text_place::temp : text_place::record;
    switch (shape) {
    case file_shape::new_text: out.temp.reset(); return answer(out, text_place::file, true);
    case file_shape::other: out.temp.reset(); return answer(out, text_place::file, true);
    case file_shape::old_text:
    case file_shape::part: break;
    }
    if (temp == temp_found::ok) {
        if (out.temp.h != os_handle::none)
            if (int e = os_rewind(out.temp.h)) return answer(out, text_place::failed, false, e);
        return answer(out, pending);
    }
    /* The new text is out of reach: a complete old text stands when the
       new one is gone, a cut file waits for its text or for a person. */
    if (shape == file_shape::old_text && temp == temp_found::gone) return answer(out, text_place::file, true);
    return answer(out, text_place::busy);
}

int settle(os_handle file, const file_info &info, bool &missing, const file_id *only_temp)
{
    recovery r;
    find_text(file, info, r);
    switch (r.place) {
    case text_place::file: {
        if (!r.drop) return 0;
        record_result removed = os_remove_record(file);
        return removed.status == record_status::failed ? removed.error : 0;
    }
    case text_place::missing:
        missing = true;
        return 0;
    case text_place::temp:
    case text_place::record: {
        /* Called for a "temp.$$$": only the update whose text lies there is
           finished; a text kept in a record waits for its file's own next
           call. */
        if (only_temp && (r.place == text_place::record || r.rec.other != *only_temp)) return 0;
        text_source text = recorded_text(file, r.rec);
        if (r.place == text_place::temp) {
            text = text_source{};
            text.h = r.temp.h;
            text.length = r.rec.length;
        }
        buffer_guard buf(copy_buffer_size);
        if (!buf.p) return ENOMEM;
        std::int64_t total = 0;
        copy_result copied = r.rec.kind == record_kind::patch ? patch_in_place(r.rec, file)
                                                               : copy_changes(text, file, info.size, buf.p, total);
        if (copied.status != copy_status::ok) return copied.error;
        record_result removed = os_remove_record(file);
        return removed.status == record_status::failed ? removed.error : 0;
    }
    /* Another file's trouble stays with that file. */
    case text_place::busy: return only_temp != nullptr ? 0 : r.error;
    case text_place::failed: return r.error;
    }
    return EIO;
}

} // namespace cfgfile::detail
