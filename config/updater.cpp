// SPDX-License-Identifier: MIT
/*
 * update_config: the new text of the whole file is written into "temp.$$$"
 * in the current directory, which is then copied over the configuration file
 * in place (the file keeps its inode, owner, mode and links) and deleted.
 *
 * Safety invariant: at every moment, crashes and power failures included,
 * the configuration file holds its complete old text, or its complete new
 * text, or a state that the copy back leaves on the way from one to the
 * other while its record (record.cpp) holds or names the complete new text
 * and describes both.  Every later call that opens the file asks
 * recovery.cpp where its complete text lies; a file that someone wrote
 * after a crash is in none of those states, and what they wrote stands.
 *
 * Names: the configuration file's directory and the working directory are
 * each opened once, and every name this update creates, checks or removes
 * is reached through them, so that a directory of a path replaced by a
 * symbolic link meanwhile redirects nothing.  A name is removed only while
 * it still is the file this update made.
 *
 * Turns: an update takes an exclusive lock on its current directory, then
 * (never holding two) on the configuration file itself, through whatever
 * name it was given; both are kernel locks that end with their process.
 * Readers take the file's lock shared.  The file's lock is held from before
 * it is read until its new text is synced, and the copy goes through that
 * same descriptor.  Every wait for a turn is bounded (the caller's
 * lock_wait_ms, else default_lock_wait_ms): a lock that someone keeps for
 * ever ends the call with ETIMEDOUT.
 *
 * Progress is one value, the update's stage, on which the undo switches.
 * The steps (one function each), what is durable after each, and what the
 * next call does if a crash lands right after it:
 *  1. open_file: the file is opened through its directory without waiting
 *     (a FIFO or device is refused), the working directory locked.  Nothing
 *     changed.
 *  2. examine_temp: an existing "temp.$$$" is examined: not a regular file
 *     of this user with one link: refused.  If the file its record names is
 *     still found under that name and its own record names this
 *     "temp.$$$", that file's update is settled first (under that file's
 *     lock alone).  Any other "temp.$$$" is a leftover.
 *  3. lock_file: the file is locked (made with O_EXCL first when missing,
 *     and then marked "new" and synced: until it has a text it counts as
 *     missing).  Its record, left by an interrupted update, is settled by
 *     recovery.cpp: the interrupted copy finished, or given up where the
 *     file holds someone else's text since; a cut file whose new text is
 *     gone fails this call alone (EBUSY).
 *  4. make_temp: a leftover "temp.$$$" is deleted and a fresh one made
 *     (O_EXCL, 0600), recording which file its text belongs to.  This is
 *     done only at the first byte in which the new text, compared with the
 *     file as it leaves the writer's buffer, differs from the file's: an
 *     update that changes nothing makes no file at all (a leftover goes all
 *     the same).  A crash from here until the record of 6 is set leaves the
 *     file untouched, with no record that names this "temp.$$$": the next
 *     update replaces it as a leftover.
 *  5. write_text: the new text is written through that descriptor, its
 *     length and checksum summed on the way; the file is read up to the
 *     length it had when it was locked, and no further.
 *  6. record_text: the file is compared with the new text: the old text's
 *     length and checksum, and where the copy will start (the block of the
 *     first byte that differs) with the checksums of the bytes it keeps and
 *     of the first block it writes.  What the copy writes goes with these
 *     into the record itself where it fits in max_record_text bytes: for
 *     a new text of the old length, the old and new bytes of the range
 *     that differs ("patch"); else a short new text whole ("hold"); else
 *     the new text from the copy's start on ("tail", a change in the
 *     file's last few kilobytes).  The record is set on the file and synced;
 *     "temp.$$$" need not be durable then, so that such an update costs
 *     two syncs of the file and none of "temp.$$$" or its directory.  For
 *     any other text "copy", naming "temp.$$$" by
 *     identity, length and checksum, is set on the file first, and then
 *     "temp.$$$", the directory (so that the name survives a power failure)
 *     and the file are synced, in that order, so that one journal commit
 *     can carry all three.  Before all three have returned the file is
 *     untouched, and a record whose "temp.$$$" is gone or does not verify
 *     finds the old text, which stands.  From here the text is
 *     complete and recorded: nothing is undone, and a crash or a failure
 *     leaves it to the next call.
 *  7. copy_back: room reserved, the file cut at the start and the rest of
 *     the new text appended, then synced (for a new file its directory
 *     too).  No old byte is written over, so every moment leaves the old
 *     text or the new one up to some point, which the record describes.
 *     Under a "patch" record the new bytes are written in place over the
 *     range instead, then synced: nothing is cut or allocated, and every
 *     moment leaves each byte of the range old or new, the rest as it
 *     was.  A
 *     full disk found by the reservation gives -1 with the file untouched
 *     (the record goes again).  A file that something ignoring the lock
 *     wrote since step 6 is written from its first byte, and its record
 *     says so (start 0) before the cut; a "tail" or "patch" record, which
 *     holds only part of the new text, becomes a "copy" one then, after
 *     "temp.$$$" and its directory are synced.
 *  8. clean_up: the record is removed and "temp.$$$" deleted while that
 *     name is still the file of step 4.  Neither is synced: a record that
 *     survives a power failure finds the file holding the recorded new text
 *     (by length and checksum), and is dropped.
 * A failure before 6 undoes 3 to 5 (a file this update made is removed while
 * it is still empty).  Where the file's file system keeps no records (no
 * user extended attributes) none is set, and an interrupted copy is not
 * finished by itself.  Where only the working directory's keeps none, the
 * file's record still names "temp.$$$" by identity, length and checksum;
 * an update of another file in that directory cannot tell such a
 * "temp.$$$" from a leftover, and replaces it.
 */
#include "updater.h"
#include "checksum.h"
#include "conversions.h"
#include "copy.h"
#include "export.h"
#include "failure.h"
#include "guards.h"
#include "line_rules.h"
#include "notes.h"
#include "platform.h"
#include "record.h"
#include "recovery.h"
#include "textfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

using namespace cfgfile::detail;

