// SPDX-License-Identifier: MIT
/*
 * update_config: the new text of the whole file is written into "temp.$$$"
 * in the current directory, which is then copied over the configuration file
 * in place (the file keeps its inode, owner, mode and links) and deleted.
 *
 * Safety invariant: at every moment, crashes and power failures included,
 * the configuration file holds its complete old text, or its complete new
 * text, or its record (record.cpp) names a "temp.$$$" that holds the
 * complete new text and names the file back.  Every later call that opens
 * the file reads the record: input_config reads the text where it lies,
 * update_config first finishes the copy.
 *
 * Turns: an update takes an exclusive lock on its current directory, then
 * (never holding two) on the configuration file itself, through whatever
 * name it was given; both are kernel locks that end with their process.
 * Readers take the file's lock shared.  The file's lock is held from before
 * it is read until its new text is synced, and the copy goes through that
 * same descriptor.
 *
 * The steps, what is durable after each, and what the next call does if a
 * crash lands right after it:
 *  1. The file is opened without waiting (a FIFO or device is refused), the
 *     directory locked.  Nothing changed.
 *  2. An existing "temp.$$$" is examined: not a regular file of this user
 *     with one link: refused.  If its record names another file whose own
 *     record names it back and its text verifies, that file's copy is
 *     finished first (under that file's lock alone).
 *  3. The file is locked (made with O_EXCL first when missing, and then
 *     marked "new" and synced: until it has a text it counts as missing).
 *     Its record, left by an interrupted update, is settled: the text it
 *     names is copied over the file and the record dropped; a record whose
 *     text the file already holds is dropped; one whose text cannot be
 *     reached fails the call (EBUSY) and stays.
 *  4. A leftover "temp.$$$" is deleted and a fresh one made (O_EXCL, 0600),
 *     recording which file its text belongs to.  A crash from here to 6
 *     leaves the file untouched and without a "copy" record: the next
 *     update replaces this "temp.$$$" as a leftover.
 *  5. The new text is written through that descriptor, its length and
 *     checksum summed on the way.
 *  6. A text of at most max_record_text bytes goes into the record itself,
 *     "hold <length> <sum>" and the text, set on the file and synced;
 *     "temp.$$$" need not be durable then.  A longer one is synced in
 *     "temp.$$$", the directory synced so that the name survives a power
 *     failure, and "copy <length> <sum> <temp>" set on the file and synced
 *     (the one sync such an update adds).  From here the text is complete
 *     and recorded: a crash leaves it to be finished by the next call.
 *  7. The text is copied from the descriptor of step 4, then synced (and for
 *     a new file its directory).  A file that still has the length and data
 *     change time it had when locked is cut at the block of the first byte
 *     in which the texts differ and written from there (nothing at all when
 *     they are equal); any other is emptied and written whole.  Either way no
 *     old byte is written over, so a crash leaves the old text or a prefix of
 *     the new one, which the record of 6 finishes.
 *  8. The record is removed and "temp.$$$" deleted while that name is still
 *     the file of step 4.  Neither is synced: a record that survives a
 *     power failure either names a "temp.$$$" that still verifies (copied
 *     again) or one that is gone, and then the file itself holds the
 *     recorded text (checked by length and checksum, then dropped).
 * A failure before 7 undoes 3 to 6 (a file this update made is removed while
 * it is still empty); a failure during 7 keeps "temp.$$$" and the record.
 * Where the file's file system keeps no records (no user extended
 * attributes), steps 3, 4 and 6 set none and an interrupted copy is not
 * finished by itself.  Where only the working directory's keeps none, a
 * short text is still recorded on the file; a long one is not.
 */
#include "detail.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

using namespace cfgfile::detail;

namespace {

constexpr const char *temp_name = "temp.$$$";

/* Files that exist must be regular: errno says what else they are. */
bool regular_or_refused(os_handle h, file_info &info)
{
    if (!os_info(h, info)) return false;
    if (info.kind == file_kind::regular) return os_set_blocking(h);
    errno = info.kind == file_kind::directory ? EISDIR : ENOTSUP;
    return false;
}

/* Copies an interrupted update's complete text from temp over the locked
   file and drops the file's record. */
bool finish_copy(os_handle file, os_handle temp)
{
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) {
        errno = ENOMEM;
        return false;
    }
    std::int64_t total = 0;
    if (copy_text(temp, file, buf.p, total) != copy_status::ok) return false;
    return os_remove_record(file) != record_status::failed;
}

