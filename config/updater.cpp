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
 * same descriptor.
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
 *     first byte that differs) with the checksum of the bytes it keeps.  A
 *     new text of at most max_record_text bytes goes with these into the
 *     record itself ("hold"), set on the file and synced; "temp.$$$" need
 *     not be durable then.  A longer one is synced in "temp.$$$", the
 *     directory synced so that the name survives a power failure, and
 *     "copy" naming it set on the file and synced.  From here the text is
 *     complete and recorded: nothing is undone, and a crash or a failure
 *     leaves it to the next call.
 *  7. copy_back: room reserved, the file cut at the start and the rest of
 *     the new text appended, then synced (for a new file its directory
 *     too).  No old byte is written over, so every moment leaves the old
 *     text or the new one up to some point, which the record describes.  A
 *     full disk found by the reservation gives -1 with the file untouched
 *     (the record goes again).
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
#include "detail.h"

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

/* Files that exist must be regular: errno says what else they are. */
bool regular_or_refused(os_handle h, file_info &info)
{
    if (!os_info(h, info)) return false;
    if (info.kind == file_kind::regular) return os_set_blocking(h);
    errno = info.kind == file_kind::directory ? EISDIR : ENOTSUP;
    return false;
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
    bool made = false;       /* the file counts as missing: path A */
    bool records = true;       /* the file's file system keeps records */
    bool temp_records = true;  /* and the working directory's */
    bool leftover = false;   /* an existing "temp.$$$" is to be replaced */
    file_id leftover_id;
    handle_guard temp;       /* this update's "temp.$$$" */
    file_id temp_id;
    std::uint64_t start = 0; /* where the copy back starts */
    file_info compared;      /* the file as step 6 compared it */

    explicit update(const char *p) : path(p) {}
    update(const update &) = delete;
    update &operator=(const update &) = delete;
    ~update();
    void undo_file();
};

/* Deletes name in dir only while it still is the file id; false with errno
   when it is and cannot be deleted. */
bool unlink_if(os_handle dir, const char *name, const file_id &id)
{
    file_info now;
    if (os_info_at(dir, name, false, now) && now.id == id) return os_unlink_at(dir, name);
    return true;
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
        bool gone = os_info(file.h, now) && now.size == 0 && os_info_at(dir.h, leaf, false, named) &&
                    named.id == now.id && os_unlink_at(dir.h, leaf);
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
    if (set_record && os_remove_record(file.h) == record_status::found) os_sync(file.h);
}

update::~update()
{
    int e = errno;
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
    /* Closed here, before errno is put back: a failing close must not
       replace the reason the caller gets. */
    temp.reset();
    file.reset();
    here.reset();
    dir.reset();
    errno = e;
}

/* The file as it is, when it exists, reached through its directory. */
bool open_existing(update &u)
{
    u.file.reset(os_open_at(u.dir.h, u.leaf, open_read | open_write | open_nonblock));
    if (u.file.h == os_handle::none) {
        /* Only what is no regular file gives ENXIO (a socket, a device
           without its driver), and it is refused as such. */
        if (errno == ENXIO) errno = ENOTSUP;
        return errno == ENOENT;
    }
    return regular_or_refused(u.file.h, u.info);
}

/* Step 1: the file's directory held, the file as it is, the working
   directory's turn. */
bool open_file(update &u)
{
    u.dir.reset(os_open_parent(u.path, u.leaf));
    if (u.dir.h == os_handle::none || !open_existing(u)) return false;
    u.here.reset(os_open_directory("."));
    return u.here.h != os_handle::none && os_lock(u.here.h, true);
}

/* Step 2: what an existing "temp.$$$" is, and the update it belongs to
   settled where that update's text lies in it. */