namespace {

constexpr const char *temp_name = "temp.$$$";

/* How far an update has come; the undo switches on it. */
enum class stage {
    started,      /* nothing changed */
    file_locked,  /* the file locked, or made (and marked "new") by this update */
    temp_made,    /* this update's "temp.$$$" exists */
    recording,    /* the file's record may name the new text, not yet durably */
    recorded,     /* the complete new text is durable and recorded: kept */
    done          /* the file holds the new text, the record is removed */
};

/* Files that exist must be regular: the error says what else they are. */
int regular_or_refused(os_handle h, file_info &info)
{
    if (int e = os_info(h, info)) return e;
    if (info.kind == file_kind::regular) return os_set_blocking(h);
    return info.kind == file_kind::directory ? EISDIR : ENOTSUP;
}

/* One update: its stage, its files, and what is undone when it fails. */
struct update {
    const char *path;
    stage at = stage::started;
    handle_guard dir;        /* the configuration file's directory */
    const char *leaf = "";   /* the file's name in dir */
    handle_guard here;       /* the current directory, locked */
    handle_guard file;       /* the configuration file, locked from step 3 */
    file_info info;
    bool made_here = false;  /* this update created the file */
    /* The file counts as missing (made by this update, or by one that
       stopped before its text): it gets the section alone as its text,
       and the undo removes it while it is empty. */
    bool made = false;
    bool records = true;     /* the file's file system keeps records */
    bool leftover = false;   /* an existing "temp.$$$" is to be replaced */
    file_id leftover_id;
    handle_guard temp;       /* this update's "temp.$$$" */
    file_id temp_id;
    std::uint64_t start = 0; /* where the copy back starts */
    update_record recorded;  /* the record of step 6, where records are kept */
    file_info compared;      /* the file as step 6 compared it */
    /* The caller's bound on each wait for a turn (the directory's, the
       file's, another file's), 0 for the default. */
    unsigned wait_ms = 0;

