// SPDX-License-Identifier: MIT
/*
 * The text-mode layer.  Configuration files are stored with CR LF line ends
 * and may carry a byte 26 (Ctrl-Z) that ends their data; the library sees
 * lines ending in a single LF.  Files are read in large blocks and lines are
 * found with memchr, so no system call is made per character.
 *
 * A line longer than max_piece characters is delivered in pieces.  Where a
 * piece ends is decided in one place, piece_end_at, and where one starts
 * inside a long line in piece_start; every path that delivers or passes over
 * pieces (read_line, the piece walker, the header search of skip_to,
 * skip_pieces) asks them.  The fast paths only find the LF or the byte they
 * look for sooner.
 */
#include "textfile.h"
#include "copy.h"
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cfgfile::detail {

namespace {
/* A piece is decided once max_piece characters and one more byte (the LF
   that may follow a CR at the limit) are in view. */
constexpr std::size_t lookahead = max_piece + 1;

/* No LF is known among the bytes a piece can hold. */
constexpr std::size_t no_lf = SIZE_MAX;

/*
 * The piece rule: where the piece that starts at p ends (the offset after
 * its last byte, where the next piece starts).  A piece holds at most
 * max_piece characters, a CR LF being one character, an LF.  It ends after
 * its first LF when that LF is one of them; an LF that would be character
 * max_piece + 1 starts the next piece.  A piece without an LF ends after
 * max_piece characters, or where the data ends.
 *
 * lf is the first LF at or after p, or any offset beyond p + max_piece
 * (no_lf) when there is none up to there.  The bytes [p, end) are in view:
 * at least lookahead of them, unless the data ends at end or lf is within
 * p + max_piece.
 */
inline std::size_t piece_end_at(const char *buf, std::size_t p, std::size_t end, std::size_t lf)
{
    if (lf != no_lf && lf - p <= max_piece) {
        /* At the limit, only a CR in front makes the LF the piece's last
           character. */
        if (lf - p < max_piece || buf[lf - 1] == '\r') return lf + 1;
        return p + max_piece;
    }
    return end - p >= max_piece ? p + max_piece : end;
}

/* Where the piece that starts at p ends, by piece_end_at, its LF searched
   for among the lookahead bytes from p; bytes in view as piece_end_at
   needs them. */
inline std::size_t piece_end(const char *buf, std::size_t p, std::size_t end)
{
    std::size_t avail = end - p;
    const void *hit = std::memchr(buf + p, '\n', avail < lookahead ? avail : lookahead);
    return piece_end_at(buf, p, end, hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - buf) : no_lf);
}

/* The start of the piece that holds byte q, where start is a piece start
   and no LF lies in [start, q).  Up to q the line's bytes are its
   characters, so the piece rule starts a piece every max_piece bytes from
   start; an LF at one of those starts still belongs to the piece before it
   when the rule says so (a CR LF whose CR ends a full piece). */
inline std::size_t piece_start(const char *buf, std::size_t end, std::size_t start, std::size_t q)
{
    std::size_t s = start + (q - start) / max_piece * max_piece;
    if (s == q && s > start && buf[q] == '\n' && piece_end_at(buf, s - max_piece, end, q) > q) s -= max_piece;
    return s;
}

/* How many characters read_line delivers for the piece [p, e): its bytes,
   a CR LF that ends it read as its LF. */
inline std::size_t piece_size(const char *buf, std::size_t p, std::size_t e)
{
    return e - p >= 2 && buf[e - 1] == '\n' && buf[e - 2] == '\r' ? e - p - 1 : e - p;
}

/* Character i of the piece [p, e) of size characters, as read_line
   delivers it: the last one is read at e - 1, where a CR LF's LF lies. */
inline char piece_char(const char *buf, std::size_t p, std::size_t e, std::size_t size, std::size_t i)
{
    return i + 1 == size ? buf[e - 1] : buf[p + i];
}

/* piece_char 0 of the piece that starts at p, known before its end is: a
   CR LF there is a piece of its own, read as its LF.  Bytes in view as
   piece_end_at needs them. */
inline char first_char(const char *buf, std::size_t p, std::size_t end)
{
    return buf[p] == '\r' && p + 1 < end && buf[p + 1] == '\n' ? '\n' : buf[p];
}

/* The byte after the last LF in buf[p, q), or p where there is none.  The
   byte after an LF starts a piece, so with p a piece start this is one at
   or before q in q's line. */
std::size_t after_last_lf(const char *buf, std::size_t p, std::size_t q)
{
#if defined(__GLIBC__)
    /* glibc's memrchr, which other C libraries (Windows, macOS) lack. */
    if (const void *lf = ::memrchr(buf + p, '\n', q - p))
        return static_cast<std::size_t>(static_cast<const char *>(lf) - buf) + 1;
#else
    for (std::size_t i = q; i > p; --i) {
        if (buf[i - 1] == '\n') return i;
    }
#endif
    return p;
}
} // namespace

