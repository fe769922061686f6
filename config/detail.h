/* SPDX-License-Identifier: MIT */
/*
 * Internals shared by the library's files.  Data flows one way: the reader
 * and the updater use the line rules, which use the text-mode layer; the
 * value conversions stand alone.  Nothing here throws.
 */
#ifndef CFGFILE_DETAIL_H
#define CFGFILE_DETAIL_H

#include "cfgfile.h"
#include "platform.h"


#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string_view>

/* Marks the definitions of the public functions and bool_names as
   cfgfile.h declares them: exported from a shared build, which hides every
   other symbol. */
#define CFGFILE_EXPORT CFGFILE_API

namespace cfgfile::detail {

struct call_context;

/* Owns a handle of the platform seam; not copyable, so it is closed exactly
   once. */
struct handle_guard {
    os_handle h = os_handle::none;
    explicit handle_guard(os_handle handle = os_handle::none) : h(handle) {}
    handle_guard(const handle_guard &) = delete;
    handle_guard &operator=(const handle_guard &) = delete;
    ~handle_guard() { os_close(h); }
    void reset(os_handle handle = os_handle::none)
    {
        os_close(h);
        h = handle;
    }
};

/* A heap block that is freed exactly once; p is null when none was had. */
struct buffer_guard {
    char *p;
    explicit buffer_guard(std::size_t n) : p(static_cast<char *>(std::malloc(n))) {}
    buffer_guard(const buffer_guard &) = delete;
    buffer_guard &operator=(const buffer_guard &) = delete;
    ~buffer_guard() { std::free(p); }
};

/* ---- options.cpp: type codes and value conversions ---------------------- */

/* A row's type code is one of CFG_CHAR .. CFG_STRING. */
constexpr bool valid_type(int type) { return type >= CFG_CHAR && type <= CFG_STRING; }

/* Capacity of a CFG_STRING variable whose row gives size 0. */
constexpr std::size_t standard_string_size = 253;

/* Room for the written form of any non-string value ("-1.23457e+308"). */
constexpr std::size_t value_text_size = 48;

/* Reader conversion: store the value text into row.value by row.type, or leave
   the variable as it was when the text holds no value of that type.
   row.type must be valid. */
void read_value(const config_entry &row, std::string_view text);

/* Writer conversion: the written form of row.value by row.type, without the
   line end, for an entry line whose name has name_length characters.  The
   result lies in scratch, or for CFG_STRING in the variable itself.
   row.type must be valid. */
std::string_view write_value(const config_entry &row, std::size_t name_length, char (&scratch)[value_text_size]);

/* Integer texts: blanks, a sign, for base 16 an optional 0x, then digits of
   base, accumulated modulo 2^32 and negated for '-'.  No digit: nullopt. */
std::optional<std::uint32_t> scan_integer(std::string_view text, unsigned base);

/* Floating texts: blanks, a sign, digits with an optional point (at least one
   digit), an optional exponent; converted to the nearest double (an infinity
   when beyond its range).  No digit: nullopt. */
std::optional<double> scan_decimal(std::string_view text);

/* The general floating form of v (six significant digits, three-digit
   exponent) into out, which has room for value_text_size bytes; returns the
   length written.  No terminator is stored. */
std::size_t format_general(double v, char *out);

/* How much of a value text a row's conversion takes. */
enum class value_fit {
    whole,         /* every character, and the value fits the row's type */
    none,          /* no character: the variable stays as it was */
    partial,       /* a number that ends before the text does ("2,5") */
    out_of_range   /* a number beyond the row's type: wrapped, or for a
                      floating row left as it was */
};

/* What read_value makes of text for row, which it does not change.
   row.type must be valid. */
value_fit fit_value(const config_entry &row, std::string_view text);

/* ---- textfile.cpp: the text-mode layer ---------------------------------- */

/* Most characters a line read delivers: longer lines come in pieces. */
constexpr std::size_t max_piece = 254;

/* Bytes asked of each read(2). */
constexpr std::size_t block_size = 64 * 1024;

/* Byte 26 (Ctrl-Z) ends a file's data in text mode. */
constexpr char ctrl_z = 26;

/* The UTF-8 byte-order mark that some editors write in front of the text. */
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

enum class read_result { line, end, error };

class text_writer;
struct text_source;

/*
 * Reads a file's data in large blocks, in text mode: CR LF arrives as LF, a
 * lone CR stays, and byte 26 ends the data.  A byte-order mark that begins
 * the data is no part of the first line.  read_line() delivers the next
 * line, or piece of a line, as the view of at most max_piece characters, its
 * LF included where the read reached it.  The view stays valid until the next
 * call.
 */
class text_reader {
public:
    /* chunk: bytes asked of each read(2); smaller values exercise the block
       boundaries in tests. */
    explicit text_reader(std::size_t chunk = block_size);
    ~text_reader();
    text_reader(const text_reader &) = delete;
    text_reader &operator=(const text_reader &) = delete;