    explicit update(const char *p) : path(p) {}
    update(const update &) = delete;
    update &operator=(const update &) = delete;
    ~update();
    void undo_file();
};

/* Deletes name in dir only while it still is the file id; the error when
   it is and cannot be deleted. */
int unlink_if(os_handle dir, const char *name, const file_id &id)
{
    file_info now;
    if (os_info_at(dir, name, false, now) == 0 && now.id == id) return os_unlink_at(dir, name);
    return 0;
}

/* The file's part of the undo.  A file this update made (or one an update
   made and left without a text) goes again while nobody has written it and
   its name still is that file; a reader that waited for it still finds it
   marked "new", that is missing. */
void update::undo_file()
{
    const bool set_record = at == stage::recording;
    if (made) {
        file_info now, named;
        bool gone = os_info(file.h, now) == 0 && now.size == 0 && os_info_at(dir.h, leaf, false, named) == 0 &&
                    named.id == now.id && os_unlink_at(dir.h, leaf) == 0;
        if (gone) {
            if (records) {
                update_record created;
                write_record(file.h, created);
            }
            return;
        }
        if (made_here || set_record) os_remove_record(file.h);
        return;
    }
    /* Synced, so that a power failure cannot bring back a record that
       would have the next call finish an update that reported failure. */
    if (set_record && os_remove_record(file.h).status == record_status::found) os_sync(file.h);
}

/* Nothing here reports: the error of a failed update is already the
   caller's, and no clean-up can replace it. */
update::~update()
{
    switch (at) {
    case stage::started:
    case stage::recorded:
    case stage::done: break;
    case stage::recording:
    case stage::temp_made:
        unlink_if(here.h, temp_name, temp_id);
        undo_file();
        break;
    case stage::file_locked: undo_file(); break;
    }
}

/* The file as it is, when it exists, reached through its directory; none
   (and 0) when it does not. */
int open_existing(update &u)
{
    u.file.reset();
    if (int e = os_open_at(u.dir.h, u.leaf, open_read | open_write | open_nonblock | open_protected, u.file.h)) {
        /* Only what is no regular file gives ENXIO (a socket, a device
           without its driver), and it is refused as such. */
        if (e == ENXIO) return ENOTSUP;
        return e == ENOENT ? 0 : e;
    }
    return regular_or_refused(u.file.h, u.info);
}

/* Step 1: the file's directory held, the file as it is, the working
   directory's turn. */
int open_file(update &u)
{
    u.dir.reset();
    int e = os_open_parent(u.path, u.leaf, u.dir.h);
    if (e == 0) e = open_existing(u);
    if (e) return failed(failed_file::config, failed_step::open, e);
    u.here.reset();
    if (int e = os_open_directory(".", u.here.h)) return failed(failed_file::directory, failed_step::open, e);
    if (int e = os_lock(u.here.h, true, u.wait_ms)) return failed(failed_file::directory, failed_step::lock, e);
    return 0;
}

/* Step 2: what an existing "temp.$$$" is, and the update it belongs to
   settled where that update's text lies in it. */
int examine_temp(update &u)
{
    file_info named;
    if (int e = os_info_at(u.here.h, temp_name, false, named)) return e == ENOENT ? 0 : e;
    /* The temporary file as the configuration file. */
    if (u.file.h != os_handle::none && named.id == u.info.id) return EINVAL;
    if (named.kind != file_kind::regular || !os_owned(named) || named.links != 1) return EEXIST;
    handle_guard t;
    file_info held;
    if (int e = os_open_at(u.here.h, temp_name, open_read | open_nofollow | open_nonblock, t.h)) return e;
    if (int e = os_info(t.h, held)) return e;
    if (held.id != named.id) return EEXIST;
    u.leftover = true;
    u.leftover_id = held.id;
    update_record rec;
    record_result read = read_record(t.h, rec);
    switch (read.status) {
    case record_status::absent:
    case record_status::unsupported: return 0;
    case record_status::failed:   /* EBUSY: not a record of ours */
        return read.error == EBUSY ? 0 : failed(failed_file::temp, failed_step::record, read.error);
    case record_status::found: break;
    }
    if (rec.kind != record_kind::text_of) return 0;
    /* Our own file's record is settled under its own lock, in step 3. */
    if (u.file.h != os_handle::none && rec.other == u.info.id) return 0;

    handle_guard other;
    file_info info;
    if (int e = os_open(rec.path, open_read | open_write | open_nonblock, other.h)) {
        /* A file that is there but out of this caller's reach may need this
           text; one that is gone (removed, renamed away) does not. */
        if (e != EACCES && e != EPERM) return 0;
        return failed(failed_file::temp, failed_step::record, EBUSY);
    }
    /* Replaced under that name: the file this text was for is elsewhere,
       and its own calls settle it. */
    if (os_info(other.h, info) != 0 || info.id != rec.other || info.kind != file_kind::regular) return 0;
    bool missing = false;
    int e = os_set_blocking(other.h);
    if (e == 0) e = os_lock(other.h, true, u.wait_ms);
    if (e == 0) e = os_info(other.h, info);
    if (e == 0) e = settle(other.h, info, missing, &held.id);
    if (e == 0) return 0;
    /* What failed was the other file's; for this call it is the "temp.$$$"
       that cannot be replaced. */
    clear_failure();
    return failed(failed_file::temp, failed_step::record, e);
}

int mark_file(update &u, os_handle h, const update_record &rec);

/* A file for a missing one, made locked and marked "new" before it gets
   its name, so that no crash can leave it nameless-marked or empty-named.
   ENOTSUP where the system makes no unnamed files. */
int make_file_unnamed(update &u, const update_record &created)
{
    handle_guard h;
    int e = os_create_unnamed_at(u.dir.h, h.h);
    if (e == 0) e = os_lock(h.h, true, u.wait_ms);
    if (e == 0) e = mark_file(u, h.h, created);
    if (e == 0) e = os_link_unnamed_at(h.h, u.dir.h, u.leaf);
    if (e) return e;
    u.file.reset(h.h);
    h.h = os_handle::none;
    u.made_here = true;
    return 0;
}

/* Step 3: the file's turn, and its record settled.  The name must still
   lead to the locked file: an update that failed may have removed the file
   it made. */
int lock_file(update &u)
{
    update_record created;
    created.kind = record_kind::created;
    bool unnamed = true;
    for (int round = 0; round < 100; ++round) {
        if (u.file.h == os_handle::none) {
            int e = 0;
            if (unnamed) {
                e = make_file_unnamed(u, created);
                if (e == ENOTSUP) unnamed = false;
                else if (e != 0 && e != EEXIST) return failed(failed_file::config, failed_step::open, e);
            }
            if (u.file.h == os_handle::none && !unnamed) {
                e = os_open_at(u.dir.h, u.leaf, open_read | open_write | open_create, u.file.h);
                u.made_here = e == 0;
            }
            if (u.file.h == os_handle::none) {
                if (e == EEXIST) e = open_existing(u);
                if (e) return failed(failed_file::config, failed_step::open, e);
                if (u.file.h == os_handle::none) continue;
            }
        }
        /* From here a file made here by name whose turn never comes
           (someone opened and locked it at once) goes again while empty. */
        if (u.made_here) {
            u.made = true;
            u.at = stage::file_locked;
        }
        int e = os_lock(u.file.h, true, u.wait_ms);
        if (e == 0) e = os_info(u.file.h, u.info);
        if (e) return failed(failed_file::config, failed_step::lock, e);
        file_info named;
        if (u.info.links > 0 && os_info_at(u.dir.h, u.leaf, true, named) == 0 && named.id == u.info.id) {
            if (u.made_here) {
                /* Made by name: marked only now, a moment after it
                   appeared. */
                if (unnamed) return 0;
                return mark_file(u, u.file.h, created);
            }
            if (int e = settle(u.file.h, u.info, u.made)) return failed(failed_file::config, failed_step::record, e);
            u.at = stage::file_locked;
            /* The copy that settling finished changed the file. */
            return os_info(u.file.h, u.info);
        }
        u.file.reset();
        u.made_here = u.made = false;
        u.at = stage::started;
    }
    /* The name keeps existing and not existing: a symbolic link that leads
       nowhere. */
    return failed(failed_file::config, failed_step::open, ENOENT);
}

/* Sets a record on h and syncs it; a file system without records turns
   them off for this update. */
int mark_file(update &u, os_handle h, const update_record &rec)
{
    if (!u.records) return 0;
    if (int e = write_record(h, rec)) {
        if (e != ENOTSUP) return failed(failed_file::config, failed_step::record, e);
        u.records = false;
        return 0;
    }
    if (int e = os_sync(h)) return failed(failed_file::config, failed_step::sync, e);
    return 0;
}

/* Step 4: a fresh "temp.$$$" of this update's own. */
int make_temp(update &u)
{
    /* Left in place, the leftover would make the create below fail with
       EEXIST rather than with the reason it stayed. */
    if (u.leftover)
        if (int e = unlink_if(u.here.h, temp_name, u.leftover_id)) return failed(failed_file::temp, failed_step::open, e);
    u.temp.reset();
    file_info info;
    if (int e = os_open_at(u.here.h, temp_name, open_read | open_write | open_create | open_private | open_nofollow,
                           u.temp.h)) {
        /* A missing file named "temp.$$$" was made under that very name in
           step 3: an update of the temporary file itself, as in step 2. */
        file_info named;
        if (e == EEXIST && os_info_at(u.here.h, temp_name, false, named) == 0 && named.id == u.info.id) e = EINVAL;
        return failed(failed_file::temp, failed_step::open, e);
    }
    if (int e = os_info(u.temp.h, info)) {
        os_unlink_at(u.here.h, temp_name);
        return failed(failed_file::temp, failed_step::open, e);
    }
    u.temp_id = info.id;
    u.at = stage::temp_made;
    if (!u.records) return 0;
    update_record rec;
    rec.kind = record_kind::text_of;
    rec.other = u.info.id;
    if (int e = os_absolute_path(u.path, rec.path, sizeof rec.path)) return failed(failed_file::temp, failed_step::record, e);
    int e = write_record(u.temp.h, rec);
    /* Where the working directory keeps no records, the file's record names
       this "temp.$$$" by identity, length and checksum alone. */
    if (e == 0 || e == ENOTSUP) return 0;
    return failed(failed_file::temp, failed_step::record, e);
}

void put_entry(text_writer &out, std::string_view name, const config_entry &row)
{
    char scratch[value_text_size];
    out.put(name);
    out.put('=');
    out.put(write_value(row, name.size(), scratch));
    out.put('\n');
}

/* The header, when given, and one entry line per valid row, with the names
   as the table spells them. */
void put_section(text_writer &out, const config_entry *table, const char *section, int &count,
                 const call_context &ctx)
{
    if (section) {
        out.put(std::string_view(section));
        out.put('\n');
    }
    for (const config_entry *row = table; row && row->value; ++row) {
        if (valid_type(row->type)) {
            /* A row without a name names nothing: its value would go to
               whatever name stood first on its line. */
            if (!row->name) continue;
            put_entry(out, row->name, *row);
            bump(count);
            ctx.mark_found(table, row);
        } else {
            ctx.table_message(*row);
        }
    }
}

/* The section lines that follow the last one naming something, held back
   while it is not known whether another such line comes: the rows that
   add_missing adds go in front of them. */
class held_lines {
public:
    held_lines() = default;
    held_lines(const held_lines &) = delete;
    held_lines &operator=(const held_lines &) = delete;
    ~held_lines() { std::free(buf_); }

