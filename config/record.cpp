// SPDX-License-Identifier: MIT
/*
 * The update record: a line of text kept with a file as an extended
 * attribute (see platform.h), never in its data.  Its forms:
 *
 *   cfgfile-update 1 new
 *       on a configuration file that an update created and has not yet
 *       filled: the file counts as missing.
 *   cfgfile-update 1 copy <length> <sum> <old> <start> <device> <inode> <path>
 *       on a configuration file about to be rewritten: its complete new
 *       text, <length> bytes with checksum <sum> (16 hex digits), lies in
 *       the "temp.$$$" with that identity at the absolute <path> (the rest of
 *       the line, blanks included).  <old> is "<length>:<sum>" of the text
 *       the file held when the record was set, and <start> is
 *       "<offset>:<sum>:<first>": the copy back leaves the file's first
 *       <offset> bytes (those with checksum <sum>, the same in both texts)
 *       as they are and writes the new text from there, the first block it
 *       writes (up to 4096 bytes) having checksum <first>.  With these the next call
 *       tells a state the copy can leave from a text someone wrote since.
 *   cfgfile-update 1 hold <length> <sum> <old> <start>
 *   <text>
 *       the same for a new text of at most max_record_text bytes, which then
 *       follows the first line (after its LF) in the record itself; the
 *       update then needs no durable "temp.$$$".
 *   cfgfile-update 1 tail <length> <sum> <old> <start>
 *   <text>
 *       the same where only the new text from <offset> on (the part the
 *       copy back writes, at most max_record_text bytes) follows the first
 *       line; the bytes in front of it are the file's own, with their
 *       recorded checksum.
 *   cfgfile-update 1 patch <length> <sum> <old> <from>:<sum> <to>:<sum>
 *   <old bytes><new bytes>
 *       on a configuration file whose new text has its old length and
 *       differs from the old one only in the bytes [<from>, <to>), which the
 *       copy back writes in place: the old and then the new bytes of that
 *       range follow the first line (at most max_record_text bytes in all).
 *       The two sums are those of the bytes in front of <from> and of those
 *       from <to> on, the same in both texts.
 *   cfgfile-update 1 text <device> <inode> <path>
 *       on a "temp.$$$": its text belongs to the configuration file with
 *       that identity at the absolute <path>.
 *
 * An absolute <path> has the form of os_absolute_path: "/..." on POSIX,
 * "\\?\C:\..." or "\\?\UNC\server\share\..." on Windows.
 * Earlier versions wrote "copy" and "hold" without <old> and <start>; such a
 * record is still read, and its file finished wherever its text can be
 * read.
 *
 * A text is used only when it has the recorded length and checksum, and, in
 * a "temp.$$$", when both records name each other (or when the working
 * directory's file system keeps no records, by identity alone).
 */
#include "record.h"
#include "checksum.h"
#include "copy.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cfgfile::detail {

