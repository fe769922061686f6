/*
 * update_config: the new text of the whole file is written into "temp.$$$"
 * in the current directory, which is then copied over the configuration file
 * and deleted.
 *
 * Safety invariant: at every moment the configuration file holds its complete
 * old text, or its complete new text, or "temp.$$$" does.  So the file is
 * touched only by a copy of a temporary text that was written, flushed and
 * synced without error; any failure before the copy leaves it as it was, and
 * a copy that fails after it has begun to write the file keeps "temp.$$$".
 * An exclusive lock on "temp.$$$", held from before the file is read until
 * "temp.$$$" is deleted, keeps two updates in one directory apart.
 */
#include "detail.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace cfgfile::detail;

namespace {

constexpr const char *temp_name = "temp.$$$";

/* Opens "temp.$$$" locked, or returns -1.  The name must still
   lead to the file that was locked: a previous holder deletes it while it is
   locked, and a file opened before that deletion is no longer the one in
   use.  A symbolic link or anything but a regular file under the name is
   refused, since the update would write through it. */
int open_temp()
{
    for (;;) {
        int fd = ::open(temp_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || !lock_file(fd, LOCK_EX)) {
            ::close(fd);
            return -1;
        }
        if (::lstat(temp_name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd;
        ::close(fd);
    }
}

/* Holds the locked "temp.$$$"; deletes it, still locked, unless kept. */
struct temp_file {
    int fd;
    bool keep = false;
    ~temp_file()
    {
        if (!keep) ::unlink(temp_name);
        ::close(fd);
    }
};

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

/* Copies the rest of the file unchanged; false on a read error. */
bool copy_rest(text_reader &in, text_writer &out)
{
    std::string_view line;
    for (;;) {
        switch (in.read_line(line)) {
        case read_result::line: out.put_line(line); break;
        case read_result::end: return true;
        case read_result::error: return false;
        }
    }
}

/* Writes the new text of an existing file; false on a read error. */
bool rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *path,
             const char *section, int &count)
{
    /* A byte-order mark in front of the text stays in front of it. */
    if (!in.read_mark()) return false;
    if (in.has_mark()) out.put_mark();

    std::string_view line;
    if (section) {
        std::string_view header(section);
        bool line_open = false;   /* the last line copied has no line end */
        for (;;) {
            read_result r = in.read_line(line);
            if (r == read_result::error) return false;
            if (r == read_result::end) {
                /* The appended header must start a line to be found again. */
                if (line_open) out.put('\n');
                put_section(out, table, section, count);
                return true;
            }
            out.put_line(line);
            line_open = line.back() != '\n';
            if (may_match_section(line, header) && matches_section(line, header)) break;
        }
    }

    int line_number = 0;
    bool continues = false;   /* this piece continues the previous one's line */
    bool dropping = false;    /* the pieces of a rewritten line's old tail */
    for (;;) {
        read_result r = in.read_line(line);
        if (r == read_result::error) return false;
        if (r == read_result::end) return true;
        bump(line_number);
        if (!continues) dropping = false;
        continues = line.back() != '\n';

        line_class kind = classify(line);
        if (kind == line_class::header) {
            out.put_line(line);
            return copy_rest(in, out);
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

} // namespace

extern "C" CFGFILE_EXPORT int update_config(const char *path, const struct config_entry *table, const char *section)
{
    if (!path) return -1;
    /* No line could begin with such a header text, so every update would
       append the section once more. */
    if (section && !matchable_section(section)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_temp();
    if (fd < 0) return -1;
    temp_file temp{fd};
    /* Until there is a file to update, a "temp.$$$" found with text in it
       (a failed copy's new text) stays as it was. */
    struct stat temp_st;
    if (::fstat(fd, &temp_st) != 0) return -1;
    temp.keep = temp_st.st_size > 0;

    text_reader in;
    int err = 0;
    bool exists = in.open(path, err, false);
    /* Only a file that does not exist is made anew: any other failure to
       open it must not replace it by a file of one section. */
    if (!exists && err != ENOENT) return -1;
    if (exists) {
        /* "temp.$$$" as the configuration file would wait for its own lock. */
        struct stat config_st;
        if (::fstat(in.fd(), &config_st) != 0) return -1;
        if (config_st.st_dev == temp_st.st_dev && config_st.st_ino == temp_st.st_ino) return -1;
        if (!lock_file(in.fd(), LOCK_SH)) return -1;
    }
    if (::ftruncate(fd, 0) != 0) return -1;
    temp.keep = false;

    int count = 0;
    text_writer out(fd);
    bool read_ok = true;
    if (exists) {
        read_ok = rewrite(in, out, table, path, section, count);
    } else {
        put_section(out, table, section, count);
    }
    /* The copy waits for readers' shared locks, ours included. */
    in.close();
    /* The new text and its name must survive a power failure before the
       copy empties the configuration file. */
    if (!read_ok || !out.flush() || ::fsync(fd) != 0 || !sync_directory_of(temp_name)) return -1;

    std::int64_t total = 0;
    switch (copy_file_status(path, temp_name, total)) {
    case copy_status::ok: return count;
    case copy_status::failed_untouched: return -1;
    case copy_status::failed_damaged:
        /* The configuration file may be short: the new text survives here. */
        temp.keep = true;
        return -1;
    }
    return -1;
}