    /* Opens path for reading and, with lock, takes a shared lock on it.  On
       failure the errno of the failing call is returned in err. */
    bool open(const char *path, int &err, bool lock = true);
    /* The file holds `bytes` bytes, as its size under a lock says: it is
       read with a buffer no larger than that needs (down to a page, so that
       small files cost no fresh memory), and the read that brings its last
       byte ends the data without one more read to find the end.  Only before
       attach. */
    void expect(std::uint64_t bytes);
    /* Reads h from its current position; with owned, the reader closes it
       (also when attach fails). */
    bool attach(os_handle h, bool owned = true);
    /* Reads the n bytes at p, which outlive the reader's use of them. */
    bool attach(const char *p, std::size_t n);
    /* Reads source's text from its start; source outlives the reader's use
       of it. */
    bool attach(const text_source &source);
    void close();

    read_result read_line(std::string_view &line);
    /* The LF of the last line read_line delivered stood in the file as
       CR LF. */
    bool line_crlf() const { return crlf_; }

    /* Reads far enough to know whether the data begins with the byte-order
       mark, and passes over it; false on a read error.  read_line() does this
       itself before the first line. */
    bool read_mark();
    bool has_mark() const { return mark_; }

    /* Passes over the pieces that do not begin with prefix (ASCII letter
       case ignored, a CR LF read as LF), so that the next read_line delivers
       the first piece that does (or reports the end, or an error).  The
       bytes passed over go to copy, when given, as put_line would write
       their pieces.  False on a read error.  Only the bytes that can begin
       prefix are searched for; where they keep turning up inside lines,
       the lines are walked instead, so no file costs more than a walk. */
    bool skip_to(std::string_view prefix, text_writer *copy);

    /* Passes over the pieces whose first character (a CR LF read as LF) is
       not marked in stops, adding one to pieces for each (at most INT_MAX),
       so that the next read_line delivers a marked one (or reports the end,
       or an error).  Bytes passed over go to copy as in skip_to. */
    bool skip_pieces(const bool (&stops)[256], int &pieces, text_writer *copy);

    /* Copies everything not yet read to out, as put_line would write its
       pieces, in blocks; false on a read error. */
    bool copy_rest(text_writer &out);

    /* The end-of-file state: set by the read that needed a further character
       and found the data ended; never cleared while the file is open. */
    bool at_end() const { return eof_; }

private:
    /* Closes what was attached and makes the buffer ready for new data. */
    bool start();
    /* Reads until at least `want` bytes are pending or the data has ended. */
    bool fill(std::size_t want);
    /* The next piece start after q, a byte inside the line whose piece
       start `start` is known, or 0 when it lies beyond the bytes in view. */
    std::size_t next_piece(std::size_t start, std::size_t q) const;
    /* Where the pass of skip_to or skip_pieces stopped: the bytes passed
       over go to copy, and true when the pass is done. */
    bool passed(std::size_t stop, bool done, text_writer *copy);