text_reader::text_reader(std::size_t chunk) : chunk_(chunk ? chunk : 1) {}

void text_reader::expect(std::uint64_t bytes)
{
    if (buf_) return;
    const std::uint64_t least = 4096;
    if (bytes < chunk_) chunk_ = static_cast<std::size_t>(bytes < least ? least : bytes);
    unread_ = bytes;
}

text_reader::~text_reader()
{
    close();
    std::free(buf_);
}

bool text_reader::start()
{
    close();
    if (!buf_) buf_ = static_cast<char *>(std::malloc(chunk_ + lookahead));
    if (!buf_) {
        error_ = ENOMEM;
        return false;
    }
    pos_ = end_ = 0;
    error_ = 0;
    data_ended_ = eof_ = mark_read_ = mark_ = false;
    return true;
}

bool text_reader::attach(os_handle h, bool owned)
{
    if (!start()) {
        if (owned) os_close(h);
        return false;
    }
    h_ = h;
    owned_ = owned;
    return true;
}

bool text_reader::attach(const char *p, std::size_t n)
{
    if (!start()) return false;
    mem_ = p;
    mem_left_ = n;
    return true;
}

bool text_reader::attach(const text_source &source)
{
    if (!start()) return false;
    source_ = &source;
    source_at_ = 0;
    return true;
}

void text_reader::close()
{
    if (h_ != os_handle::none && owned_) os_close(h_);
    h_ = os_handle::none;
    mem_ = nullptr;
    mem_left_ = 0;
    source_ = nullptr;
}