/* Writes a text that a record carried over the locked file, syncs it and
   drops the record. */
bool finish_from_record(os_handle file, const update_record &rec)
{
    return os_truncate(file, 0) && os_rewind(file) &&
           os_write_all(file, rec.text, static_cast<std::size_t>(rec.length)) && os_sync(file) &&
           os_remove_record(file) != record_status::failed;
}

/* The record of a locked file settled (see step 3); made is set when the
   file counts as missing.  False with errno. */
bool settle(os_handle file, const file_info &info, bool &made, const file_id *only_temp = nullptr)
{
    update_record rec;
    os_handle found = os_handle::none;
    text_place place = locate_text(file, info, rec, found);
    handle_guard temp(found);
    switch (place) {
    case text_place::file: return true;
    case text_place::stale: return os_remove_record(file) != record_status::failed;
    case text_place::created: made = true; return true;
    case text_place::temp:
        if (only_temp && rec.other != *only_temp) return true;
        return finish_copy(file, temp.h);
    case text_place::record:
        /* The record needs no "temp.$$$"; the file's own next call
           finishes it. */
        if (only_temp) return true;
        return finish_from_record(file, rec);
    case text_place::busy:
        /* Another file's trouble is not ours, unless it is our "temp.$$$"
           that it names. */
        if (only_temp && !(rec.kind == record_kind::copying && rec.other == *only_temp)) return true;
        return false;
    case text_place::failed: return false;
    }
    return false;
}

/* The state of one update, and what is undone when it fails. */
struct update {
    const char *path;
    handle_guard here;       /* the current directory, locked */
    handle_guard file;       /* the configuration file, locked from step 3 */
    file_info info;
    bool made_here = false;  /* this update created the file */
    bool made = false;       /* the file counts as missing: path A */
    bool marked = false;     /* the file carries a record this update set */
    bool records = true;       /* the file's file system keeps records */
    bool temp_records = true;  /* and the working directory's */
    bool leftover = false;   /* an existing "temp.$$$" is to be replaced */
    file_id leftover_id;
    handle_guard temp;       /* this update's "temp.$$$" */
    file_id temp_id;
    bool keep = false;       /* the copy has begun: nothing is undone */
    /* The caller's bound on each wait for a turn (the directory's, the
       file's, another file's), 0 for the default. */
    int lock_wait_ms = 0;

    explicit update(const char *p) : path(p) {}
    update(const update &) = delete;
    update &operator=(const update &) = delete;
    ~update();
};

/* Deletes name only while it still is the file id; false with errno when
   it is and cannot be deleted. */
bool unlink_if(const char *name, const file_id &id)
{
    file_info now;
    if (os_info_of(name, false, now) && now.id == id) return os_unlink(name);
    return true;
}

update::~update()
{
    if (keep) return;
    int e = errno;
    if (temp.h != os_handle::none) unlink_if(temp_name, temp_id);
    /* A file this update made (or one an update made and left without a
       text) goes again while nobody has written it; a reader that waited
       for it still finds it marked "new", that is missing. */
    file_info now, named;
    bool gone = made && file.h != os_handle::none && os_info(file.h, now) && now.size == 0 &&
                os_info_of(path, true, named) && named.id == now.id && os_unlink(path);
    if (marked && !gone) os_remove_record(file.h);
    if (marked && gone) {
        update_record created;
        write_record(file.h, created);
    }
    errno = e;
}

/* Step 1: the file as it is, when it exists. */
bool open_existing(update &u)
{
    u.file.reset(os_open(u.path, open_read | open_write | open_nonblock));
    if (u.file.h == os_handle::none) {
        /* Only what is no regular file gives ENXIO (a socket, a device
           without its driver), and it is refused as such. */
        if (errno == ENXIO) errno = ENOTSUP;
        return errno == ENOENT;
    }
    return regular_or_refused(u.file.h, u.info);
}