namespace {

constexpr char magic[] = "cfgfile-update 1 ";
/* The fields ahead of the path: words and four numbers. */
constexpr std::size_t record_buffer = (max_path > max_record_text ? max_path : max_record_text) + 256;

/* The unsigned number at *p in base 10 or 16, then the character stop. */
bool scan_number(const char *&p, const char *end, unsigned base, std::uint64_t &out, char stop = ' ')
{
    out = 0;
    const char *start = p;
    while (p < end && *p != stop) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = unsigned(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f') d = unsigned(*p - 'a' + 10);
        else return false;
        out = out * base + d;
        ++p;
    }
    if (p == start || p == end) return false;
    ++p;
    return true;
}

bool scan_word(const char *&p, const char *end, const char *word)
{
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
}

bool scan_path(const char *p, const char *end, char (&out)[max_path])
{
    std::size_t n = static_cast<std::size_t>(end - p);
    if (n == 0 || n >= max_path || std::memchr(p, '\0', n)) return false;
    std::memcpy(out, p, n);
    out[n] = '\0';
    return os_path_is_absolute(out);
}

/* "<length>:<sum> <offset>:<sum>:<sum>": the old text and the copy's start. */
bool scan_texts(const char *&p, const char *end, update_record &r, char stop = ' ')
{
    return scan_number(p, end, 10, r.old_length, ':') && scan_number(p, end, 16, r.old_sum) &&
           scan_number(p, end, 10, r.start, ':') && scan_number(p, end, 16, r.start_sum, ':') &&
           scan_number(p, end, 16, r.first_sum, stop) &&
           r.start <= r.length && r.start <= r.old_length && r.start % copy_block_size == 0;
}

bool parse(const char *p, const char *end, update_record &r)
{
    if (!scan_word(p, end, magic)) return false;
    if (scan_word(p, end, "new")) {
        r.kind = record_kind::created;
        return p == end;
    }
    if (scan_word(p, end, "copy ")) {
        r.kind = record_kind::copying;
        if (!scan_number(p, end, 10, r.length) || !scan_number(p, end, 16, r.sum)) return false;
        /* The form without the old text, left by earlier versions. */
        const char *fields = p;
        if (!scan_texts(p, end, r)) {
            p = fields;
            r.without_old = true;
        }
        return scan_number(p, end, 10, r.other.device) && scan_number(p, end, 10, r.other.inode) &&
               scan_path(p, end, r.path);
    }
    if (scan_word(p, end, "hold ")) {
        r.kind = record_kind::holding;
        const char *fields = p;
        if (!scan_number(p, end, 10, r.length) || !scan_number(p, end, 16, r.sum) || !scan_texts(p, end, r, '\n')) {
            p = fields;
            r.without_old = true;
            if (!scan_number(p, end, 10, r.length) || !scan_number(p, end, 16, r.sum, '\n')) return false;
        }
        if (r.length > max_record_text || static_cast<std::uint64_t>(end - p) != r.length) return false;
        std::memcpy(r.text, p, static_cast<std::size_t>(r.length));
        return true;
    }
    if (scan_word(p, end, "tail ")) {
        r.kind = record_kind::tail;
        if (!scan_number(p, end, 10, r.length) || !scan_number(p, end, 16, r.sum) || !scan_texts(p, end, r, '\n'))
            return false;
        const std::uint64_t n = r.length - r.start;
        if (n > max_record_text || static_cast<std::uint64_t>(end - p) != n) return false;
        std::memcpy(r.text, p, static_cast<std::size_t>(n));
        return true;
    }
    if (scan_word(p, end, "patch ")) {
        r.kind = record_kind::patch;
        if (!scan_number(p, end, 10, r.length) || !scan_number(p, end, 16, r.sum) ||
            !scan_number(p, end, 10, r.old_length, ':') || !scan_number(p, end, 16, r.old_sum) ||
            !scan_number(p, end, 10, r.from, ':') || !scan_number(p, end, 16, r.before_sum) ||
            !scan_number(p, end, 10, r.to, ':') || !scan_number(p, end, 16, r.after_sum, '\n'))
            return false;
        if (r.old_length != r.length || r.from >= r.to || r.to > r.length) return false;
        const std::uint64_t n = r.to - r.from;
        if (n > max_record_text / 2 || static_cast<std::uint64_t>(end - p) != 2 * n) return false;
        std::memcpy(r.text, p, static_cast<std::size_t>(2 * n));
        return true;
    }
    if (scan_word(p, end, "text ")) {
        r.kind = record_kind::text_of;
        return scan_number(p, end, 10, r.other.device) && scan_number(p, end, 10, r.other.inode) &&
               scan_path(p, end, r.path);
    }
    return false;
}

} // namespace

record_result read_record(os_handle h, update_record &out)
{
    char buf[record_buffer];
    std::size_t len = 0;
    record_result r = os_get_record(h, buf, sizeof buf, len);
    if (r.status != record_status::found) {
        /* Longer than any record this library writes. */
        if (r.status == record_status::failed && r.error == ERANGE) r.error = EBUSY;
        return r;
    }
    if (!parse(buf, buf + len, out)) return {record_status::failed, EBUSY};
    return {record_status::found};
}