    /* False when no memory is left. */
    bool hold(std::string_view line, bool crlf)
    {
        std::size_t need = used_ + 1 + sizeof(std::size_t) + line.size();
        if (need > size_) {
            std::size_t size = size_ ? size_ : 1024;
            while (size < need) size *= 2;
            char *p = static_cast<char *>(std::realloc(buf_, size));
            if (!p) return false;
            buf_ = p;
            size_ = size;
        }
        std::size_t n = line.size();
        buf_[used_] = crlf ? 1 : 0;
        std::memcpy(buf_ + used_ + 1, &n, sizeof n);
        std::memcpy(buf_ + used_ + 1 + sizeof n, line.data(), n);
        used_ = need;
        return true;
    }
    bool empty() const { return used_ == 0; }
    /* Writes the lines held, in order, and holds none. */
    void put(text_writer &out)
    {
        for (std::size_t at = 0; at < used_;) {
            bool crlf = buf_[at] != 0;
            std::size_t n;
            std::memcpy(&n, buf_ + at + 1, sizeof n);
            out.put_line(std::string_view(buf_ + at + 1 + sizeof n, n), crlf);
            at += 1 + sizeof n + n;
        }
        used_ = 0;
    }

private:
    char *buf_ = nullptr;
    std::size_t size_ = 0, used_ = 0;
};

/* A byte per row, zero at the start; rows is at least 1. */
struct row_flags {
    buffer_guard flags;
    explicit row_flags(std::size_t rows) : flags(rows)
    {
        if (flags.p) std::memset(flags.p, 0, rows);
    }
};

/* The rewrite of a found section with notes or add_missing: every piece is
   read, for the lines' numbers and to know which lines name something.
   The bytes are the plain rewrite's, but for the rows add_missing adds. */
int rewrite_noted(text_reader &in, text_writer &out, const config_entry *table, const char *section, int &count,
                  const call_context &ctx)
{
    if (!in.read_mark()) return in.error();
    if (in.has_mark()) out.put_mark();

    std::string_view line;
    line_counter lines;
    if (section) {
        std::string_view header(section);
        for (;;) {
            read_result r = in.read_line(line);
            if (r == read_result::error) return in.error();
            if (r == read_result::end) {
                ctx.tell(CFGFILE_NOTE_NO_SECTION, 0, nullptr,
                         "the section's header line was not found: the section was appended");
                if (out.line_open()) out.put('\n');
                put_section(out, table, section, count, ctx);
                return 0;
            }
            lines.count(line);
            out.put_line(line, in.line_crlf());
            if (matches_section(line, header)) break;
        }
    }

    /* The rows a line of the section named and that were written there, and
       for add_missing the first near miss of each row not yet named. */
    const std::size_t rows = row_count(table) + 1;
    row_flags written(rows);
    buffer_guard near_lines(rows * sizeof(int));
    if (!written.flags.p || !near_lines.p) return ENOMEM;
    int *near_line = ctx.add_missing ? reinterpret_cast<int *>(near_lines.p) : nullptr;
    if (near_line) std::memset(near_line, 0, rows * sizeof(int));
    held_lines held;

    /* Puts a line that names nothing, or holds it back for add_missing.
       The tail of a line already put goes behind it: the added rows must
       not cut a line in two. */
    auto keep_line = [&](std::string_view l, bool crlf) {
        if (ctx.add_missing && !(held.empty() && out.line_open())) return held.hold(l, crlf);
        out.put_line(l, crlf);
        return true;
    };
    /* The section has ended: the missing rows, then what was held back. */
    auto end_section = [&] {
        if (!ctx.add_missing) return;
        bool first = true;
        for (const config_entry *row = table; row && row->value; ++row) {
            std::size_t i = static_cast<std::size_t>(row - table);
            if (!valid_type(row->type) || !nameable(row->name) || written.flags.p[i]) continue;
            if (first && out.line_open()) out.put('\n');
            first = false;
            put_entry(out, row->name, *row);
            bump(count);
            ctx.mark_found(table, row);
        }
        for (const config_entry *row = table; row && row->value; ++row) {
            std::size_t i = static_cast<std::size_t>(row - table);
            if (near_line[i] == 0) continue;
            char message[max_piece + 192];
            std::snprintf(message, sizeof message,
                          "line %d names no row: the blanks and tabs around its name are part of it (without "
                          "them it would name %s); %s was added to the section, so the file now holds both",
                          near_line[i], row->name, row->name);
            ctx.tell(CFGFILE_NOTE_NEAR_MISS, near_line[i], row->name, message);
        }
        held.put(out);
    };

    int piece_number = 0;
    bool dropping = false;    /* the pieces of a rewritten line's old tail */
    for (;;) {
        read_result r = in.read_line(line);
        if (r == read_result::error) return in.error();
        if (r == read_result::end) break;
        bump(piece_number);
        bool tail = lines.continues;
        if (lines.count(line)) tell_long_line(ctx, lines.line);
        if (!tail) dropping = false;
        const bool crlf = in.line_crlf();

        line_class kind = classify(line);
        if (kind == line_class::header) {
            end_section();
            out.put_line(line, crlf);
            return in.copy_rest(out) ? 0 : in.error();
        }
        if (kind == line_class::comment) {
            if (!keep_line(line, crlf)) return ENOMEM;
            dropping = false;
            continue;
        }
        split_line entry = split(line);
        if (!entry.has_name) {
            if (!dropping && !keep_line(line, crlf)) return ENOMEM;
            continue;
        }
        /* A line that names something ends what is held back, unless it is
           a dropped tail. */
        bool valid_match = false, any_match = false;
        for (const config_entry *row = table; row && row->value; ++row) {
            if (!names_row(entry.name, row->name)) continue;
            any_match = true;
            valid_match |= valid_type(row->type);
        }
        if (valid_match || !dropping) held.put(out);
        for (const config_entry *row = table; row && row->value; ++row) {
            if (!names_row(entry.name, row->name)) continue;
            if (!valid_type(row->type)) {
                ctx.file_message(piece_number, lines.line, *row);
                continue;
            }
            std::size_t i = static_cast<std::size_t>(row - table);
            if (written.flags.p[i]) {
                char message[max_piece + 96];
                std::snprintf(message, sizeof message, "line %d names %s again: each of its lines gets the value",
                              lines.line, row->name);
                ctx.tell(CFGFILE_NOTE_REPEATED, lines.line, row->name, message);
            }
            written.flags.p[i] = 1;
            if (near_line && near_line[i] != 0) {
                /* Named after all: the near miss held back is only kept. */
                char message[max_piece + 160];
                std::snprintf(message, sizeof message,
                              "line %d names no row and was kept as it is: the blanks and tabs around its name "
                              "are part of it (without them it would name %s)",
                              near_line[i], row->name);
                ctx.tell(CFGFILE_NOTE_NEAR_MISS, near_line[i], row->name, message);
                near_line[i] = 0;
            }
            put_entry(out, entry.name, *row);
            bump(count);
            ctx.mark_found(table, row);
        }
        if (valid_match) {
            dropping = true;
            continue;
        }
        if (dropping) continue;
        out.put_line(line, crlf);
        if (any_match) continue;
        const config_entry *row = near_miss(entry.name, line, table);
        std::size_t i = row ? static_cast<std::size_t>(row - table) : 0;
        if (row && near_line && !written.flags.p[i] && near_line[i] == 0 && valid_type(row->type)) {
            near_line[i] = lines.line;
            continue;
        }
        char name[max_piece + 1];
        std::memcpy(name, entry.name.data(), entry.name.size());
        name[entry.name.size()] = '\0';
        char message[2 * max_piece + 128];
        if (row) {
            std::snprintf(message, sizeof message,
                          "line %d: \"%s\" names no row and was kept as it is: the blanks and tabs around a name "
                          "are part of it (without them it would name %s)",
                          lines.line, name, row->name);
            ctx.tell(CFGFILE_NOTE_NEAR_MISS, lines.line, row->name, message);
        } else {
            std::snprintf(message, sizeof message, "line %d: \"%s\" names no row", lines.line, name);
            ctx.tell(CFGFILE_NOTE_UNKNOWN, lines.line, name, message);
        }
    }
    end_section();
    return 0;
}

} // namespace