/* Step 2: what an existing "temp.$$$" is. */
bool examine_temp(update &u)
{
    file_info named;
    if (!os_info_of(temp_name, false, named)) return errno == ENOENT;
    if (u.file.h != os_handle::none && named.id == u.info.id) {
        /* The temporary file as the configuration file. */
        errno = EINVAL;
        return false;
    }
    if (named.kind != file_kind::regular || !os_owned(named) || named.links != 1) {
        errno = EEXIST;
        return false;
    }
    handle_guard t(os_open(temp_name, open_read | open_nofollow | open_nonblock));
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
    if (other.h == os_handle::none || !os_info(other.h, info) || info.id != rec.other ||
        info.kind != file_kind::regular) {
        /* The file this text belongs to is out of reach: the text stays. */
        errno = EBUSY;
        return false;
    }
    bool made = false;
    return os_set_blocking(other.h) && os_lock(other.h, true) && os_info(other.h, info) &&
           settle(other.h, info, made, &held.id);
}

bool mark_file(update &u, const update_record &rec);

/* A file for a missing one, made locked and marked "new" before it gets
   its name, so that no crash can leave it nameless-marked or empty-named.
   Returns false with ENOTSUP where the system makes no unnamed files. */
bool make_file_unnamed(update &u, const update_record &created)
{
    handle_guard h(os_create_unnamed(u.path));
    if (h.h == os_handle::none) return false;
    u.file.reset(h.h);
    h.h = os_handle::none;
    u.made_here = true;
    if (os_lock(u.file.h, true) && mark_file(u, created) && os_link_unnamed(u.file.h, u.path)) return true;
    int e = errno;
    u.file.reset();
    u.made_here = u.marked = false;
    errno = e;
    return false;
}

/* Step 3: the file's turn.  The name must still lead to the locked file: an
   update that failed may have removed the file it made. */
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
                u.file.reset(os_open(u.path, open_read | open_write | open_create));
                u.made_here = u.file.h != os_handle::none;
            }
            if (u.file.h == os_handle::none) {
                if (errno != EEXIST || !open_existing(u)) return false;
                if (u.file.h == os_handle::none) continue;
            }
        }
        if (!os_lock(u.file.h, true) || !os_info(u.file.h, u.info)) return false;
        file_info named;
        if (u.info.links > 0 && os_info_of(u.path, true, named) && named.id == u.info.id) {
            /* Made by name: marked only now, a moment after it appeared. */
            return !u.made_here || u.marked || mark_file(u, created);
        }
        u.file.reset();
        u.made_here = u.marked = false;
    }
    /* The name keeps existing and not existing: a symbolic link that leads
       nowhere. */
    errno = ENOENT;
    return false;
}

/* Sets a record on the file and syncs it; a file system without records
   turns them off for this update. */
bool mark_file(update &u, const update_record &rec)
{
    if (!u.records) return true;
    if (!write_record(u.file.h, rec)) {
        if (errno != ENOTSUP) return false;
        u.records = false;
        return true;
    }
    u.marked = true;
    return os_sync(u.file.h);
}

