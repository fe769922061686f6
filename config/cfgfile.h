/* SPDX-License-Identifier: MIT */
/*
 * cfgfile: read and update one [section] of a text configuration file.
 *
 * An application describes its settings once, in an option table: one row per
 * setting, giving its name, a type code and the address of the variable that
 * holds it.  input_config() fills the variables from one section of a file;
 * update_config() writes their current values back into that section and
 * keeps every other line of the file as it was.
 *
 *     static int16_t verbose = 0;
 *     static int32_t port = 8080;
 *     static char    host[64] = "localhost";
 *     static const config_entry table[] = {
 *         {"verbose", CFG_BOOL,   &verbose},
 *         {"port",    CFG_LONG,   &port},
 *         {"host",    CFG_STRING, host, sizeof host},
 *         {NULL, 0, NULL}
 *     };
 *     input_config("app.cfg", table, "[server]");
 *     update_config("app.cfg", table, "[server]");
 *
 * The file is a text file of lines.  A line that starts with '[' is a header
 * line and starts a section; a line that starts with '#' is a comment; every
 * other line is an entry line "name=value".  Nothing is trimmed, names compare
 * with ASCII letter case ignored, and lines end in CR LF on disk (a lone LF is
 * read as a line end as well).  Lines are read in pieces of at most 254
 * characters; a byte 26 (Ctrl-Z) ends the file's data.  A UTF-8 byte-order
 * mark in front of the text is no part of the first line, and an update
 * keeps it.  A string value is written up to its first LF, CR or byte 26 and
 * no longer than its line fits into one piece.
 *
 * The header compiles as C89, C99 and C++; nothing is thrown across it.  C11
 * programs also get rows the compiler checks (CFG_ROW_..., at the end), and
 * C++17 programs the typed rows and tables of cfgfile.hpp.
 */
#ifndef CFGFILE_H
#define CFGFILE_H

/* The release of this header and its library.  These four lines are the one
   place that holds the version: the build reads it from here for the library's
   file name, the CMake package and the pkg-config file. */
#define CFGFILE_VERSION_MAJOR  1
#define CFGFILE_VERSION_MINOR  1
#define CFGFILE_VERSION_PATCH  0
#define CFGFILE_VERSION_STRING "1.1.0"

#include <stddef.h>
#include <stdint.h>

/*
 * CFGFILE_API marks the library's four names.  A program that links the
 * Windows DLL must import them (bool_names is data, which only an import
 * reaches): the shared build's CMake target and pkg-config file define
 * CFGFILE_SHARED for it.  The static library, and the sources compiled into
 * a program of your own, need no define.
 */
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(CFGFILE_BUILDING_SHARED)
#    define CFGFILE_API __declspec(dllexport)
#  elif defined(CFGFILE_SHARED)
#    define CFGFILE_API __declspec(dllimport)
#  else
#    define CFGFILE_API
#  endif
#elif defined(__GNUC__)
#  define CFGFILE_API __attribute__((visibility("default")))
#else
#  define CFGFILE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Type codes, with the variable each one addresses and the text it is written
 * as.  Integer texts wrap modulo the variable's width; floating values are
 * written with six significant digits, in the form of C's "%g" but with a
 * three-digit exponent (1e+006).
 *
 *   CFG_CHAR       int8_t     decimal, -128 to 127
 *   CFG_BOOL       int16_t    TRUE (1), FALSE (0), written ERROR for -1
 *   CFG_SHORT      int16_t    decimal
 *   CFG_LONG       int32_t    decimal
 *   CFG_OCT_SHORT  uint16_t   octal, no prefix
 *   CFG_OCT_LONG   uint32_t   octal, no prefix
 *   CFG_HEX_SHORT  uint16_t   lower-case hexadecimal, no prefix (0x is read)
 *   CFG_HEX_LONG   uint32_t   lower-case hexadecimal, no prefix (0x is read)
 *   CFG_FLOAT      float      general floating form
 *   CFG_DOUBLE     double     general floating form
 *   CFG_STRING     char[size] the text as it stands, blanks included
 *
 * Any other code makes a row invalid: it is never converted, and an operation
 * that meets it prints a message on stdout and goes on with the next row.
 */
enum {
    CFG_CHAR = 1, CFG_BOOL, CFG_SHORT, CFG_LONG, CFG_OCT_SHORT, CFG_OCT_LONG,
    CFG_HEX_SHORT, CFG_HEX_LONG, CFG_FLOAT, CFG_DOUBLE, CFG_STRING
};