    os_handle h_ = os_handle::none;
    bool owned_ = false;
    const char *mem_ = nullptr;   /* reading memory instead of h_ */
    std::size_t mem_left_ = 0;
    const text_source *source_ = nullptr;   /* reading a text source instead */
    std::uint64_t source_at_ = 0;
    std::size_t chunk_;
    char *buf_ = nullptr;       /* chunk_ + max_piece + 1 bytes */
    std::size_t pos_ = 0, end_ = 0;
    bool data_ended_ = false;   /* read(2) gave 0, or a byte 26 was seen */
    std::uint64_t unread_ = UINT64_MAX;   /* bytes expect() still awaits */
    bool eof_ = false;
    bool mark_read_ = false;    /* read_mark() has looked at the data's start */
    bool mark_ = false;
    bool crlf_ = false;
};

/* A 64-bit checksum of a byte stream fed in pieces of any size: four lanes
   of multiply-rotate rounds over 32-byte stripes, then the tail and the
   length.  It tells a complete text from a damaged one; it is no defence
   against a forger. */
class text_sum {
public:
    text_sum();
    void add(const void *p, std::size_t n);
    std::uint64_t value() const;
    std::uint64_t length() const { return total_; }

private:
    std::uint64_t lane_[4];
    unsigned char stripe_[32];
    std::size_t held_ = 0;
    std::uint64_t total_ = 0;
};

/*
 * Buffered text-mode writer over a handle it does not own: each LF goes out
 * as CR LF.  A failed write is remembered; nothing more is written after it,
 * and flush() reports it.  The bytes written are summed on the way.
 */
class text_writer {
public:
    explicit text_writer(os_handle h);
    /* Opens the handle the text goes to; none with errno fails the writer. */
    using sink_opener = os_handle (*)(void *context);
    /* A writer that holds the text in its buffer and calls open for its
       handle only when bytes must leave the buffer, or at flush(): a text
       that fits the buffer needs no file until the caller decides. */
    text_writer(sink_opener open, void *context);
    ~text_writer();
    text_writer(const text_writer &) = delete;
    text_writer &operator=(const text_writer &) = delete;

    void put(std::string_view text);
    void put(char c) { put(std::string_view(&c, 1)); }
    /* Writes every line end in the file's own convention: the line ends
       made here as LF alone (lf_alone) or CR LF, and the lines copied with
       the bytes they had. */
    void keep_line_ends(bool lf_alone)
    {
        keep_ = true;
        lf_alone_ = lf_alone;
    }
    /* A line as read_line delivers it: an LF, if it has one, is its last
       character, so no search for others is needed.  crlf: that LF stood
       in the file as CR LF (it counts only where line ends are kept). */
    void put_line(std::string_view line, bool crlf = true);
    /* The byte-order mark that began the text read, put before anything
       else. */
    void put_mark();
    /* Bytes as the file holds them, from the start of a piece on: a CR LF
       stays, a lone LF gets its CR, so that the result is what put_line
       gives for each of their pieces. */
    void put_file_text(std::string_view raw);
    /* What is written so far ends inside a line (its last byte is no LF). */
    bool line_open() const { return line_open_; }
    /* Writes out what is buffered; false when any write so far failed. */
    bool flush();
    bool failed() const { return failed_; }
    /* The errno of the failure. */
    int error() const { return error_; }
    /* What has reached the file so far. */
    const text_sum &sum() const { return sum_; }
    /* No handle has been opened yet: everything put so far is held(). */
    bool only_held() const { return h_ == os_handle::none && !failed_; }
    std::string_view held() const { return {buf_, used_}; }
    /* For a deferred writer: the text, as it leaves the buffer, is compared
       with source's bytes at the same offsets, and the handle is opened only
       at the first difference, the equal bytes in front of it then copied
       into it from source.  source and scratch (copy_buffer_size bytes)
       outlive the writer's use of them. */
    void compare_with(const text_source &source, char *scratch);
    /* Everything put so far is source's whole text, and nothing has been
       written anywhere.  False also on a read error of source (errno, and
       the writer has failed). */
    bool matches_source();

private:
    void put_raw(const char *p, std::size_t n);
    bool write_out(const char *p, std::size_t n);
    /* The handle, opened now where the writer defers it; compared bytes
       are copied into it first. */
    bool have_handle();
    /* n bytes at p equal source's at offset at; a read error fails the
       writer. */
    bool equal_at(std::uint64_t at, const char *p, std::size_t n);
    const text_source *source_ = nullptr;
    char *scratch_ = nullptr;
    std::uint64_t compared_ = 0;   /* bytes found equal and not yet written */
    os_handle h_;
    sink_opener open_ = nullptr;
    void *context_ = nullptr;
    char *buf_;
    std::size_t used_ = 0;
    bool failed_ = false;
    int error_ = 0;
    text_sum sum_;
    void start(std::string_view text);
    bool at_start_ = true;      /* nothing has been put yet */
    bool line_open_ = false;
    bool keep_ = false;         /* see keep_line_ends */
    bool lf_alone_ = false;
};

/* Counts and line numbers that would pass INT_MAX stay there rather than
   wrap to the failure result's sign. */
inline void bump(int &n)
{
    if (n < INT_MAX) ++n;
}

/* ---- format.cpp: the line rules ------------------------------------------ */

enum class line_class { comment, header, entry };

/* A line's class is decided by its first character alone. */
inline line_class classify(std::string_view line)
{
    if (!line.empty() && line[0] == '#') return line_class::comment;
    if (!line.empty() && line[0] == '[') return line_class::header;
    return line_class::entry;
}

/* ASCII-only case folding: the locale never takes part. */
constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

/* The line begins with section, compared over section's length with ASCII
   letter case ignored; a line shorter than section never matches. */
bool matches_section(std::string_view line, std::string_view section);

/* Some line can begin with section: a line read holds at most max_piece
   characters, an LF only as its last one, and never a byte 26. */
bool matchable_section(std::string_view section);

/* The header search shared by the reader and the updater: reads up to and
   including the first piece that matches section, which it delivers in
   line; the end when none does.  The pieces in front of it go to copy, when
   given, as put_line writes them.  Only pieces that begin with the header
   text's first character (in either case; an LF also as a CR LF's CR) are
   read as lines; the others are passed over in bulk. */
read_result find_section(text_reader &in, std::string_view section, std::string_view &line, text_writer *copy);

struct split_line {
    bool has_name = false;      /* false: the line holds only delimiters */
    std::string_view name;
    std::string_view value;     /* empty when the value text is missing */
};

/* Splits an entry line at the delimiters '=', LF and CR: the first run of
   non-delimiters is the name text, the next the value text. */
split_line split(std::string_view line);

/* Whole texts equal, ASCII letter case ignored.  A NULL row name names
   nothing. */
bool names_row(std::string_view name, const char *row_name);

/* The entry line written for a row of this name names the row when read
   again: a name that is empty, holds a delimiter or a byte 26, begins a
   comment or a header, or fills a piece can never be named by a line. */
bool nameable(const char *row_name);

/* Which entry lines can name a row of a table, told from their first byte:
   a name text begins with the line's first byte unless that is a delimiter,
   so a line that begins with anything else names a row only when some row's
   name begins with the same byte, ASCII letter case ignored.  Lines that
   cannot are passed over without a split. */
class name_starts {
public:
    explicit name_starts(const config_entry *table);
    /* The entry line may name a row of table, the one given to the
       constructor: its first byte may begin a name, and where the name text
       begins at the line's start, some row's name is that text.  line is
       not empty, as every line read delivers. */
    bool may_name(std::string_view line, const config_entry *table) const;
    /* The first characters of the pieces a section's reading must look
       at: those of header lines and of lines that may name a row. */
    const bool (&section_stops() const)[256] { return stops_; }

private:
    bool may_[256];
    bool stops_[256];
};

/* The numbers in the file of the lines the pieces read belong to, counted
   a piece at a time (the pieces of a long line share one). */
struct line_counter {
    int line = 0;             /* the current piece's line */
    bool continues = false;   /* the next piece continues the current line */
    bool told_long = false;   /* the current line's long-line note is out */