/* Step 4: a fresh "temp.$$$" of this update's own. */
bool make_temp(update &u)
{
    /* Left in place, the leftover would make the create below fail with
       EEXIST rather than with the reason it stayed. */
    if (u.leftover && !unlink_if(temp_name, u.leftover_id)) return false;
    u.temp.reset(os_open(temp_name, open_read | open_write | open_create | open_private | open_nofollow));
    file_info info;
    if (u.temp.h == os_handle::none) {
        /* A missing file named "temp.$$$" was made under that very name in
           step 3: an update of the temporary file itself, as in step 2. */
        int e = errno;
        file_info named;
        if (e == EEXIST && os_info_of(temp_name, false, named) && named.id == u.info.id) e = EINVAL;
        errno = e;
        return false;
    }
    if (!os_info(u.temp.h, info)) return false;
    u.temp_id = info.id;
    if (!u.records) return true;
    update_record rec;
    rec.kind = record_kind::text_of;
    rec.other = u.info.id;
    if (!absolute_path(u.path, rec.path, sizeof rec.path)) return false;
    if (write_record(u.temp.h, rec)) return true;
    if (errno != ENOTSUP) return false;
    /* A short text still goes into the file's record; a long one cannot be
       named from there by a "temp.$$$" that does not say whose it is. */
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

    /* False with ENOMEM. */
    bool hold(std::string_view line, bool crlf)
    {
        std::size_t need = used_ + 1 + sizeof(std::size_t) + line.size();
        if (need > size_) {
            std::size_t size = size_ ? size_ : 1024;
            while (size < need) size *= 2;
            char *p = static_cast<char *>(std::realloc(buf_, size));
            if (!p) {
                errno = ENOMEM;
                return false;
            }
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
bool rewrite_noted(text_reader &in, text_writer &out, const config_entry *table, const char *section, int &count,
                   const call_context &ctx)
{
    if (!in.read_mark()) return false;
    if (in.has_mark()) out.put_mark();

    std::string_view line;
    line_counter lines;
    if (section) {
        std::string_view header(section);
        for (;;) {
            read_result r = in.read_line(line);
            if (r == read_result::error) return false;
            if (r == read_result::end) {
                ctx.tell(CFGFILE_NOTE_NO_SECTION, 0, nullptr,
                         "the section's header line was not found: the section was appended");
                if (out.line_open()) out.put('\n');
                put_section(out, table, section, count, ctx);
                return true;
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
    if (!written.flags.p || !near_lines.p) {
        errno = ENOMEM;
        return false;
    }
    int *near_line = ctx.add_missing ? reinterpret_cast<int *>(near_lines.p) : nullptr;
    if (near_line) std::memset(near_line, 0, rows * sizeof(int));
    held_lines held;

    /* Puts a line that names nothing, or holds it back for add_missing. */
    auto keep_line = [&](std::string_view l, bool crlf) {
        if (ctx.add_missing) return held.hold(l, crlf);
        out.put_line(l, crlf);
        return true;
    };
    /* The section has ended: the missing rows, then what was held back. */
    auto end_section = [&] {
        if (!ctx.add_missing) return;
        bool first = true;
        for (const config_entry *row = table; row && row->value; ++row) {
            std::size_t i = static_cast<std::size_t>(row - table);
            if (!valid_type(row->type) || !row->name || written.flags.p[i]) continue;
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
        if (r == read_result::error) return false;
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
            return in.copy_rest(out);
        }
        if (kind == line_class::comment) {
            if (!keep_line(line, crlf)) return false;
            dropping = false;
            continue;
        }
        split_line entry = split(line);
        if (!entry.has_name) {
            if (!dropping && !keep_line(line, crlf)) return false;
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
    return true;
}

} // namespace

bool cfgfile::detail::rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *path,
                              const char *section, int &count)
{
    return rewrite(in, out, table, section, count, call_context(path));
}

bool cfgfile::detail::rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *section,
                              int &count, const call_context &ctx)
{
    if (ctx.notes() || ctx.add_missing) return rewrite_noted(in, out, table, section, count, ctx);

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
            put_section(out, table, section, count, ctx);
            return true;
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
        if (!(continues && dropping) && !in.skip_pieces(starts.section_stops(), line_number, &out)) return false;
        read_result r = in.read_line(line);
        if (r == read_result::error) return false;
        if (r == read_result::end) return true;
        bump(line_number);
        if (!continues) dropping = false;
        continues = line.back() != '\n';

        line_class kind = classify(line);
        if (kind == line_class::header) {
            out.put_line(line, in.line_crlf());
            return in.copy_rest(out);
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

/* Step 6: the record that makes the new text recoverable before the copy
   empties the file.  A short text goes into the record itself, and then
   "temp.$$$" need not be durable; a longer one is synced in "temp.$$$",
   whose name the directory sync makes durable, and the record names it. */
bool record_text(update &u, const text_sum &sum)
{
    update_record rec;
    rec.length = sum.length();
    rec.sum = sum.value();
    if (u.records && rec.length <= max_record_text) {
        rec.kind = record_kind::holding;
        std::size_t got = 0;
        if (!os_rewind(u.temp.h)) return false;
        while (got < rec.length) {
            std::ptrdiff_t n = os_read(u.temp.h, rec.text + got, static_cast<std::size_t>(rec.length) - got);
            if (n < 0) return false;
            if (n == 0) {
                errno = EIO;
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        if (write_record(u.file.h, rec)) {
            u.marked = true;
            return os_sync(u.file.h);
        }
        /* No room for it among the file's attributes: the long way. */
        if (errno != ENOSPC && errno != E2BIG && errno != ERANGE && errno != ENOTSUP) return false;
        if (errno == ENOTSUP) u.records = false;
    }
    /* The new text and its name must survive a power failure before the
       record can point at them. */
    if (!os_sync(u.temp.h) || !os_sync(u.here.h)) return false;
    if (!u.temp_records) u.records = false;
    rec.kind = record_kind::copying;
    rec.other = u.temp_id;
    if (u.records && !absolute_path(temp_name, rec.path, sizeof rec.path)) return false;
    return mark_file(u, rec);
}

/* The first line end of the file h, from its start: an LF without a CR in
   front of it.  Leaves h at its start; false with errno on a read error.
   Only the data counts, which a byte 26 ends. */
bool first_line_end_lf(os_handle h, bool &lf)
{
    lf = false;
    char block[4096];
    char before = 0;
    for (;;) {
        std::ptrdiff_t n = os_read(h, block, sizeof block);
        if (n < 0) return false;
        if (n == 0) break;
        const char *end = block + n;
        const char *stop = static_cast<const char *>(std::memchr(block, ctrl_z, static_cast<std::size_t>(n)));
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

/* The whole update; -1 with errno. */
int run_update(const char *path, const config_entry *table, const char *section, const call_context &ctx)
{
    update u(path);
    u.lock_wait_ms = ctx.lock_wait_ms;
    /* Taken before anything changes: running out of memory later would
       leave a file emptied for nothing. */
    buffer_guard buf(copy_buffer_size);
    if (!buf.p) {
        errno = ENOMEM;
        return -1;
    }
    if (!open_existing(u)) return -1;
    u.here.reset(os_open_directory("."));
    if (u.here.h == os_handle::none || !os_lock(u.here.h, true)) return -1;
    if (!examine_temp(u) || !lock_file(u)) return -1;
    if (u.made_here) {
        u.made = true;
    } else if (!settle(u.file.h, u.info, u.made)) {
        return -1;
    }
    if (!make_temp(u)) return -1;

    int count = 0;
    text_writer out(u.temp.h);
    bool read_ok = true;
    if (!u.made) {
        text_reader in;
        bool lf = false;
        read_ok = os_rewind(u.file.h) && (!ctx.keep_line_ends || first_line_end_lf(u.file.h, lf));
        if (read_ok && ctx.keep_line_ends) out.keep_line_ends(lf);
        read_ok = read_ok && in.attach(u.file.h, false) && rewrite(in, out, table, section, count, ctx);
        if (!read_ok) return -1;
    } else {
        put_section(out, table, section, count, ctx);
    }
    if (!out.flush()) {
        errno = out.error();
        return -1;
    }
    if (!record_text(u, out.sum())) return -1;

    /* A file that still holds the text read (the same length and data
       change time through its locked descriptor) keeps its bytes in front
       of the first change; one that something ignoring the lock has
       written meanwhile is copied whole. */
    file_info now;
    bool as_read = !u.made && os_info(u.file.h, now) && now.size == u.info.size && now.modified == u.info.modified;
    std::int64_t total = 0;
    copy_status copied = as_read ? copy_changes(u.temp.h, out.sum().length(), u.file.h, now.size, buf.p, total)
                                 : copy_text(u.temp.h, u.file.h, buf.p, total);
    switch (copied) {
    case copy_status::ok: break;
    case copy_status::failed_untouched: return -1;
    case copy_status::failed_damaged:
        /* The file may be short: the new text survives in "temp.$$$", and
           the record says so. */
        u.keep = true;
        return -1;
    }
    u.keep = true;
    if (u.made && !os_sync_directory_of(path)) return -1;
    if (u.marked) os_remove_record(u.file.h);
    unlink_if(temp_name, u.temp_id);
    return count;
}

} // namespace

namespace {

/* Both entries: the result and errno of one update. */
int update_with(const config_entry *table, const char *section, const call_context &ctx)
{
    if (!ctx.path) {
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
    int r = run_update(ctx.path, table, section, ctx);
    if (r >= 0) errno = saved;
    else ctx.clear_found();
    return r;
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