int cfgfile::detail::rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *path,
                              const char *section, int &count)
{
    return rewrite(in, out, table, section, count, call_context(path));
}

int cfgfile::detail::rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *section,
                             int &count, const call_context &ctx)
{
    if (ctx.notes() || ctx.add_missing) return rewrite_noted(in, out, table, section, count, ctx);

    /* A byte-order mark in front of the text stays in front of it. */
    if (!in.read_mark()) return in.error();
    if (in.has_mark()) out.put_mark();

    std::string_view line;
    if (section) {
        read_result r = find_section(in, section, line, &out);
        if (r == read_result::error) return in.error();
        if (r == read_result::end) {
            /* The appended header must start a line to be found again. */
            if (out.line_open()) out.put('\n');
            put_section(out, table, section, count, ctx);
            return 0;
        }
        out.put_line(line, in.line_crlf());
    }

    int line_number = 0;
    bool continues = false;   /* this piece continues the previous one's line */
    bool dropping = false;    /* the pieces of a rewritten line's old tail */
    name_starts starts(table);
    for (;;) {
        /* Pieces that cannot name a row are copied as they stand, in bulk,
           unless they may be the tail of a rewritten line. */
        if (!(continues && dropping) && !in.skip_pieces(starts.section_stops(), line_number, &out)) return in.error();
        read_result r = in.read_line(line);
        if (r == read_result::error) return in.error();
        if (r == read_result::end) return 0;
        bump(line_number);
        if (!continues) dropping = false;
        continues = line.back() != '\n';

        line_class kind = classify(line);
        if (kind == line_class::header) {
            out.put_line(line, in.line_crlf());
            return in.copy_rest(out) ? 0 : in.error();
        }
        if (kind == line_class::comment) {
            out.put_line(line, in.line_crlf());
            dropping = false;
            continue;
        }
        int written = 0;
        split_line entry = split(line);
        if (entry.has_name) {
            for (const config_entry *row = table; row && row->value; ++row) {
                if (!names_row(entry.name, row->name)) continue;
                if (valid_type(row->type)) {
                    put_entry(out, entry.name, *row);
                    ++written;
                    bump(count);
                    ctx.mark_found(table, row);
                } else {
                    ctx.file_message(line_number, 0, *row);
                }
            }
        }
        /* A line that gets no entry line is kept; only the tail of a line
           whose first piece was rewritten is dropped, since copied it would
           become a line of its own. */
        if (written > 0) {
            dropping = true;
        } else if (!dropping) {
            out.put_line(line, in.line_crlf());
        }
    }
}