struct config_entry {
    const char *name;   /* the setting's name */
    int         type;   /* a CFG_ code; any other value is an invalid row */
    void       *value;  /* the application's variable; NULL ends the table */
    size_t      size;   /* CFG_STRING only: bytes the variable holds, terminator
                           included; 0 means the standard 253 */
};
typedef struct config_entry config_entry;

/* "ERROR", "FALSE", "TRUE": the written forms of the booleans -1, 0 and 1,
   indexed by value + 1. */
extern CFGFILE_API const char *const bool_names[3];

/*
 * Error reasons.  Every result of -1 sets errno to the reason; a call that
 * succeeds leaves errno as the caller had it, whatever happened on the way.
 *
 *   EINVAL   path is NULL (input_config, update_config); an argument of
 *            copy_file is NULL; a section text that no line can begin with
 *            (update_config; input_config returns 0 for it); copy_file with
 *            source and destination the same file; update_config of the
 *            file "temp.$$$" itself
 *   EISDIR   the configuration file, the copy's source or its destination
 *            is a directory
 *   ENOTSUP  it is another file that is not a regular one (a FIFO, a device,
 *            a socket) where a regular file is required: the file that
 *            update_config rewrites, copy_file's source and an existing
 *            destination (input_config reads pipes and FIFOs)
 *   EEXIST   "temp.$$$" exists and is not this update's to replace: another
 *            user's, more than one link, a symbolic link, not a regular file
 *   EBUSY    an interrupted update left a complete text that this caller
 *            cannot reach or finish; or its copy had cut the file and someone
 *            removed its complete text since (that file alone, until someone
 *            writes it)
 *   others   a failing open, read, write, sync or lock: that call's errno,
 *            passed through (ENOENT, EACCES, ENOTDIR, ENOSPC, EFBIG, EIO, ...)
 *
 * A NULL table is an empty table and a NULL section names the lines in front
 * of the first header: neither is an error.
 */

/*
 * input_config: assign the settings of one section of the file at path.
 *
 * section is the header text, brackets included ("[server]"); the section
 * begins after the first line of the file that starts with it (ASCII letter
 * case ignored) and ends in front of the next line that starts with '['.
 * A NULL section reads the lines in front of the file's first header line.
 * Each entry line assigns its value to every row of the same name; a value
 * that does not convert for the row's type leaves the variable as it was but
 * is counted all the same.  A row with an invalid type code that a line names
 * prints "Error in Config file <path> on line <n>" on stdout, n counting from
 * the line after the header, and is not counted.  A NULL table is empty.
 *
 * Returns the number of assignments (0 also when no line matches section), or
 * -1 when path is NULL or the file cannot be opened, errno telling why (see
 * the error reasons above).  The file is only read.
 */
CFGFILE_API int     input_config (const char *path, const struct config_entry *table, const char *section);

/*
 * update_config: write the variables' current values into one section of the
 * file at path, keeping every other line.
 *
 * The new text is written into "temp.$$$" in the current directory, which is
 * then copied over the file and deleted.  A missing file is made with the
 * header and one line per row; a missing section is appended at the end of
 * the file; in a found section each line that names a row is replaced by
 * "name=value" with the name in the file's letters, and all other lines are
 * kept.  Rows without a line in a found section are not added.
 *
 * Returns the number of entry lines written, or -1 when nothing could be
 * written: path is NULL, section is a text that no line can begin with
 * (longer than 254 characters, an LF before its last character, a byte 26;
 * errno EINVAL, no file touched), the file exists but cannot be read,
 * "temp.$$$" cannot be created or written, or the copy fails; errno tells
 * why (see the error reasons above).  On -1 the file is unchanged, except
 * when the copy failed after it had begun to write it; then "temp.$$$" is
 * kept and holds the complete new text.
 */
CFGFILE_API int     update_config(const char *path, const struct config_entry *table, const char *section);

/*
 * copy_file: copy the file source over the file destination, byte for byte;
 * destination is created if missing and emptied if present.
 *
 * Returns the number of bytes copied, or -1 when either argument is NULL,
 * source cannot be opened (destination is then not created), destination
 * cannot be opened, or a read, write or the final flush fails; errno tells
 * why (see the error reasons above).
 */
CFGFILE_API int64_t copy_file    (const char *destination, const char *source);

#ifdef __cplusplus
}
#endif