int write_record(os_handle h, const update_record &r)
{
    char buf[record_buffer];
    int n = 0;
    switch (r.kind) {
    case record_kind::created: n = std::snprintf(buf, sizeof buf, "%snew", magic); break;
    case record_kind::copying:
        n = std::snprintf(buf, sizeof buf, "%scopy %llu %016llx %llu:%016llx %llu:%016llx:%016llx %llu %llu %s", magic,
                          (unsigned long long)r.length, (unsigned long long)r.sum, (unsigned long long)r.old_length,
                          (unsigned long long)r.old_sum, (unsigned long long)r.start,
                          (unsigned long long)r.start_sum, (unsigned long long)r.first_sum,
                          (unsigned long long)r.other.device,
                          (unsigned long long)r.other.inode, r.path);
        break;
    case record_kind::holding:
        n = std::snprintf(buf, sizeof buf, "%shold %llu %016llx %llu:%016llx %llu:%016llx:%016llx\n", magic,
                          (unsigned long long)r.length, (unsigned long long)r.sum, (unsigned long long)r.old_length,
                          (unsigned long long)r.old_sum, (unsigned long long)r.start,
                          (unsigned long long)r.start_sum, (unsigned long long)r.first_sum);
        if (n > 0 && r.length <= max_record_text && static_cast<std::size_t>(n) + r.length < sizeof buf) {
            std::memcpy(buf + n, r.text, static_cast<std::size_t>(r.length));
            n += static_cast<int>(r.length);
        } else {
            n = -1;
        }
        break;
    case record_kind::tail:
    case record_kind::patch: {
        std::uint64_t held = 0;
        if (r.kind == record_kind::tail) {
            held = r.start <= r.length ? r.length - r.start : UINT64_MAX;
            n = std::snprintf(buf, sizeof buf, "%stail %llu %016llx %llu:%016llx %llu:%016llx:%016llx\n", magic,
                              (unsigned long long)r.length, (unsigned long long)r.sum,
                              (unsigned long long)r.old_length, (unsigned long long)r.old_sum,
                              (unsigned long long)r.start, (unsigned long long)r.start_sum,
                              (unsigned long long)r.first_sum);
        } else {
            held = r.from < r.to && r.to - r.from <= max_record_text / 2 ? 2 * (r.to - r.from) : UINT64_MAX;
            n = std::snprintf(buf, sizeof buf, "%spatch %llu %016llx %llu:%016llx %llu:%016llx %llu:%016llx\n", magic,
                              (unsigned long long)r.length, (unsigned long long)r.sum,
                              (unsigned long long)r.old_length, (unsigned long long)r.old_sum,
                              (unsigned long long)r.from, (unsigned long long)r.before_sum,
                              (unsigned long long)r.to, (unsigned long long)r.after_sum);
        }
        if (n > 0 && held <= max_record_text && static_cast<std::size_t>(n) + held < sizeof buf) {
            std::memcpy(buf + n, r.text, static_cast<std::size_t>(held));
            n += static_cast<int>(held);
        } else {
            n = -1;
        }
        break;
    }
    case record_kind::text_of:
        n = std::snprintf(buf, sizeof buf, "%stext %llu %llu %s", magic, (unsigned long long)r.other.device,
                          (unsigned long long)r.other.inode, r.path);
        break;
    }
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return ENAMETOOLONG;
    return os_set_record(h, buf, static_cast<std::size_t>(n));
}

int holds_text(os_handle h, std::uint64_t length, std::uint64_t sum, bool &holds)
{
    holds = false;
    char *buf = static_cast<char *>(std::malloc(copy_buffer_size));
    if (!buf) return ENOMEM;
    text_sum seen;
    int e = os_rewind(h);
    while (e == 0 && seen.length() <= length) {
        std::size_t n = 0;
        e = os_read(h, buf, copy_buffer_size, n);
        if (n == 0) break;
        seen.add(buf, n);
    }
    std::free(buf);
    if (e == 0) e = os_rewind(h);
    if (e) return e;
    holds = seen.length() == length && seen.value() == sum;
    return 0;
}

} // namespace cfgfile::detail
