/*
 * The benchmark's workload: a scratch directory that the process works in,
 * the generated configuration files whose wanted section comes last, the
 * option table of that section, and the reference operations that do the
 * same I/O as the library's operations and nothing else.
 */
#ifndef CFGFILE_BENCH_WORKLOAD_H
#define CFGFILE_BENCH_WORKLOAD_H

#include <cfgfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

/* Header text of the wanted section. */
extern const char *const wanted_section;

/* The wanted section's five rows (two bools, a short, a long, a string).  The
   variables start out holding what the files hold, so an update rewrites the
   five lines with the same text and leaves the file as it was. */
extern const config_entry settings_table[];
constexpr int settings_rows = 5;

/* A generated file: `sections` sections of `lines_per_section` keyN=value
   lines, then the wanted section. */
struct file_shape {
    const char *label;
    std::size_t sections;
    std::size_t lines_per_section;
};

/* About 1 KB, 30 MB and 200 MB (MB = 10^6 bytes). */
extern const file_shape small_shape, medium_shape, large_shape;

struct bench_file {
    std::string label;
    std::string path;           /* absolute */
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
   what reading the file costs the machine.  -1 on an I/O error. */
std::int64_t reference_read(const char *path);

/* The update's I/O done plainly: reads the file and writes it into a
   temporary file, syncs that, copies it back through a 64 KiB buffer, syncs
   the file and deletes the temporary one.  false on an I/O error. */
bool reference_update(const char *path);

/* The --memory mode: prints the peak resident memory of each operation on
   each file; returns the exit status. */
int report_memory(const std::vector<bench_file> &files);

} // namespace bench

#endif
