/* SPDX-License-Identifier: MIT */
/*
 * The benchmark's workload: a scratch directory that the process works in,
 * the generated configuration files, the option table read from them, and
 * the reference operations that do the same I/O as the library's operations
 * and nothing else.
 */
#ifndef CFGFILE_BENCH_WORKLOAD_H
#define CFGFILE_BENCH_WORKLOAD_H

#include <cfgfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

/* The five rows read and written (two bools, a short, a long, a string).  The
   variables start out holding what the files hold. */
extern const config_entry settings_table[];
constexpr int settings_rows = 5;

/* Sets the short row to 12 or 13, which the files hold as two digits either
   way: an update that follows changes one byte and keeps the size. */
void set_retries(int value);

enum class shape_kind {
    sections,       /* sections of keyN=value lines, the wanted one last */
    sections_middle, /* the same with the wanted one in the middle */
    php,            /* one long section shaped like php.ini, wanted first */
    every_bracket,  /* every line a header, the wanted one last */
    every_prefix,   /* every line begins with the header's first five bytes */
    bracket_inside, /* a '[' inside every line */
    long_lines      /* 1,000-character lines, a '[' inside each */
};

struct file_shape {
    const char *label;       /* as the summary shows it */
    const char *file;        /* name in the scratch directory */
    shape_kind kind;
    std::size_t sections;    /* sections: this many of lines_per_section */
    std::size_t lines_per_section;
    std::uint64_t bytes;     /* the other kinds: about this many bytes */
    bool update;             /* update_config is timed on it as well */
    bool read = true;        /* input_config is timed on it */
};

/* Every shape, in the order of the summary. */
extern const std::vector<file_shape> shapes;

/* The shapes of the --smoke run (1 KB) and of the --memory run (1 KB and
   200 MB). */
const file_shape &small_shape();
const file_shape &large_shape();

struct bench_file {
    const file_shape *shape = nullptr;
    std::string label;
    std::string path;           /* absolute */
    std::string section;        /* header text read and updated */
    std::string inih_section;   /* the same name as inih reports it */
    std::uint64_t size = 0;
};

/* Makes a mkdtemp directory under $TMPDIR (or /tmp) and enters it, since an
   update writes its temporary file into the current directory.  The
   directory and the files in it are removed at exit and on SIGINT, SIGTERM
   and SIGHUP.  false, with a message on stderr, when it cannot be made. */
bool enter_scratch_dir();

/* Removes the scratch directory; safe to call more than once. */
void remove_scratch_dir();

/* There is room in the scratch directory for `bytes` more bytes, with a
   margin; otherwise a message on stderr. */
bool has_room(std::uint64_t bytes);

/* Writes the file of that shape into the scratch directory, with CR LF line
   ends; false, with a message on stderr, on a write error. */
bool generate(const file_shape &shape, bench_file &out);

/* input_config reads the five rows of the file, and update_config rewrites
   them and leaves the file as long as it was; otherwise a message on
   stderr. */
bool check_file(const bench_file &file);

/* Reads the file in 64 KiB blocks and counts its line ends with memchr:
   the plainest line loop.  -1 on an I/O error. */
std::int64_t reference_read(const char *path);

/* open, read(2) in 64 KiB blocks, close: what reading the file costs the
   machine.  -1 on an I/O error, else the bytes read. */
std::int64_t bare_read(const char *path);

/* The update's I/O done plainly: reads the file and writes it into a
   temporary file, syncs that, copies it back whole through a 64 KiB buffer,
   syncs the file and deletes the temporary one.  false on an I/O error. */
bool reference_update(const char *path);

/* The way a careful program saves a file: reads it and writes its bytes into
   a temporary file beside it, syncs that, renames it over the file and syncs
   the directory.  The file gets a new inode each time.  false on an I/O
   error. */
bool careful_save(const char *path);

/* The --memory mode: prints the peak resident memory of each operation on
   each file; returns the exit status. */
int report_memory(const std::vector<bench_file> &files);

} // namespace bench

#endif
