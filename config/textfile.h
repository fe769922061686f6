/* SPDX-License-Identifier: MIT */
/*
 * The text-mode layer (textfile.cpp): text_reader reads a file's data in
 * blocks and delivers lines in pieces of at most max_piece characters;
 * text_writer writes them back with CR LF line ends and sums what it
 * writes (text_sum, checksum.h).  The writer can compare what it writes
 * with a text_source (copy.h) and open its file only at the first
 * difference.
 */
#ifndef CFGFILE_TEXTFILE_H
#define CFGFILE_TEXTFILE_H

#include "checksum.h"
#include "platform.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cfgfile::detail {

/* Most characters a line read delivers: longer lines come in pieces. */
constexpr std::size_t max_piece = 254;

/* Bytes asked of each read(2). */
constexpr std::size_t block_size = 64 * 1024;

/* Byte 26 (Ctrl-Z) ends a file's data in text mode. */
constexpr char ctrl_z = 26;

/* The UTF-8 byte-order mark that some editors write in front of the text. */
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

/* ASCII-only case folding: the locale never takes part. */
constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

enum class read_result { line, end, error };

class text_writer;
struct text_source;   /* copy.h */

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
    /* The error (an errno value) of the last call that failed: a read error,
       or ENOMEM where attach found no memory for its buffer. */
    int error() const { return error_; }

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
    int error_ = 0;
};

/*
 * Buffered text-mode writer over a handle it does not own: each LF goes out
 * as CR LF.  A failed write is remembered; nothing more is written after it,
 * and flush() reports it.  The bytes written are summed on the way.
 */
class text_writer {
public:
    explicit text_writer(os_handle h);
    /* Opens the handle the text goes to into out; an error (not 0) fails
       the writer. */
    using sink_opener = int (*)(void *context, os_handle &out);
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
    /* The error (an errno value) of the failure. */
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
       written anywhere.  False also on a read error of source (the writer
       has then failed, with its error). */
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

} // namespace cfgfile::detail

#endif