namespace {

/* -1 with error, the failure recorded at file and step unless a point
   nearer the cause has recorded it. */
call_result fail(failed_file file, failed_step step, int error)
{
    return {-1, failed(file, step, error)};
}

/* The first line end of the file h, from its start: an LF without a CR in
   front of it.  Leaves h at its start; the error of a failed read.  Only
   the data counts, which a byte 26 ends, and no more than the length the
   file had when it was locked. */
int first_line_end_lf(os_handle h, std::uint64_t length, bool &lf)
{
    lf = false;
    char block[4096];
    char before = 0;
    for (std::uint64_t at = 0; at < length;) {
        std::size_t want = length - at < sizeof block ? static_cast<std::size_t>(length - at) : sizeof block;
        std::size_t n = 0;
        if (int e = os_read(h, block, want, n)) return e;
        if (n == 0) break;
        at += n;
        const char *end = block + n;
        const char *stop = static_cast<const char *>(std::memchr(block, ctrl_z, n));
        if (stop) end = stop;
        if (const void *hit = std::memchr(block, '\n', static_cast<std::size_t>(end - block))) {
            const char *q = static_cast<const char *>(hit);
            lf = (q == block ? before : q[-1]) != '\r';
            break;
        }
        if (stop) break;
        before = block[n - 1];
    }
    return os_rewind(h);
}

/* Step 5: the new text into "temp.$$$"; count receives the entry lines.
   A failure of the writer is its own (out.error()). */
int write_text(update &u, const config_entry *table, const char *section, const call_context &ctx,
               text_writer &out, int &count)
{
    if (u.made) {
        put_section(out, table, section, count, ctx);
    } else {
        /* The text locked, and no more: a program that keeps appending
           (ignoring the lock) does not make the update read for ever. */
        text_reader in;
        in.expect(u.info.size);
        bool lf = false;
        int e = os_rewind(u.file.h);
        if (e == 0 && ctx.keep_line_ends) e = first_line_end_lf(u.file.h, u.info.size, lf);
        if (e) return failed(failed_file::config, failed_step::read, e);
        if (ctx.keep_line_ends) out.keep_line_ends(lf);
        if (!in.attach(u.file.h, false)) return failed(failed_file::config, failed_step::read, in.error());
        if (int e = rewrite(in, out, table, section, count, ctx)) {
            /* Either side may have failed: the writer keeps its own error. */
            if (out.error()) return failed(failed_file::temp, failed_step::write, out.error());
            return failed(failed_file::config, failed_step::read, e);
        }
    }
    return 0;
}

/* The handle that a held text goes to: this update's "temp.$$$", made
   only now (step 4). */
int open_temp(void *context, os_handle &out)
{
    update &u = *static_cast<update *>(context);
    if (int e = make_temp(u)) return e;
    out = u.temp.h;
    return 0;
}

/* The locked file once more, through a descriptor of its own that the
   writer's comparison can position freely while the rewrite reads the
   first; reached through the directory held and checked to be that very
   file.  none when it cannot be had: the text is then only written. */
os_handle open_again(const update &u)
{
    handle_guard h;
    file_info info;
    if (os_open_at(u.dir.h, u.leaf, open_read | open_nonblock, h.h) != 0 || os_info(h.h, info) != 0 ||
        info.id != u.info.id || os_set_blocking(h.h) != 0)
        return os_handle::none;
    os_handle out = h.h;
    h.h = os_handle::none;
    return out;
}

/* The last byte in which the locked file's first length bytes differ from
   text's, of the same length, looking back from its end to from (where they
   are known to differ): to is one past it, or 0 when none is found (the
   file changed meanwhile).  The error of a failed read. */
int last_difference(update &u, const text_source &text, std::uint64_t from, char *buf, std::uint64_t &to)
{
    to = 0;
    const std::size_t half = copy_buffer_size / 2;
    text_source file;
    file.h = u.file.h;
    file.length = text.length;
    for (std::uint64_t end = text.length; end > from;) {
        const std::size_t want = static_cast<std::size_t>(end - from < half ? end - from : half);
        const std::uint64_t at = end - want;
        std::size_t got = 0;
        int e = text.read(at, buf, want, got);
        if (e == 0 && got == want) e = file.read(at, buf + half, want, got);
        if (e == 0 && got != want) e = EIO;
        if (e) return e;
        for (std::size_t k = want; k > 0;) {
            const std::size_t b = k < copy_block_size ? k : static_cast<std::size_t>(copy_block_size);
            if (std::memcmp(buf + k - b, buf + half + k - b, b) != 0) {
                while (buf[k - 1] == buf[half + k - 1]) --k;
                to = at + k;
                return 0;
            }
            k -= b;
        }
        end = at;
    }
    return 0;
}

/* The checksum of the locked file's bytes [from, to), added to sum (and to
   also, where given).  The error of a failed read (EIO where the file ends
   sooner). */
int add_file_bytes(update &u, std::uint64_t from, std::uint64_t to, char *buf, text_sum &sum,
                   text_sum *also = nullptr)
{
    text_source file;
    file.h = u.file.h;
    file.length = to;
    for (std::uint64_t at = from; at < to;) {
        std::size_t n = 0;
        if (int e = file.read(at, buf, copy_buffer_size, n)) return e;
        if (n == 0) return EIO;
        sum.add(buf, n);
        if (also) also->add(buf, n);
        at += n;
    }
    return 0;
}

/* The record that holds all the copy back writes, where it fits: for a text
   of the file's own length, the old and new bytes of the stretch that
   differs, which the copy writes in place ("patch"); else the whole new
   text ("hold"); else the new text from the copy's start on ("tail").  held
   tells whether one fits; rec has the texts' fields already.  The error
   of a failed read. */
int held_record(update &u, const text_source &text, const text_compare &seen, update_record &rec, char *buf,
                bool &held)
{
    held = false;
    auto read_into = [&](const text_source &from, std::uint64_t at, std::uint64_t n, char *to) {
        std::size_t got = 0;
        int e = from.read(at, to, static_cast<std::size_t>(n), got);
        return e == 0 && got != n ? EIO : e;
    };
    /* A change of the same length goes in place, whatever the file's size:
       a write over a few bytes costs the file system less than a cut and
       an append. */
    if (rec.length == rec.old_length && seen.first < rec.length) {
        std::uint64_t to = 0;
        if (int e = last_difference(u, text, seen.first, buf, to))
            return failed(failed_file::config, failed_step::read, e);
        if (to > seen.first && to - seen.first <= max_record_text / 2) {
            const std::uint64_t n = to - seen.first;
            text_source file;
            file.h = u.file.h;
            file.length = rec.length;
            text_sum before = seen.kept, after;
            int e = read_into(file, seen.first, n, rec.text);
            if (e == 0) e = add_file_bytes(u, seen.start, seen.first, buf, before);
            if (e) return failed(failed_file::config, failed_step::read, e);
            /* These bytes are read after the comparison: a writer that
               ignores the lock may have changed them since.  They make a
               patch record only where they add up to the text compared,
               whose sum the record gives as the old one; else a form below
               holds the change. */
            text_sum whole = before;
            whole.add(rec.text, static_cast<std::size_t>(n));
            e = add_file_bytes(u, to, rec.length, buf, after, &whole);
            if (e) return failed(failed_file::config, failed_step::read, e);
            if (whole.value() == seen.old_text.value()) {
                rec.kind = record_kind::patch;
                rec.from = seen.first;
                rec.to = to;
                e = read_into(text, rec.from, n, rec.text + n);
                if (e) return failed(failed_file::temp, failed_step::read, e);
                rec.before_sum = before.value();
                rec.after_sum = after.value();
                held = true;
                return 0;
            }
        }
    }
    if (rec.length <= max_record_text) {
        rec.kind = record_kind::holding;
        if (int e = read_into(text, 0, rec.length, rec.text)) return failed(failed_file::temp, failed_step::read, e);
        held = true;
        return 0;
    }
    if (rec.length - rec.start <= max_record_text) {
        rec.kind = record_kind::tail;
        if (int e = read_into(text, rec.start, rec.length - rec.start, rec.text))
            return failed(failed_file::temp, failed_step::read, e);
        held = true;
    }
    return 0;
}

/* Step 6: the record that makes the new text recoverable before the copy
   cuts the file, with what tells the copy's states from anyone else's
   text.  equal is set when the file already holds the new text: nothing is
   recorded or copied then. */
int record_text(update &u, const text_sum &sum, char *buf, bool &equal)
{
    file_info now;
    text_source text;
    text.h = u.temp.h;
    text.length = sum.length();
    text_compare seen;
    if (int e = os_info(u.file.h, now)) return failed(failed_file::config, failed_step::read, e);
    if (int e = compare_texts(text, u.file.h, now.size, buf, seen)) return e;
    u.compared = now;
    equal = seen.equal;
    if (equal) return 0;
    u.start = seen.start;

    update_record rec;
    rec.length = sum.length();
    rec.sum = sum.value();
    rec.old_length = seen.old_text.length();
    rec.old_sum = seen.old_text.value();
    rec.start = seen.start;
    rec.start_sum = seen.kept.value();
    {
        /* The first block the copy writes, for a cut to be told from an edit
           where the new text can no longer be read. */
        const std::uint64_t first_end = rec.length - rec.start < copy_block_size ? rec.length : rec.start + copy_block_size;
        std::size_t n = 0;
        if (int e = text.read(rec.start, buf, static_cast<std::size_t>(first_end - rec.start), n)) return e;
        if (n != first_end - rec.start) return EIO;
        text_sum first;
        first.add(buf, n);
        rec.first_sum = first.value();
    }
    u.at = stage::recording;
    bool held = false;
    if (u.records)
        if (int e = held_record(u, text, seen, rec, buf, held)) return e;
    if (held) {
        int e = write_record(u.file.h, rec);
        if (e == 0) {
            if (int e = os_sync(u.file.h)) return failed(failed_file::config, failed_step::sync, e);
            u.recorded = rec;
            u.at = stage::recorded;
            return 0;
        }
        /* No room for it among the file's attributes: the text stays in
           "temp.$$$", which the record names. */
        if (e != ENOSPC && e != E2BIG && e != ERANGE && e != ENOTSUP)
            return failed(failed_file::config, failed_step::record, e);
        if (e == ENOTSUP) u.records = false;
    }
    /* The record is set before anything is synced, so that the first sync
       commits "temp.$$$", its name and the record together where the file
       system journals them as one, and the next two find little left to
       do.  Until all three have returned the file is untouched: a record
       that outlives a power failure without its "temp.$$$" (or with one
       that fails its length or checksum) finds the old text, which stands.
       The copy starts only after all three. */
    rec.kind = record_kind::copying;
    rec.other = u.temp_id;
    if (u.records)
        if (int e = os_absolute_path(temp_name, rec.path, sizeof rec.path))
            return failed(failed_file::config, failed_step::record, e);
    if (u.records)
        if (int e = write_record(u.file.h, rec)) {
            if (e != ENOTSUP) return failed(failed_file::config, failed_step::record, e);
            u.records = false;
        }
    if (int e = os_sync(u.temp.h)) return failed(failed_file::temp, failed_step::sync, e);
    if (int e = os_sync(u.here.h)) return failed(failed_file::directory, failed_step::sync, e);
    if (u.records)
        if (int e = os_sync(u.file.h)) return failed(failed_file::config, failed_step::sync, e);
    u.recorded = rec;
    u.at = stage::recorded;
    return 0;
}

/* The record of a copy that starts again at the file's first byte, set and
   synced before the cut: recovery takes a file shorter than the recorded
   start for someone's text, so a copy from 0 stopped short of it must be
   recorded as one. */
int record_start_at_zero(update &u, const text_source &text, char *buf)
{
    update_record &rec = u.recorded;
    /* A record of what the copy writes from its start on no longer does:
       it names "temp.$$$" now, which must then be durable first. */
    const bool named = rec.kind == record_kind::tail || rec.kind == record_kind::patch;
    if (named) {
        rec.kind = record_kind::copying;
        rec.other = u.temp_id;
        if (int e = os_absolute_path(temp_name, rec.path, sizeof rec.path))
            return failed(failed_file::config, failed_step::record, e);
    }
    rec.start = 0;
    rec.start_sum = text_sum().value();
    const std::uint64_t first_end = rec.length < copy_block_size ? rec.length : copy_block_size;
    std::size_t n = 0;
    int e = text.read(0, buf, static_cast<std::size_t>(first_end), n);
    if (e == 0 && n != first_end) e = EIO;
    if (e) return failed(failed_file::temp, failed_step::read, e);
    text_sum first;
    first.add(buf, n);
    rec.first_sum = first.value();
    if (named) {
        if (int e = os_sync(u.temp.h)) return failed(failed_file::temp, failed_step::sync, e);
        if (int e = os_sync(u.here.h)) return failed(failed_file::directory, failed_step::sync, e);
    }
    if (int e = write_record(u.file.h, rec)) return failed(failed_file::config, failed_step::record, e);
    if (int e = os_sync(u.file.h)) return failed(failed_file::config, failed_step::sync, e);
    return 0;
}

/* Step 7: the new text copied over the file from the start found in 6. */
int copy_back(update &u, const text_sum &sum, char *buf)
{
    text_source text;
    text.h = u.temp.h;
    text.length = sum.length();
    /* A file that something ignoring the lock wrote since it was compared
       (another length or data change time) is written whole: its bytes in
       front of the start may no longer be the new text's. */
    file_info now;
    if (int e = os_info(u.file.h, now)) return failed(failed_file::config, failed_step::read, e);
    const bool as_compared = now.size == u.compared.size && now.modified == u.compared.modified;
    const std::uint64_t start = as_compared ? u.start : 0;
    const bool moved = start != u.start || (!as_compared && u.recorded.kind == record_kind::patch);
    if (moved && u.records)
        if (int e = record_start_at_zero(u, text, buf)) return e;
    std::int64_t total = 0;
    const bool in_place = u.records && u.recorded.kind == record_kind::patch;
    copy_result copied =
        in_place ? patch_in_place(u.recorded, u.file.h) : copy_from(text, u.file.h, start, buf, total);
    switch (copied.status) {
    case copy_status::ok: break;
    case copy_status::failed_untouched:
        /* No room, and nothing changed: the update is undone. */
        u.at = stage::recording;
        return copied.error;
    case copy_status::failed_damaged:
        /* The file may be cut: the new text survives where the record
           says, for the next call. */
        return copied.error;
    }
    if (u.made)
        if (int e = os_sync(u.dir.h)) return failed(failed_file::config, failed_step::sync, e);
    return 0;
}

/* Step 8: the record and "temp.$$$" go. */
void clean_up(update &u)
{
    if (u.records) os_remove_record(u.file.h);
    unlink_if(u.here.h, temp_name, u.temp_id);
    u.at = stage::done;
}

/* The whole update: the count of entry lines written, or -1 with the
   error. */
call_result run_update(const char *path, const config_entry *table, const char *section, const call_context &ctx)
{
    update u(path);
    u.wait_ms = ctx.wait_ms();
    /* Taken before anything changes: running out of memory later would
       leave a file emptied for nothing. */
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) return {-1, ENOMEM};
    if (int e = open_file(u)) return fail(failed_file::config, failed_step::open, e);
    if (int e = examine_temp(u)) return fail(failed_file::temp, failed_step::open, e);
    if (int e = lock_file(u)) return fail(failed_file::config, failed_step::lock, e);