    /* Counts piece; true for the first piece of a line's tail, where the
       line shows itself longer than one piece. */
    bool count(std::string_view piece)
    {
        bool tail = continues;
        if (!continues) {
            bump(line);
            told_long = false;
        }
        continues = piece.empty() || piece.back() != '\n';
        if (!tail || told_long) return false;
        told_long = true;
        return true;
    }
};

/* The rows of table in front of its end row. */
inline std::size_t row_count(const config_entry *table)
{
    std::size_t n = 0;
    for (const config_entry *row = table; row && row->value; ++row) ++n;
    return n;
}

/* The long-line note on line. */
void tell_long_line(const call_context &ctx, int line);

/* update_config's new text of an existing file, read from in and written
   to out; count receives the entry lines written.  False on a read error
   (or, with add_missing, no memory: ENOMEM). */
bool rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *path, const char *section,
             int &count);
bool rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *section, int &count,
             const call_context &ctx);

/* input_config's work on the text that in has open. */
int read_section_lines(text_reader &in, const config_entry *table, const char *section, const char *path);
int read_section_lines(text_reader &in, const config_entry *table, const char *section, const call_context &ctx);

/* Most bytes read from a pipe or FIFO; a longer text fails with EFBIG. */
constexpr std::size_t max_stream_text = 1024 * 1024;
/* ---- notes.cpp: the options of the _with calls -------------------------- */

/*
 * One call's options as the library uses them, read from a caller's
 * cfgfile_options no further than its size, and the one place that prints
 * the two messages or hands them, and every note, to the note function.
 */