bool text_reader::fill(std::size_t want)
{
    if (pos_ > 0) {
        std::memmove(buf_, buf_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ < want && !data_ended_) {
        if (unread_ == 0) {
            data_ended_ = true;
            break;
        }
        /* end_ < lookahead here, so a whole chunk always fits. */
        std::size_t n = 0;
        if (mem_) {
            n = mem_left_ < chunk_ ? mem_left_ : chunk_;
            std::memcpy(buf_ + end_, mem_, n);
            mem_ += n;
            mem_left_ -= n;
        } else if (source_) {
            error_ = source_->read(source_at_, buf_ + end_, chunk_, n);
            if (error_) return false;
            source_at_ += n;
        } else {
            /* Never past the length expected: what a writer that ignores
               the lock appends meanwhile is no part of the text locked. */
            error_ = os_read(h_, buf_ + end_, unread_ < chunk_ ? static_cast<std::size_t>(unread_) : chunk_, n);
            if (error_) return false;
        }
        if (n == 0) {
            data_ended_ = true;
            break;
        }
        if (unread_ != UINT64_MAX) unread_ -= std::uint64_t(n) < unread_ ? std::uint64_t(n) : unread_;
        /* Byte 26 ends the data: nothing from it on is ever delivered. */
        if (const void *z = std::memchr(buf_ + end_, ctrl_z, n)) {
            end_ = static_cast<std::size_t>(static_cast<const char *>(z) - buf_);
            data_ended_ = true;
            break;
        }
        end_ += static_cast<std::size_t>(n);
    }
    return true;
}

bool text_reader::read_mark()
{
    if (mark_read_) return true;
    if ((h_ == os_handle::none && !mem_ && !source_) || !fill(byte_order_mark.size())) return false;
    mark_read_ = true;
    /* Only the whole mark at the very start counts; half a mark, or one
       further on, is text. */
    if (end_ >= byte_order_mark.size() && std::memcmp(buf_, byte_order_mark.data(), byte_order_mark.size()) == 0) {
        pos_ = byte_order_mark.size();
        mark_ = true;
    }
    return true;
}

read_result text_reader::read_line(std::string_view &line)
{
    if (h_ == os_handle::none && !mem_ && !source_) return read_result::error;
    if (!mark_read_ && !read_mark()) return read_result::error;
    if (end_ - pos_ < lookahead && !data_ended_ && !fill(lookahead)) return read_result::error;

    if (pos_ == end_) {
        eof_ = true;
        return read_result::end;
    }
    std::size_t stop = piece_end(buf_, pos_, end_);
    char *p = buf_ + pos_;
    std::size_t n = piece_size(buf_, pos_, stop);
    crlf_ = n < stop - pos_;
    if (crlf_) {
        /* CR LF: the CR is dropped by turning it into the LF, which keeps
           the line contiguous. */
        p[n - 1] = '\n';
    } else if (n < max_piece && p[n - 1] != '\n') {
        /* The data ends inside this line: it has no line end, and a CR last
           in the data stays a character. */
        eof_ = true;
    }
    line = std::string_view(p, n);
    pos_ = stop;
    return read_result::line;
}

namespace {

/* Walks from piece start to piece start through a block, finding its LFs
   64 bytes at a time with vector compares where the machine has them, so
   that short lines cost no call each.  The same results as piece_end. */
class piece_walker {
public:
    piece_walker(const char *buf, std::size_t end) : buf_(buf), end_(end) {}

    /* Where the piece that starts at p ends; bytes in view as for
       piece_end, and p never less than at the previous call. */
    std::size_t next(std::size_t p)
    {
#if defined(__SSE2__)
        if (p - base_ >= 64 || !valid_) {
            if (!load(p)) return piece_end(buf_, p, end_);
        }
        std::uint64_t m = mask_ & (~std::uint64_t(0) << (p - base_));
        while (m == 0) {
            /* No LF among the lookahead bytes from p. */
            if (base_ + 64 - p > lookahead) return piece_end_at(buf_, p, end_, no_lf);
            if (!load(base_ + 64)) return piece_end(buf_, p, end_);
            m = mask_;
        }
        return piece_end_at(buf_, p, end_, base_ + static_cast<std::size_t>(__builtin_ctzll(m)));
#else
        return piece_end(buf_, p, end_);
#endif
    }

private:
#if defined(__SSE2__)
    /* The LF bits of the 64 bytes from base; false when they are not all
       in view. */
    bool load(std::size_t base)
    {
        valid_ = false;
        if (end_ < 64 || base > end_ - 64) return false;
        const __m128i lf = _mm_set1_epi8('\n');
        std::uint64_t m = 0;
        for (int i = 0; i < 4; ++i) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf_ + base + 16 * i));
            m |= std::uint64_t(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * i);
        }
        base_ = base;
        mask_ = m;
        valid_ = true;
        return true;
    }
    std::size_t base_ = 0;
    std::uint64_t mask_ = 0;
    bool valid_ = false;
#endif
    const char *buf_;
    std::size_t end_;
};

/* The piece [p, e) begins with prefix, compared as the section rule
   compares a line: its characters as read_line delivers them. */
inline bool begins_with(const char *buf, std::size_t p, std::size_t e, std::string_view prefix)
{
    std::size_t n = prefix.size(), size = piece_size(buf, p, e);
    if (n > size) return false;
    /* Most pieces that share a first byte with prefix differ at its last. */
    if (fold(piece_char(buf, p, e, size, n - 1)) != fold(prefix[n - 1])) return false;
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (fold(buf[p + i]) != fold(prefix[i])) return false;
    return true;
}

