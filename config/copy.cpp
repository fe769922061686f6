/*
 * copy_file: the only way the library changes a configuration file.  The
 * destination is locked before it is emptied and stays locked until its new
 * bytes are flushed and synced, so a reader that takes the shared lock never
 * sees an existing file short (a file being made may be seen empty for the
 * moment between its creation and the lock).  Every write, the flush and the close are checked, and a
 * read error is told apart from the end of the source; the caller learns
 * whether the destination was still untouched when a copy failed.
 */
#include "detail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cfgfile::detail {

namespace {
constexpr std::size_t copy_block = 1024;
/* Stream buffers, so that the system calls move large blocks although the
   copy itself goes 1024 bytes at a time. */
constexpr std::size_t stream_buffer = 64 * 1024;

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using heap_ptr = std::unique_ptr<char, free_deleter>;

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0) ::close(fd);
    }
};
} // namespace

copy_status copy_file_status(const char *destination, const char *source, std::int64_t &total)
{
    total = 0;
    if (!destination || !source) return copy_status::failed_untouched;

    /* Declared first so that they outlive the streams that use them. */
    heap_ptr buffers(static_cast<char *>(std::malloc(2 * stream_buffer)));
    heap_ptr block(static_cast<char *>(std::malloc(copy_block)));
    if (!buffers || !block) return copy_status::failed_untouched;

    fd_guard in_fd{::open(source, O_RDONLY | O_CLOEXEC)};
    if (in_fd.fd < 0) return copy_status::failed_untouched;
    /* A destination this call creates is removed again if the copy fails
       before writing it, so that "untouched" holds for a new file too. */
    fd_guard out_fd{::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    bool created = out_fd.fd >= 0;
    if (!created && errno == EEXIST) out_fd.fd = ::open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (out_fd.fd < 0) return copy_status::failed_untouched;
    auto untouched = [&] {
        if (created) ::unlink(destination);
        return copy_status::failed_untouched;
    };

    /* Emptying a file that is also the source would lose it. */
    struct stat in_st, out_st;
    if (::fstat(in_fd.fd, &in_st) != 0 || ::fstat(out_fd.fd, &out_st) != 0) return untouched();
    if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) return untouched();

    file_ptr in(::fdopen(in_fd.fd, "rb"));
    if (!in) return untouched();
    in_fd.fd = -1;
    std::setvbuf(in.get(), buffers.get(), _IOFBF, stream_buffer);
    /* A source that cannot be read at all leaves the destination alone. */
    std::size_t n = std::fread(block.get(), 1, copy_block, in.get());
    if (std::ferror(in.get())) return untouched();

    /* Opened without O_TRUNC: emptied only once the lock is held. */
    if (!lock_file(out_fd.fd, LOCK_EX)) return untouched();
    if (S_ISREG(out_st.st_mode) && ::ftruncate(out_fd.fd, 0) != 0) return copy_status::failed_damaged;
    file_ptr out(::fdopen(out_fd.fd, "wb"));
    if (!out) return copy_status::failed_damaged;
    out_fd.fd = -1;
    std::setvbuf(out.get(), buffers.get() + stream_buffer, _IOFBF, stream_buffer);

    /* The end is the source's end-of-file indication, not a short block: a
       source whose size is a multiple of the block ends with an empty one. */
    for (;;) {
        total += static_cast<std::int64_t>(n);
        if (n > 0 && std::fwrite(block.get(), 1, n, out.get()) != n) return copy_status::failed_damaged;
        if (std::feof(in.get())) break;
        n = std::fread(block.get(), 1, copy_block, in.get());
        if (std::ferror(in.get())) return copy_status::failed_damaged;
    }

    /* Buffered write errors surface only here; the sync makes the new text
       durable before the caller deletes its other copy. */
    if (std::fflush(out.get()) != 0) return copy_status::failed_damaged;
    if (::fsync(::fileno(out.get())) != 0 && errno != EINVAL) return copy_status::failed_damaged;
    if (std::fclose(out.release()) != 0) return copy_status::failed_damaged;
    /* A file made here is only found after a power failure once its
       directory is synced too. */
    if (created && !sync_directory_of(destination)) return copy_status::failed_damaged;
    return copy_status::ok;
}

} // namespace cfgfile::detail

extern "C" CFGFILE_EXPORT int64_t copy_file(const char *destination, const char *source)
{
    std::int64_t total = 0;
    if (cfgfile::detail::copy_file_status(destination, source, total) != cfgfile::detail::copy_status::ok) return -1;
    return total;
}