/*
 * Checked rows, C11 and later.  Each macro makes one complete row from a name
 * and the variable itself (not its address), and the compiler checks that the
 * variable has exactly the type its code addresses: a variable of any other
 * type, a const one, or a pointer where CFG_ROW_STRING wants an array is a
 * compile error that names the type wanted.  CFG_ROW_STRING takes a char
 * array and its size with it.  The rows are constant expressions, so a table
 * of static variables can be a static const array:
 *
 *     static const config_entry table[] = {
 *         CFG_ROW_BOOL  ("verbose", verbose),
 *         CFG_ROW_LONG  ("port",    port),
 *         CFG_ROW_STRING("host",    host),
 *         CFG_ROW_END
 *     };
 *
 * A row made this way is the same row as the one written out by hand
 * ({"port", CFG_LONG, &port, 0}); the library cannot tell them apart.  The
 * compiler does not compare the names: two rows of one name, letter case
 * ignored, give a table whose updates write that name's lines once per row,
 * so that the section gains lines at every update.
 */
#if !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L

/* 0, as a constant expression that fails to compile with message unless
   &variable has exactly pointer_type (qualifiers included). */
#define CFG_ROW_CHECK_(variable, pointer_type, message) \
    (0 * sizeof(struct { \
        _Static_assert(_Generic(&(variable), pointer_type: 1, default: 0), message); \
        char cfg_row_check_; \
    }))

#define CFG_ROW_NUMBER_(name, code, variable, type, message) \
    { (name), (code), (void *)&(variable), CFG_ROW_CHECK_(variable, type *, message) }

#define CFG_ROW_CHAR(name, variable) CFG_ROW_NUMBER_(name, CFG_CHAR, variable, int8_t, \
    "CFG_ROW_CHAR needs a variable of type int8_t, not const")
#define CFG_ROW_BOOL(name, variable) CFG_ROW_NUMBER_(name, CFG_BOOL, variable, int16_t, \
    "CFG_ROW_BOOL needs a variable of type int16_t, not const: not bool, not int")
#define CFG_ROW_SHORT(name, variable) CFG_ROW_NUMBER_(name, CFG_SHORT, variable, int16_t, \
    "CFG_ROW_SHORT needs a variable of type int16_t, not const")
#define CFG_ROW_LONG(name, variable) CFG_ROW_NUMBER_(name, CFG_LONG, variable, int32_t, \
    "CFG_ROW_LONG needs a variable of type int32_t, not const: CFG_LONG holds 32 bits, not a long")
#define CFG_ROW_OCT_SHORT(name, variable) CFG_ROW_NUMBER_(name, CFG_OCT_SHORT, variable, uint16_t, \
    "CFG_ROW_OCT_SHORT needs a variable of type uint16_t, not const")
#define CFG_ROW_OCT_LONG(name, variable) CFG_ROW_NUMBER_(name, CFG_OCT_LONG, variable, uint32_t, \
    "CFG_ROW_OCT_LONG needs a variable of type uint32_t, not const: CFG_OCT_LONG holds 32 bits")
#define CFG_ROW_HEX_SHORT(name, variable) CFG_ROW_NUMBER_(name, CFG_HEX_SHORT, variable, uint16_t, \
    "CFG_ROW_HEX_SHORT needs a variable of type uint16_t, not const")
#define CFG_ROW_HEX_LONG(name, variable) CFG_ROW_NUMBER_(name, CFG_HEX_LONG, variable, uint32_t, \
    "CFG_ROW_HEX_LONG needs a variable of type uint32_t, not const: CFG_HEX_LONG holds 32 bits")
#define CFG_ROW_FLOAT(name, variable) CFG_ROW_NUMBER_(name, CFG_FLOAT, variable, float, \
    "CFG_ROW_FLOAT needs a variable of type float, not const")
#define CFG_ROW_DOUBLE(name, variable) CFG_ROW_NUMBER_(name, CFG_DOUBLE, variable, double, \
    "CFG_ROW_DOUBLE needs a variable of type double, not const: for a float use CFG_ROW_FLOAT")

/* The size is the array's, so that a value never runs past it; the address
   of the array is the address of its first character. */
#define CFG_ROW_STRING(name, variable) \
    { (name), CFG_STRING, (void *)&(variable), sizeof (variable) + CFG_ROW_CHECK_(variable, \
        char (*)[sizeof (variable)], "CFG_ROW_STRING needs a char array, not const, not a pointer: the row takes its size") }

/* The end row. */
#define CFG_ROW_END { NULL, 0, NULL, 0 }

#endif /* C11 */

#endif /* CFGFILE_H */