bool examine_temp(update &u)
{
    file_info named;
    if (!os_info_at(u.here.h, temp_name, false, named)) return errno == ENOENT;
    if (u.file.h != os_handle::none && named.id == u.info.id) {
        /* The temporary file as the configuration file. */
        errno = EINVAL;
        return false;
    }
    if (named.kind != file_kind::regular || !os_owned(named) || named.links != 1) {
        errno = EEXIST;
        return false;
    }
    handle_guard t(os_open_at(u.here.h, temp_name, open_read | open_nofollow | open_nonblock));
    file_info held;
    if (t.h == os_handle::none || !os_info(t.h, held)) return false;
    if (held.id != named.id) {
        errno = EEXIST;
        return false;
    }
    u.leftover = true;
    u.leftover_id = held.id;
    update_record rec;
    switch (read_record(t.h, rec)) {
    case record_status::absent:
    case record_status::unsupported: return true;
    case record_status::failed: return errno == EBUSY;   /* not a record of ours */
    case record_status::found: break;
    }
    if (rec.kind != record_kind::text_of) return true;
    /* Our own file's record is settled under its own lock, in step 3. */
    if (u.file.h != os_handle::none && rec.other == u.info.id) return true;

    handle_guard other(os_open(rec.path, open_read | open_write | open_nonblock));
    file_info info;
    if (other.h == os_handle::none) {
        /* A file that is there but out of this caller's reach may need this
           text; one that is gone (removed, renamed away) does not. */
        if (errno != EACCES && errno != EPERM) return true;
        errno = EBUSY;
        return false;
    }
    /* Replaced under that name: the file this text was for is elsewhere,
       and its own calls settle it. */
    if (!os_info(other.h, info) || info.id != rec.other || info.kind != file_kind::regular) return true;
    bool missing = false;
    return os_set_blocking(other.h) && os_lock(other.h, true) && os_info(other.h, info) &&
           settle(other.h, info, missing, &held.id);
}

bool mark_file(update &u, os_handle h, const update_record &rec);

/* A file for a missing one, made locked and marked "new" before it gets
   its name, so that no crash can leave it nameless-marked or empty-named.
   Returns false with ENOTSUP where the system makes no unnamed files. */
bool make_file_unnamed(update &u, const update_record &created)
{
    handle_guard h(os_create_unnamed_at(u.dir.h));
    if (h.h == os_handle::none) return false;
    if (os_lock(h.h, true) && mark_file(u, h.h, created) && os_link_unnamed_at(h.h, u.dir.h, u.leaf)) {
        u.file.reset(h.h);
        h.h = os_handle::none;
        u.made_here = true;
        return true;
    }
    return false;
}

/* Step 3: the file's turn, and its record settled.  The name must still
   lead to the locked file: an update that failed may have removed the file
   it made. */
bool lock_file(update &u)
{
    update_record created;
    created.kind = record_kind::created;
    bool unnamed = true;
    for (int round = 0; round < 100; ++round) {
        if (u.file.h == os_handle::none) {
            if (unnamed && !make_file_unnamed(u, created)) {
                if (errno == ENOTSUP) unnamed = false;
                else if (errno != EEXIST) return false;
            }
            if (u.file.h == os_handle::none && !unnamed) {
                u.file.reset(os_open_at(u.dir.h, u.leaf, open_read | open_write | open_create));
                u.made_here = u.file.h != os_handle::none;
            }
            if (u.file.h == os_handle::none) {
                if (errno != EEXIST || !open_existing(u)) return false;
                if (u.file.h == os_handle::none) continue;
            }
        }
        if (u.made_here) {
            u.made = true;
            u.at = stage::file_locked;
        }
        if (!os_lock(u.file.h, true) || !os_info(u.file.h, u.info)) return false;
        file_info named;
        if (u.info.links > 0 && os_info_at(u.dir.h, u.leaf, true, named) && named.id == u.info.id) {
            if (u.made_here) {
                /* Made by name: marked only now, a moment after it
                   appeared. */
                if (unnamed) return true;
                return mark_file(u, u.file.h, created);
            }
            if (!settle(u.file.h, u.info, u.made)) return false;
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
    errno = ENOENT;
    return false;
}

/* Sets a record on h and syncs it; a file system without records turns
   them off for this update. */
bool mark_file(update &u, os_handle h, const update_record &rec)
{
    if (!u.records) return true;
    if (!write_record(h, rec)) {
        if (errno != ENOTSUP) return false;
        u.records = false;
        return true;
    }
    return os_sync(h);
}

/* Step 4: a fresh "temp.$$$" of this update's own. */
bool make_temp(update &u)
{
    /* Left in place, the leftover would make the create below fail with
       EEXIST rather than with the reason it stayed. */
    if (u.leftover && !unlink_if(u.here.h, temp_name, u.leftover_id)) return false;
    u.temp.reset(os_open_at(u.here.h, temp_name,
                            open_read | open_write | open_create | open_private | open_nofollow));
    file_info info;
    if (u.temp.h == os_handle::none) {
        /* A missing file named "temp.$$$" was made under that very name in
           step 3: an update of the temporary file itself, as in step 2. */
        int e = errno;
        file_info named;
        if (e == EEXIST && os_info_at(u.here.h, temp_name, false, named) && named.id == u.info.id) e = EINVAL;
        errno = e;
        return false;
    }
    if (!os_info(u.temp.h, info)) {
        int e = errno;
        os_unlink_at(u.here.h, temp_name);
        errno = e;
        return false;
    }
    u.temp_id = info.id;
    u.at = stage::temp_made;
    if (!u.records) return true;
    update_record rec;
    rec.kind = record_kind::text_of;
    rec.other = u.info.id;
    if (!absolute_path(u.path, rec.path, sizeof rec.path)) return false;
    if (write_record(u.temp.h, rec)) return true;
    if (errno != ENOTSUP) return false;
    /* The file's record names this "temp.$$$" by identity, length and
       checksum alone. */
    u.temp_records = false;
    return true;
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
void put_section(text_writer &out, const config_entry *table, const char *section, int &count)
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
        } else {
            std::printf("Error in Config structure (Contact author).\n");
        }
    }
}

} // namespace

