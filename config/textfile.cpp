/*
 * The text-mode layer.  Configuration files are stored with CR LF line ends
 * and may carry a byte 26 (Ctrl-Z) that ends their data; the library sees
 * lines ending in a single LF.  Files are read in large blocks and lines are
 * found with memchr, so no system call is made per character.
 */
#include "detail.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cfgfile::detail {

namespace {
/* A piece is decided once max_piece characters and one more byte (the LF
   that may follow a CR at the limit) are in view. */
constexpr std::size_t lookahead = max_piece + 1;
} // namespace

text_reader::text_reader(std::size_t chunk) : chunk_(chunk ? chunk : 1) {}

text_reader::~text_reader()
{
    close();
    std::free(buf_);
}

bool text_reader::attach(os_handle h, bool owned)
{
    close();
    if (!buf_) buf_ = static_cast<char *>(std::malloc(chunk_ + lookahead));
    if (!buf_) {
        if (owned) os_close(h);
        errno = ENOMEM;
        return false;
    }
    h_ = h;
    owned_ = owned;
    pos_ = end_ = 0;
    data_ended_ = eof_ = mark_read_ = mark_ = false;
    return true;
}

bool text_reader::attach(const char *p, std::size_t n)
{
    close();
    if (!buf_) buf_ = static_cast<char *>(std::malloc(chunk_ + lookahead));
    if (!buf_) {
        errno = ENOMEM;
        return false;
    }
    mem_ = p;
    mem_left_ = n;
    pos_ = end_ = 0;
    data_ended_ = eof_ = mark_read_ = mark_ = false;
    return true;
}

bool text_reader::open(const char *path, int &err, bool lock)
{
    os_handle h = os_open(path, open_read);
    if (h == os_handle::none) {
        err = errno;
        return false;
    }
    /* A directory opens for reading here but is no configuration file. */
    file_info info;
    if (!os_info(h, info)) {
        err = errno;
        os_close(h);
        return false;
    }
    if (info.kind == file_kind::directory) {
        err = EISDIR;
        os_close(h);
        return false;
    }
    /* A copy onto this file holds an exclusive lock while the file is short;
       waiting for it means a complete text is read. */
    if (lock && !os_lock(h, false)) {
        err = errno;
        os_close(h);
        return false;
    }
    if (!attach(h)) {
        err = errno;
        return false;
    }
    return true;
}

void text_reader::close()
{
    if (h_ != os_handle::none && owned_) os_close(h_);
    h_ = os_handle::none;
    mem_ = nullptr;
    mem_left_ = 0;
}

bool text_reader::fill(std::size_t want)
{
    if (pos_ > 0) {
        std::memmove(buf_, buf_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ < want && !data_ended_) {
        /* end_ < lookahead here, so a whole chunk always fits. */
        std::ptrdiff_t n;
        if (mem_) {
            n = static_cast<std::ptrdiff_t>(mem_left_ < chunk_ ? mem_left_ : chunk_);
            std::memcpy(buf_ + end_, mem_, static_cast<std::size_t>(n));
            mem_ += n;
            mem_left_ -= static_cast<std::size_t>(n);
        } else {
            n = os_read(h_, buf_ + end_, chunk_);
        }
        if (n < 0) return false;
        if (n == 0) {
            data_ended_ = true;
            break;
        }
        /* Byte 26 ends the data: nothing from it on is ever delivered. */
        if (const void *z = std::memchr(buf_ + end_, ctrl_z, static_cast<std::size_t>(n))) {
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
    if ((h_ == os_handle::none && !mem_) || !fill(byte_order_mark.size())) return false;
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
    if (h_ == os_handle::none && !mem_) return read_result::error;
    if (!mark_read_ && !read_mark()) return read_result::error;
    if (end_ - pos_ < lookahead && !data_ended_ && !fill(lookahead)) return read_result::error;

    char *p = buf_ + pos_;
    std::size_t avail = end_ - pos_;
    if (avail == 0) {
        eof_ = true;
        return read_result::end;
    }
    std::size_t scan = avail < lookahead ? avail : lookahead;
    if (const void *hit = std::memchr(p, '\n', scan)) {
        std::size_t k = static_cast<std::size_t>(static_cast<const char *>(hit) - p);
        if (k > 0 && p[k - 1] == '\r') {
            /* CR LF: the CR is dropped by turning it into the LF, which
               keeps the line contiguous; k <= max_piece holds here. */
            p[k - 1] = '\n';
            line = std::string_view(p, k);
            pos_ += k + 1;
            return read_result::line;
        }
        if (k < max_piece) {
            line = std::string_view(p, k + 1);
            pos_ += k + 1;
            return read_result::line;
        }
        /* The LF would be the 255th character: it starts the next piece. */
        line = std::string_view(p, max_piece);
        pos_ += max_piece;
        return read_result::line;
    }
    if (avail >= max_piece) {
        /* No LF among the next 255 bytes, so none of the first 254 is a CR
           that the translation drops. */
        line = std::string_view(p, max_piece);
        pos_ += max_piece;
        return read_result::line;
    }
    /* The data ends inside this line: it has no line end, and a CR last in
       the data stays a character. */
    line = std::string_view(p, avail);
    pos_ = end_;
    eof_ = true;
    return read_result::line;
}

text_writer::text_writer(os_handle h)
    : h_(h), buf_(static_cast<char *>(std::malloc(block_size)))
{
    if (!buf_) {
        failed_ = true;
        error_ = ENOMEM;
    }
}

text_writer::~text_writer() { std::free(buf_); }

bool text_writer::write_out(const char *p, std::size_t n)
{
    if (!os_write_all(h_, p, n)) {
        error_ = errno;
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
    put_raw(byte_order_mark.data(), byte_order_mark.size());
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
        put_raw("\r\n", 2);
        p += k + 1;
        n -= k + 1;
    }
}

void text_writer::put_line(std::string_view line)
{
    if (at_start_) start(line);
    const char *p = line.data();
    std::size_t n = line.size();
    if (n == 0 || p[n - 1] != '\n') {
        put_raw(p, n);
        return;
    }
    /* The common case: the line and its CR LF go into the buffer at once. */
    if (!failed_ && used_ + n + 1 <= block_size) {
        std::memcpy(buf_ + used_, p, n - 1);
        buf_[used_ + n - 1] = '\r';
        buf_[used_ + n] = '\n';
        used_ += n + 1;
        return;
    }
    put_raw(p, n - 1);
    put_raw("\r\n", 2);
}

bool text_writer::flush()
{
    if (!failed_ && used_ > 0) {
        if (!write_out(buf_, used_)) failed_ = true;
        used_ = 0;
    }
    return !failed_;
}

} // namespace cfgfile::detail