struct call_context {
    const char *path = nullptr;
    cfgfile_note_fn note = nullptr;
    void *note_context = nullptr;
    unsigned char *found = nullptr;   /* rows flags, all 0 at the start */
    std::size_t rows = 0;             /* rows in front of the end row */
    bool keep_line_ends = false;
    bool add_missing = false;
    /* The bound on a wait for a turn in milliseconds, 0 (or less) for the
       default. */
    int lock_wait_ms = 0;

    /* The options of a call of path with table; NULL options are none. */
    call_context(const char *path, const config_entry *table, const cfgfile_options *options);
    call_context(const char *p) : path(p) {}

    bool notes() const { return note != nullptr; }
    /* The bound as the seam's locks take it: 0 for the default. */
    unsigned wait_ms() const { return lock_wait_ms > 0 ? static_cast<unsigned>(lock_wait_ms) : 0u; }
    /* Flags row number i as found. */
    void mark_found(const config_entry *table, const config_entry *row) const
    {
        if (found) found[row - table] = 1;
    }
    /* A call that fails leaves no flag set. */
    void clear_found() const;
    /* The end of a public call that returned r: on success errno as the
       caller had it (saved), on -1 no flag set and the failure told. */
    int finish(int r, int saved) const;
    /* A call refused before it opened anything: -1 with error, told. */
    int refuse(int error) const;

    /* "Error in Config structure (Contact author)." for row. */
    void table_message(const config_entry &row) const;
    /* "Error in Config file <path> on line <piece>" for row, named by the
       line numbered line in the file (0 where not counted). */
    void file_message(int piece, int line, const config_entry &row) const;
    /* A note of kind with its message, for the note function only. */
    void tell(int kind, int line, const char *name, const char *message) const;
};

/* The notes on one entry line of a section that names no row: a near miss
   (its name with the blanks and tabs around it removed, or the row name
   that follows its leading blanks and tabs, names a row, which it returns)
   or an unknown name (nullptr). */
const config_entry *near_miss(std::string_view name, std::string_view line, const config_entry *table);

/* ---- record.cpp: the update record --------------------------------------- */

/* Longest path a record holds, terminator included. */
constexpr std::size_t max_path = 4096;

/* Longest new text that a record carries itself: a settings file of a few
   kilobytes, and small enough with the record's first line for the
   attribute space of common file systems (ext4 keeps one 4 KiB block; a
   file system with less refuses it, and the text goes the long way). */
constexpr std::size_t max_record_text = 3840;

enum class record_kind {
    created,   /* on a file an update made: it has no text of its own yet */
    copying,   /* on a file being rewritten: its complete new text lies in path */
    holding,   /* on a file being rewritten: its complete new text is in text */
    text_of,   /* on a "temp.$$$": its text belongs to the file other, named path */
    tail,      /* on a file being rewritten: its new text from start on is in text */
    patch      /* on a file being rewritten in place: old and new [from, to) in text */
};

struct update_record {
    record_kind kind = record_kind::created;
    file_id other;                       /* copying: the temporary file; text_of: the configuration file */
    std::uint64_t length = 0, sum = 0;   /* copying, holding: the complete new text */
    std::uint64_t old_length = 0, old_sum = 0;   /* copying, holding: the text the file held */
    std::uint64_t start = 0, start_sum = 0;      /* copying, holding: the bytes the copy leaves */
    std::uint64_t first_sum = 0;                 /* copying, holding: the first block it writes */
    bool without_old = false;   /* copying, holding: an earlier version's record, without the four above */
    char path[max_path] = "";            /* copying, text_of: an absolute path */
    char text[max_record_text];          /* holding: the text, length bytes; tail, patch: see record.cpp */
    /* patch: the bytes [from, to) differ; before_sum is that of [0, from),
       after_sum that of [to, length), the same in both texts. */
    std::uint64_t from = 0, to = 0, before_sum = 0, after_sum = 0;
};

/* h's record: found (and understood), absent, unsupported, or failed
   (errno; EBUSY for a record this library does not understand). */
record_status read_record(os_handle h, update_record &out);
/* Sets h's record; false with errno (ENOTSUP: none kept here). */
bool write_record(os_handle h, const update_record &r);
/* h holds exactly length bytes that sum to sum.  Reads h from its start and
   leaves it there again; false also on a read error (errno). */
bool holds_text(os_handle h, std::uint64_t length, std::uint64_t sum);

/* ---- recovery.cpp: what an interrupted update left ---------------------- */