    int count = 0;
    /* "temp.$$$" is made only at the first byte in which the new text
       differs from the file's (or where the file cannot be read once more,
       once the text outgrows the writer's buffer): an update that changes
       nothing makes no file. */
    text_writer out(open_temp, &u);
    handle_guard again(u.made ? os_handle::none : open_again(u));
    text_source old_text;
    old_text.h = again.h;
    old_text.length = u.info.size;
    /* The buffer of the copy is free until the copy back. */
    if (again.h != os_handle::none) out.compare_with(old_text, buf.p);
    if (int e = write_text(u, table, section, ctx, out, count))
        return fail(failed_file::temp, failed_step::write, out.failed() ? out.error() : e);
    if (out.matches_source()) {
        /* A leftover goes as make_temp would have replaced it. */
        if (u.leftover) unlink_if(u.here.h, temp_name, u.leftover_id);
        return {count};
    }
    if (!out.flush()) return fail(failed_file::temp, failed_step::write, out.error());
    bool equal = false;
    if (int e = record_text(u, out.sum(), buf.p, equal)) return fail(failed_file::config, failed_step::record, e);
    if (!equal)
        if (int e = copy_back(u, out.sum(), buf.p)) return fail(failed_file::destination, failed_step::write, e);
    /* A new file that got an empty text: its name must still be durable. */
    if (equal && u.made)
        if (int e = os_sync(u.dir.h)) return fail(failed_file::config, failed_step::sync, e);
    clean_up(u);
    return {count};
}

} // namespace

namespace {

/* Both entries: the result and errno of one update. */
int update_with(const config_entry *table, const char *section, const call_context &ctx)
{
    clear_failure();
    if (!ctx.path) return ctx.refuse(EINVAL);
    /* No line could begin with such a header text, so every update would
       append the section once more. */
    if (section && !matchable_section(section)) return ctx.refuse(EINVAL);
    const int saved = errno;
    return ctx.finish(run_update(ctx.path, table, section, ctx), saved);
}

} // namespace

extern "C" CFGFILE_EXPORT int update_config(const char *path, const struct config_entry *table, const char *section)
{
    return update_with(table, section, call_context(path));
}

extern "C" CFGFILE_EXPORT int update_config_with(const char *path, const config_entry *table, const char *section,
                                                 const cfgfile_options *options)
{
    return update_with(table, section, call_context(path, table, options));
}