/* Searches within a block for either of two bytes, each searched once. */
class byte_search {
public:
    byte_search(const char *end, char a, char b) : end_(end), a_(a), b_(b) {}
    /* The first a or b at or after from, or null. */
    const char *next(const char *from)
    {
        if (!searched_a_ || (next_a_ && next_a_ < from)) {
            next_a_ = static_cast<const char *>(std::memchr(from, a_, static_cast<std::size_t>(end_ - from)));
            searched_a_ = true;
        }
        if (a_ == b_) return next_a_;
        if (!searched_b_ || (next_b_ && next_b_ < from)) {
            next_b_ = static_cast<const char *>(std::memchr(from, b_, static_cast<std::size_t>(end_ - from)));
            searched_b_ = true;
        }
        if (!next_a_) return next_b_;
        if (!next_b_) return next_a_;
        return next_a_ < next_b_ ? next_a_ : next_b_;
    }

private:
    const char *end_;
    char a_, b_;
    const char *next_a_ = nullptr, *next_b_ = nullptr;
    bool searched_a_ = false, searched_b_ = false;
};

} // namespace

std::size_t text_reader::next_piece(std::size_t start, std::size_t q) const
{
    std::size_t s = piece_start(buf_, end_, start, q);
    /* [s, q) holds no LF: the piece's LF, if any, is searched from q on. */
    std::size_t limit = end_ - s > lookahead ? s + lookahead : end_;
    const void *hit = std::memchr(buf_ + q, '\n', limit - q);
    if (!hit && end_ - s < lookahead && !data_ended_) return 0;
    return piece_end_at(buf_, s, end_, hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - buf_) : no_lf);
}

bool text_reader::passed(std::size_t stop, bool done, text_writer *copy)
{
    if (copy && stop > pos_) copy->put_file_text(std::string_view(buf_ + pos_, stop - pos_));
    pos_ = stop;
    return done || (data_ended_ && pos_ == end_);
}

bool text_reader::skip_to(std::string_view prefix, text_writer *copy)
{
    if ((h_ == os_handle::none && !mem_ && !source_) || prefix.empty()) return true;   /* read_line reports a closed file */
    if (!mark_read_ && !read_mark()) return false;
    char a = prefix[0], b = a;
    if (a >= 'a' && a <= 'z') b = char(a - 'a' + 'A');
    else if (a >= 'A' && a <= 'Z') b = char(a - 'A' + 'a');
    else if (a == '\n') b = '\r';   /* a CR LF piece begins with its CR */

    /* Bytes found inside lines: when they come close together, the next
       `walk` pieces are walked one by one instead of searched for. */
    std::size_t walk = 0;
    int strikes = 0;
    for (;;) {
        if (end_ - pos_ < lookahead && !data_ended_ && !fill(lookahead)) return false;
        const char *const buf = buf_;
        const std::size_t end = end_;
        byte_search search(buf + end, a, b);
        piece_walker walker(buf, end);
        std::size_t p = pos_;   /* a piece start */
        std::size_t last_miss = 0;
        bool found = false;
        for (;;) {
            /* A piece is decided with lookahead bytes in view. */
            if (end - p < lookahead && !data_ended_) break;
            if (p == end) break;
            if (buf[p] == a || buf[p] == b) {
                std::size_t e = walker.next(p);
                if (begins_with(buf, p, e, prefix)) {
                    found = true;
                    break;
                }
                p = e;
                continue;
            }
            if (walk > 0) {
                --walk;
                p = walker.next(p);
                continue;
            }
            const char *hit = search.next(buf + p + 1);
            if (!hit) {
                /* No piece in view begins with a or b: pass over all of
                   them but the last, whose end is not in view yet. */
                if (data_ended_) {
                    p = end;
                } else {
                    std::size_t start = after_last_lf(buf, p, end);
                    p = start == end ? end : piece_start(buf, end, start, end - 1);
                }
                break;
            }
            std::size_t q = static_cast<std::size_t>(hit - buf);
            std::size_t start = after_last_lf(buf, p, q);
            if (piece_start(buf, end, start, q) == q) {
                p = q;
                continue;
            }
            if (last_miss > 0 && q - last_miss < 4 * lookahead) {
                if (++strikes == 4) {
                    walk = 1024;
                    strikes = 0;
                }
            } else {
                strikes = 0;
            }
            last_miss = q;
            std::size_t next = next_piece(start, q);
            if (next == 0) {
                /* Decided once the next block is in view. */
                p = piece_start(buf, end, start, q);
                break;
            }
            p = next;
        }
        if (passed(p, found, copy)) return true;
    }
}