bool cfgfile::detail::rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *path,
                              const char *section, int &count)
{
    /* A byte-order mark in front of the text stays in front of it. */
    if (!in.read_mark()) return false;
    if (in.has_mark()) out.put_mark();

    std::string_view line;
    if (section) {
        read_result r = find_section(in, section, line, &out);
        if (r == read_result::error) return false;
        if (r == read_result::end) {
            /* The appended header must start a line to be found again. */
            if (out.line_open()) out.put('\n');
            put_section(out, table, section, count);
            return true;
        }
        out.put_line(line);
    }

    int line_number = 0;
    bool continues = false;   /* this piece continues the previous one's line */
    bool dropping = false;    /* the pieces of a rewritten line's old tail */
    name_starts starts(table);
    for (;;) {
        /* Pieces that cannot name a row are copied as they stand, in bulk,
           unless they may be the tail of a rewritten line. */
        if (!(continues && dropping) && !in.skip_pieces(starts.section_stops(), line_number, &out)) return false;
        read_result r = in.read_line(line);
        if (r == read_result::error) return false;
        if (r == read_result::end) return true;
        bump(line_number);
        if (!continues) dropping = false;
        continues = line.back() != '\n';

        line_class kind = classify(line);
        if (kind == line_class::header) {
            out.put_line(line);
            return in.copy_rest(out);
        }
        if (kind == line_class::comment) {
            out.put_line(line);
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
                } else {
                    std::printf("Error in Config file %s on line %d\n", path, line_number);
                }
            }
        }
        /* A line that gets no entry line is kept; only the tail of a line
           whose first piece was rewritten is dropped, since copied it would
           become a line of its own. */
        if (written > 0) {
            dropping = true;
        } else if (!dropping) {
            out.put_line(line);
        }
    }
}