/* Where the complete text of a locked regular file lies. */
enum class text_place {
    file,     /* in the file itself */
    temp,     /* in the temporary file the record names (recovery::temp),
                 which the file is still to get */
    record,   /* in the record itself (rec.text), which the file is still to get */
    missing,  /* nowhere: an update made the file and stopped before its text */
    busy,     /* out of this caller's reach (errno EBUSY) */
    failed    /* errno */
};

struct recovery {
    text_place place = text_place::failed;
    /* place file: the record no longer applies (the copy it asks for is
       done, or someone has written the file since) and is to be removed. */
    bool drop = false;
    update_record rec;
    handle_guard temp;
};

/* Where the complete text of the locked regular file lies, decided from its
   record and its contents alone; nothing is changed. */
void find_text(os_handle file, const file_info &info, recovery &out);

/* The updater's side: the locked file's record settled (the interrupted
   update finished or given up) so that the file holds its complete text;
   missing is set when it counts as missing.  With only_temp, called for
   the "temp.$$$" of that identity, only an update whose text lies there is
   finished, and other trouble of that file is left to its own calls.
   False with errno. */
bool settle(os_handle file, const file_info &info, bool &missing, const file_id *only_temp = nullptr);

/* ---- copy.cpp ----------------------------------------------------------- */

enum class copy_status {
    ok,
    failed_untouched,   /* destination not changed */
    failed_damaged      /* destination emptied or partly written */
};

/* Bytes of the copy buffer, taken before anything is changed. */
constexpr std::size_t copy_buffer_size = 64 * 1024;

/* Copies all of from over to, both from their start: to is emptied only once
   from has given its first block, then written and synced.  buf holds
   copy_buffer_size bytes; total receives the bytes copied. */
copy_status copy_text(os_handle from, os_handle to, char *buf, std::int64_t &total);

/* Block of the copy back: it starts writing at a multiple of it. */
constexpr std::uint64_t copy_block_size = 4096;

/* A new text to copy: a file's bytes, or bytes in memory, or both: mem
   holds the bytes [mem_at, mem_end) and h the others, at their own
   offsets. */
struct text_source {
    os_handle h = os_handle::none;
    const char *mem = nullptr;
    std::uint64_t length = 0;
    std::uint64_t mem_at = 0, mem_end = UINT64_MAX;
    /* Up to n bytes from offset, fewer only at the end; -1 on a read error. */
    std::ptrdiff_t read(std::uint64_t offset, char *buf, std::size_t n) const;
};

/* What a copy back of from over a file of to_size bytes leaves alone. */
struct text_compare {
    bool equal = false;        /* the file already holds from's text */
    std::uint64_t start = 0;   /* the block of the first byte that differs */
    std::uint64_t first = 0;   /* that byte */
    text_sum old_text;         /* of the file's to_size bytes */
    text_sum kept;             /* of its first start bytes */
};

/* Reads from and the first to_size bytes of to side by side.  buf holds
   copy_buffer_size bytes.  False on a read error. */
bool compare_texts(const text_source &from, os_handle to, std::uint64_t to_size, char *buf, text_compare &out);

/* The copy back: to keeps its first start bytes (equal in both texts) and
   gets the rest of from's text written after them, then is synced.  Room is
   reserved first, so that a full disk is found before anything changes
   where the file system can reserve; then to is cut at start, and only
   appended to.  Every moment thus leaves to holding its old text or from's
   text up to some point (after a power failure, blocks not yet written may
   read as zeros). */
copy_status copy_from(const text_source &from, os_handle to, std::uint64_t start, char *buf, std::int64_t &total);

/* ---- records that hold only what the copy writes (tail, patch) --------- */

/* The complete new text of a record whose place is the record itself:
   hold's text, or the locked file's own bytes around what a tail or patch
   record holds.  Points into rec, which outlives its use. */
text_source recorded_text(os_handle file, const update_record &rec);

/* A patch record's copy: its new bytes written over [from, to) in place,
   then the file synced.  Nothing is cut or allocated. */
copy_status patch_in_place(const update_record &rec, os_handle to);

/* compare_texts, then copy_from where the texts differ. */
copy_status copy_changes(const text_source &from, os_handle to, std::uint64_t to_size, char *buf,
                         std::int64_t &total);

/* copy_file with the failure told apart; total receives the bytes read.
   The destination's turn is waited for at most wait_ms (0: the default
   bound). */
copy_status copy_file_status(const char *destination, const char *source, std::int64_t &total,
                             unsigned wait_ms = 0);

} // namespace cfgfile::detail

#endif