bool text_reader::skip_pieces(const bool (&stops)[256], int &pieces, text_writer *copy)
{
    if (h_ == os_handle::none && !mem_ && !source_) return true;
    if (!mark_read_ && !read_mark()) return false;
    for (;;) {
        if (end_ - pos_ < lookahead && !data_ended_ && !fill(lookahead)) return false;
        const char *const buf = buf_;
        const std::size_t end = end_;
        std::size_t p = pos_;
        piece_walker walker(buf, end);
        bool found = false;
        while (end - p >= lookahead || data_ended_) {
            if (p == end) {
                found = true;
                break;
            }
            if (stops[static_cast<unsigned char>(first_char(buf, p, end))]) {
                found = true;
                break;
            }
            p = walker.next(p);
            bump(pieces);
        }
        if (passed(p, found, copy)) return true;
    }
}

bool text_reader::copy_rest(text_writer &out)
{
    if (h_ == os_handle::none && !mem_ && !source_) return false;
    if (!mark_read_ && !read_mark()) return false;
    for (;;) {
        if (end_ - pos_ < lookahead && !data_ended_ && !fill(lookahead)) return false;
        /* A CR last in view waits for the next block, which may begin with
           its LF. */
        std::size_t stop = end_;
        if (!data_ended_ && stop > pos_ && buf_[stop - 1] == '\r') --stop;
        if (stop > pos_) out.put_file_text(std::string_view(buf_ + pos_, stop - pos_));
        pos_ = stop;
        if (data_ended_) {
            eof_ = true;
            return true;
        }
    }
}

text_writer::text_writer(os_handle h)
    : h_(h), buf_(static_cast<char *>(std::malloc(block_size)))
{
    if (!buf_) {
        failed_ = true;
        error_ = ENOMEM;
    }
}

text_writer::text_writer(sink_opener open, void *context) : text_writer(os_handle::none)
{
    open_ = open;
    context_ = context;
}

text_writer::~text_writer() { std::free(buf_); }

bool text_writer::have_handle()
{
    if (h_ != os_handle::none) return true;
    if (!open_) {
        error_ = EBADF;
        return false;
    }
    if (int e = open_(context_, h_)) {
        error_ = e;
        return false;
    }
    for (std::uint64_t at = 0; source_ && at < compared_;) {
        std::size_t want = static_cast<std::size_t>(compared_ - at < copy_buffer_size ? compared_ - at : copy_buffer_size);
        std::size_t got = 0;
        int e = source_->read(at, scratch_, want, got);
        if (e == 0 && got == 0) e = EIO;
        if (e == 0) e = os_write_all(h_, scratch_, got);
        if (e) {
            error_ = e;
            return false;
        }
        at += got;
    }
    source_ = nullptr;
    return true;
}

void text_writer::compare_with(const text_source &source, char *scratch)
{
    if (h_ != os_handle::none || compared_ > 0) return;
    source_ = &source;
    scratch_ = scratch;
}

bool text_writer::equal_at(std::uint64_t at, const char *p, std::size_t n)
{
    if (at + n > source_->length) return false;
    while (n > 0) {
        std::size_t want = n < copy_buffer_size ? n : copy_buffer_size;
        std::size_t got = 0;
        if (int e = source_->read(at, scratch_, want, got)) {
            error_ = e;
            failed_ = true;
            return false;
        }
        if (got == 0 || std::memcmp(scratch_, p, got) != 0) return false;
        at += got;
        p += got;
        n -= got;
    }
    return true;
}

bool text_writer::matches_source()
{
    if (failed_ || h_ != os_handle::none || !source_) return false;
    if (compared_ + used_ != source_->length) return false;
    return equal_at(compared_, buf_, used_);
}