namespace {

/* Step 5: the new text into "temp.$$$"; count receives the entry lines. */
bool write_text(update &u, const config_entry *table, const char *section, text_writer &out, int &count)
{
    if (u.made) {
        put_section(out, table, section, count);
    } else {
        /* The text locked, and no more: a program that keeps appending
           (ignoring the lock) does not make the update read for ever. */
        text_reader in;
        in.expect(u.info.size);
        if (!os_rewind(u.file.h) || !in.attach(u.file.h, false) || !rewrite(in, out, table, u.path, section, count))
            return false;
    }
    return true;
}

/* The handle that a held text goes to: this update's "temp.$$$", made
   only now (step 4). */
os_handle open_temp(void *context)
{
    update &u = *static_cast<update *>(context);
    return make_temp(u) ? u.temp.h : os_handle::none;
}

/* The locked file once more, through a descriptor of its own that the
   writer's comparison can position freely while the rewrite reads the
   first; reached through the directory held and checked to be that very
   file.  none when it cannot be had: the text is then only written. */
os_handle open_again(const update &u)
{
    handle_guard h(os_open_at(u.dir.h, u.leaf, open_read | open_nonblock));
    file_info info;
    if (h.h == os_handle::none || !os_info(h.h, info) || info.id != u.info.id || !os_set_blocking(h.h))
        return os_handle::none;
    os_handle out = h.h;
    h.h = os_handle::none;
    return out;
}

/* Step 6: the record that makes the new text recoverable before the copy
   cuts the file, with what tells the copy's states from anyone else's
   text.  equal is set when the file already holds the new text: nothing is
   recorded or copied then. */
bool record_text(update &u, const text_sum &sum, char *buf, bool &equal)
{
    file_info now;
    text_source text;
    text.h = u.temp.h;
    text.length = sum.length();
    text_compare seen;
    if (!os_info(u.file.h, now) || !compare_texts(text, u.file.h, now.size, buf, seen)) return false;
    u.compared = now;
    equal = seen.equal;
    if (equal) return true;
    u.start = seen.start;

    update_record rec;
    rec.length = sum.length();
    rec.sum = sum.value();
    rec.old_length = seen.old_text.length();
    rec.old_sum = seen.old_text.value();
    rec.start = seen.start;
    rec.start_sum = seen.kept.value();
    u.at = stage::recording;
    if (u.records && rec.length <= max_record_text) {
        rec.kind = record_kind::holding;
        if (text.read(0, rec.text, static_cast<std::size_t>(rec.length)) != static_cast<std::ptrdiff_t>(rec.length)) {
            if (errno == 0) errno = EIO;
            return false;
        }
        if (write_record(u.file.h, rec)) {
            if (!os_sync(u.file.h)) return false;
            u.at = stage::recorded;
            return true;
        }
        /* No room for it among the file's attributes: the long way. */
        if (errno != ENOSPC && errno != E2BIG && errno != ERANGE && errno != ENOTSUP) return false;
        if (errno == ENOTSUP) u.records = false;
    }
    /* The new text and its name must survive a power failure before the
       record can point at them. */
    if (!os_sync(u.temp.h) || !os_sync(u.here.h)) return false;
    rec.kind = record_kind::copying;
    rec.other = u.temp_id;
    if (u.records && !absolute_path(temp_name, rec.path, sizeof rec.path)) return false;
    if (!mark_file(u, u.file.h, rec)) return false;
    u.at = stage::recorded;
    return true;
}

/* Step 7: the new text copied over the file from the start found in 6. */
bool copy_back(update &u, const text_sum &sum, char *buf)
{
    text_source text;
    text.h = u.temp.h;
    text.length = sum.length();
    /* A file that something ignoring the lock wrote since it was compared
       (another length or data change time) is written whole: its bytes in
       front of the start may no longer be the new text's. */
    file_info now;
    if (!os_info(u.file.h, now)) return false;
    const bool as_compared = now.size == u.compared.size && now.modified == u.compared.modified;
    std::int64_t total = 0;
    switch (copy_from(text, u.file.h, as_compared ? u.start : 0, buf, total)) {
    case copy_status::ok: break;
    case copy_status::failed_untouched:
        /* No room, and nothing changed: the update is undone. */
        u.at = stage::recording;
        return false;
    case copy_status::failed_damaged:
        /* The file may be cut: the new text survives where the record
           says, for the next call. */
        return false;
    }
    return !u.made || os_sync(u.dir.h);
}

/* Step 8: the record and "temp.$$$" go. */
void clean_up(update &u)
{
    if (u.records) os_remove_record(u.file.h);
    unlink_if(u.here.h, temp_name, u.temp_id);
    u.at = stage::done;
}

/* The whole update; -1 with errno. */
int run_update(const char *path, const config_entry *table, const char *section)
{
    update u(path);
    /* Taken before anything changes: running out of memory later would
       leave a file emptied for nothing. */
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) {
        errno = ENOMEM;
        return -1;
    }
    if (!open_file(u) || !examine_temp(u) || !lock_file(u)) return -1;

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
    if (!write_text(u, table, section, out, count)) {
        if (out.failed()) errno = out.error();
        return -1;
    }
    if (out.matches_source()) {
        /* A leftover goes as make_temp would have replaced it. */
        if (u.leftover) unlink_if(u.here.h, temp_name, u.leftover_id);
        return count;
    }
    if (!out.flush()) {
        errno = out.error();
        return -1;
    }
    bool equal = false;
    if (!record_text(u, out.sum(), buf.p, equal)) return -1;
    if (!equal && !copy_back(u, out.sum(), buf.p)) return -1;
    /* A new file that got an empty text: its name must still be durable. */
    if (equal && u.made && !os_sync(u.dir.h)) return -1;
    clean_up(u);
    return count;
}

} // namespace

extern "C" CFGFILE_EXPORT int update_config(const char *path, const struct config_entry *table, const char *section)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    /* No line could begin with such a header text, so every update would
       append the section once more. */
    if (section && !matchable_section(section)) {
        errno = EINVAL;
        return -1;
    }
    const int saved = errno;
    int r = run_update(path, table, section);
    if (r >= 0) errno = saved;
    return r;
}