bool text_writer::write_out(const char *p, std::size_t n)
{
    if (source_ && h_ == os_handle::none) {
        if (equal_at(compared_, p, n)) {
            compared_ += n;
            sum_.add(p, n);
            return true;
        }
        if (failed_) return false;
    }
    if (!have_handle()) return false;
    if (int e = os_write_all(h_, p, n)) {
        error_ = e;
        return false;
    }
    sum_.add(p, n);
    return true;
}

void text_writer::put_raw(const char *p, std::size_t n)
{
    if (failed_) return;
    if (used_ + n > block_size) {
        if (!write_out(buf_, used_)) {
            failed_ = true;
            return;
        }
        used_ = 0;
    }
    if (n > 0) line_open_ = p[n - 1] != '\n';
    if (n >= block_size) {
        if (!write_out(p, n)) failed_ = true;
        return;
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
}

/* Text that begins the data with the mark's bytes would lose them to the
   reader, which takes them for a mark: a mark in front keeps them in the
   text.  The first text put is always a whole header, name or line, so those
   bytes never straddle two calls. */
void text_writer::start(std::string_view text)
{
    if (text.empty()) return;
    at_start_ = false;
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) put_mark();
}

void text_writer::put_mark()
{
    at_start_ = false;
    /* No line has begun: the mark stands in front of the text. */
    bool open = line_open_;
    put_raw(byte_order_mark.data(), byte_order_mark.size());
    line_open_ = open;
}

void text_writer::put(std::string_view text)
{
    if (at_start_) start(text);
    const char *p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        const void *hit = std::memchr(p, '\n', n);
        if (!hit) {
            put_raw(p, n);
            return;
        }
        std::size_t k = static_cast<std::size_t>(static_cast<const char *>(hit) - p);
        put_raw(p, k);
        if (keep_ && lf_alone_) put_raw("\n", 1);
        else put_raw("\r\n", 2);
        p += k + 1;
        n -= k + 1;
    }
}

void text_writer::put_line(std::string_view line, bool crlf)
{
    if (at_start_) start(line);
    const char *p = line.data();
    std::size_t n = line.size();
    if (n == 0 || p[n - 1] != '\n' || (keep_ && !crlf)) {
        put_raw(p, n);
        return;
    }
    /* The common case: the line and its CR LF go into the buffer at once. */
    if (!failed_ && used_ + n + 1 <= block_size) {
        std::memcpy(buf_ + used_, p, n - 1);
        buf_[used_ + n - 1] = '\r';
        buf_[used_ + n] = '\n';
        used_ += n + 1;
        line_open_ = false;
        return;
    }
    put_raw(p, n - 1);
    put_raw("\r\n", 2);
}

void text_writer::put_file_text(std::string_view raw)
{
    /* raw holds at least the whole first piece it begins, so a mark's
       bytes there are all in view. */
    if (at_start_) start(raw);
    if (keep_) {
        put_raw(raw.data(), raw.size());
        return;
    }
    const char *p = raw.data(), *end = p + raw.size(), *run = p;
    auto lone_lf = [&](const char *lf) {
        put_raw(run, static_cast<std::size_t>(lf - run));
        put_raw("\r\n", 2);
        run = lf + 1;
    };
    if (p == end) return;
    /* The first byte starts a piece, so an LF there follows no CR. */
    if (*p == '\n') lone_lf(p);
    const char *q = p + 1;
#if defined(__SSE2__)
    /* 16 bytes at a time: the LFs whose byte in front is no CR. */
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; end - q >= 16; q += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q - 1));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, lf))) &
                     ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(before, cr)));
        for (; m != 0; m &= m - 1) lone_lf(q + __builtin_ctz(m));
    }
#endif
    for (; q < end; ++q)
        if (*q == '\n' && q[-1] != '\r') lone_lf(q);
    put_raw(run, static_cast<std::size_t>(end - run));
}

bool text_writer::flush()
{
    if (!failed_ && !have_handle()) failed_ = true;
    if (!failed_ && used_ > 0) {
        if (!write_out(buf_, used_)) failed_ = true;
        used_ = 0;
    }
    return !failed_;
}

} // namespace cfgfile::detail
