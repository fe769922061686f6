// SPDX-License-Identifier: MIT
/*
 * The generated files and the reference operations.  Every file has CR LF
 * line ends.  Most end with the wanted section, so that a read or an update
 * passes over the whole file first; the php.ini-shaped files are one long
 * section that is the wanted one, as real files are read.  The reference
 * operations move the same bytes through the same system calls without
 * looking at the lines.
 */
#include "workload.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr std::size_t io_block = 64 * 1024;
constexpr const char *reference_temp = "reference.tmp";
/* Names the benchmark can leave in its directory beside the files. */
constexpr const char *scratch_names[] = {"temp.$$$", reference_temp};

std::int16_t enabled = 1;
std::int16_t verbose = 0;
std::int16_t retries = 12;
std::int32_t timeout = 300000;
char label[32] = "nightly build";

/* The five lines as the files hold them; they match the variables above. */
constexpr const char settings_text[] =
    "enabled=TRUE\r\n"
    "verbose=FALSE\r\n"
    "retries=12\r\n"
    "timeout=300000\r\n"
    "label=nightly build\r\n";
constexpr const char wanted_header[] = "[settings]\r\n";

/* Built before any signal can arrive and never changed afterwards, so the
   signal handler only reads them. */
std::string scratch_path;
std::vector<std::string> scratch_files;
volatile std::sig_atomic_t scratch_made = 0;

void remove_scratch_files()
{
    for (const std::string &name : scratch_files) ::unlink(name.c_str());
    ::rmdir(scratch_path.c_str());
}

extern "C" void on_signal(int sig)
{
    if (scratch_made) remove_scratch_files();
    ::_exit(128 + sig);
}

/* write(2) all of p, retrying short writes and EINTR. */
bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

/* Copies from one descriptor's position to its end onto another; false on
   an I/O error. */
bool copy_fd(int from, int to)
{
    static char block[io_block];
    for (;;) {
        ssize_t n = ::read(from, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(to, block, static_cast<std::size_t>(n))) return false;
    }
}

/* Appends generated text and writes it out in blocks.  The blocks are small
   so that generating leaves few pages resident in this process, whose pages
   the children of the memory measurements start with. */
class block_writer {
public:
    explicit block_writer(int fd) : fd_(fd) {}
    void put(const char *p, std::size_t n)
    {
        if (used_ + n > sizeof buf_) flush();
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
        total_ += n;
    }
    bool flush()
    {
        if (ok_ && used_ > 0 && !write_all(fd_, buf_, used_)) ok_ = false;
        used_ = 0;
        return ok_;
    }
    std::uint64_t total() const { return total_; }

private:
    int fd_;
    char buf_[4096];
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
    bool ok_ = true;
};

/* A fixed pseudo-random sequence, so that every run writes the same files. */
class sequence {
public:
    std::uint32_t next()
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t state_ = 14;
};

/* Words of php.ini's settings and of its explanations. */
constexpr const char *php_names[] = {
    "engine", "short_open_tag", "precision", "output_buffering", "zlib.output_compression",
    "implicit_flush", "serialize_precision", "disable_functions", "max_execution_time",
    "max_input_time", "memory_limit", "error_reporting", "display_errors", "log_errors",
    "html_errors", "variables_order", "request_order", "register_argc_argv", "post_max_size",
    "default_mimetype", "doc_root", "file_uploads", "upload_max_filesize", "allow_url_fopen",
    "default_socket_timeout", "extension", "date.timezone", "session.save_handler",
    "session.use_cookies", "session.name", "mysqli.max_links", "opcache.enable",
};
constexpr const char *php_words[] = {
    "the", "value", "of", "this", "directive", "is", "used", "to", "set", "when", "PHP", "a",
    "default", "Development", "Production", "recommended", "for", "and", "not", "be", "will",
    "in", "script", "error", "memory", "maximum", "http://php.net/", "Note:", "may", "off",
};

template <std::size_t N>
const char *any(sequence &seq, const char *const (&words)[N])
{
    return words[seq.below(N)];
}

/* One line of the php.ini shape: 55% ';' lines (entry lines to this format),
   25% "name = value", 10% comments, 10% empty. */
void put_php_line(block_writer &writer, sequence &seq)
{
    std::string line;
    std::uint32_t kind = seq.below(100);
    if (kind < 55) {
        line = ";";
        std::uint32_t words = seq.below(14);
        for (std::uint32_t i = 0; i < words; ++i) line += std::string(" ") + any(seq, php_words);
    } else if (kind < 80) {
        line = std::string(any(seq, php_names)) + " = " + any(seq, php_words);
        if (seq.below(2)) line += std::to_string(seq.below(100000));
    } else if (kind < 90) {
        line = "# " + std::string(any(seq, php_words)) + " " + any(seq, php_words);
    }
    line += "\r\n";
    writer.put(line.data(), line.size());
}

/* One line of the worst cases for the header search of "[settings]". */
void put_worst_line(block_writer &writer, shape_kind kind, unsigned serial)
{
    char line[1024];
    int n = 0;
    switch (kind) {
    case shape_kind::every_bracket:
        n = std::snprintf(line, sizeof line, "[s%07u] generated value\r\n", serial);
        break;
    case shape_kind::every_prefix:
        n = std::snprintf(line, sizeof line, "[sett%06u generated value\r\n", serial);
        break;
    case shape_kind::bracket_inside:
        n = std::snprintf(line, sizeof line, "key%u=generated [value] %06u\r\n", serial % 500, serial);
        break;
    default: {
        n = std::snprintf(line, sizeof line, "key%u=", serial % 500);
        std::memset(line + n, 'v', 998 - static_cast<std::size_t>(n));
        line[600] = '[';
        line[998] = '\r';
        line[999] = '\n';
        n = 1000;
        break;
    }
    }
    writer.put(line, static_cast<std::size_t>(n));
}

} // namespace

void set_retries(int value) { retries = static_cast<std::int16_t>(value); }

const config_entry settings_table[] = {
    {"enabled", CFG_BOOL, &enabled, 0},
    {"verbose", CFG_BOOL, &verbose, 0},
    {"retries", CFG_SHORT, &retries, 0},
    {"timeout", CFG_LONG, &timeout, 0},
    {"label", CFG_STRING, label, sizeof label},
    {nullptr, 0, nullptr, 0},
};

/* Entry lines are "keyN=generated value NNNNNN", about 31 bytes with CR LF;
   a section of 500 lines is about 15.4 KB.  The files with the wanted
   section in the middle are the sizes that settings files have, saved the
   way a program saves a changed setting; only their updates are timed. */
const std::vector<file_shape> shapes = {
    {"1 KB", "small.cfg", shape_kind::sections, 3, 10, 0, true},
    {"4 KB", "4k.cfg", shape_kind::sections, 5, 24, 0, true},
    {"64 KB", "64k.cfg", shape_kind::sections, 8, 260, 0, true},
    {"30 MB", "medium.cfg", shape_kind::sections, 2000, 500, 0, true},
    {"200 MB", "large.cfg", shape_kind::sections, 13000, 500, 0, true},
    {"php.ini 75 KB", "php-small.ini", shape_kind::php, 0, 0, 75000, true},
    {"php.ini 6.5 MB", "php.ini", shape_kind::php, 0, 0, 6500000, true},
    {"every line [", "brackets.cfg", shape_kind::every_bracket, 0, 0, 8000000, false},
    {"every line [sett", "prefix.cfg", shape_kind::every_prefix, 0, 0, 8000000, false},
    {"[ inside lines", "inside.cfg", shape_kind::bracket_inside, 0, 0, 8000000, false},
    {"1000-byte lines", "long.cfg", shape_kind::long_lines, 0, 0, 8000000, false},
    {"1 KB, middle", "1k-mid.cfg", shape_kind::sections_middle, 3, 10, 0, true, false},
    {"4 KB, middle", "4k-mid.cfg", shape_kind::sections_middle, 5, 24, 0, true, false},
    {"16 KB, middle", "16k-mid.cfg", shape_kind::sections_middle, 8, 64, 0, true, false},
    {"64 KB, middle", "64k-mid.cfg", shape_kind::sections_middle, 8, 260, 0, true, false},
    {"1 MB, middle", "1m-mid.cfg", shape_kind::sections_middle, 66, 500, 0, true, false},
};

const file_shape &small_shape() { return shapes.front(); }
const file_shape &large_shape() { return shapes[4]; }

bool enter_scratch_dir()
{
    const char *base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string tmpl = std::string(base) + "/cfgfile_bench.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        std::fprintf(stderr, "cfgfile_bench: cannot make a directory under %s: %s\n", base, std::strerror(errno));
        return false;
    }
    scratch_path = name.data();
    for (const char *file : scratch_names) scratch_files.push_back(scratch_path + "/" + file);
    for (const file_shape &shape : shapes) scratch_files.push_back(scratch_path + "/" + shape.file);
    scratch_made = 1;
    std::atexit(remove_scratch_dir);
    /* A signal the process was started ignoring (as nohup does) stays
       ignored. */
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        std::signal(sig, on_signal);
    }
    if (::chdir(scratch_path.c_str()) != 0) {
        std::fprintf(stderr, "cfgfile_bench: cannot enter %s: %s\n", scratch_path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void remove_scratch_dir()
{
    if (!scratch_made) return;
    remove_scratch_files();
    scratch_made = 0;
}

bool has_room(std::uint64_t bytes)
{
    struct statvfs fs;
    if (::statvfs(scratch_path.c_str(), &fs) != 0) {
        std::fprintf(stderr, "cfgfile_bench: statvfs %s: %s\n", scratch_path.c_str(), std::strerror(errno));
        return false;
    }
    std::uint64_t avail = std::uint64_t(fs.f_bavail) * fs.f_frsize;
    std::uint64_t margin = 256u << 20;
    if (avail < bytes + margin) {
        std::fprintf(stderr, "cfgfile_bench: %s has %llu MB free, the run needs %llu MB\n", scratch_path.c_str(),
                     static_cast<unsigned long long>(avail / 1000000),
                     static_cast<unsigned long long>((bytes + margin) / 1000000));
        return false;
    }
    return true;
}

bool generate(const file_shape &shape, bench_file &out)
{
    out.shape = &shape;
    out.label = shape.label;
    out.path = scratch_path + "/" + shape.file;
    out.section = shape.kind == shape_kind::php ? "[PHP]" : "[settings]";
    out.inih_section = shape.kind == shape_kind::php ? "PHP" : "settings";
    int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cfgfile_bench: cannot create %s: %s\n", out.path.c_str(), std::strerror(errno));
        return false;
    }
    block_writer writer(fd);
    char line[64];
    unsigned serial = 0;
    switch (shape.kind) {
    case shape_kind::sections:
    case shape_kind::sections_middle:
        for (std::size_t s = 0; s < shape.sections; ++s) {
            if (shape.kind == shape_kind::sections_middle && s == shape.sections / 2) {
                writer.put(wanted_header, sizeof wanted_header - 1);
                writer.put(settings_text, sizeof settings_text - 1);
            }
            int n = std::snprintf(line, sizeof line, "[section%05zu]\r\n", s);
            writer.put(line, static_cast<std::size_t>(n));
            for (std::size_t k = 0; k < shape.lines_per_section; ++k) {
                n = std::snprintf(line, sizeof line, "key%zu=generated value %06u\r\n", k, serial++ % 1000000);
                writer.put(line, static_cast<std::size_t>(n));
            }
        }
        if (shape.kind == shape_kind::sections) {
            writer.put(wanted_header, sizeof wanted_header - 1);
            writer.put(settings_text, sizeof settings_text - 1);
        }
        break;
    case shape_kind::php: {
        /* The five lines come early, so that an update's first change is
           near the start, as it is in a real php.ini. */
        sequence seq;
        writer.put("[PHP]\r\n", 7);
        for (int i = 0; i < 40; ++i) put_php_line(writer, seq);
        writer.put(settings_text, sizeof settings_text - 1);
        while (writer.total() < shape.bytes) put_php_line(writer, seq);
        break;
    }
    default:
        while (writer.total() < shape.bytes) put_worst_line(writer, shape.kind, serial++);
        writer.put(wanted_header, sizeof wanted_header - 1);
        writer.put(settings_text, sizeof settings_text - 1);
        break;
    }
    bool ok = writer.flush();
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        std::fprintf(stderr, "cfgfile_bench: cannot write %s: %s\n", out.path.c_str(), std::strerror(err));
        return false;
    }
    out.size = writer.total();
    return true;
}

bool check_file(const bench_file &file)
{
    const char *path = file.path.c_str();
    enabled = verbose = retries = -7;
    timeout = -7;
    std::strcpy(label, "unset");
    const char *section = file.section.c_str();
    int read = input_config(path, settings_table, section);
    bool values = enabled == 1 && verbose == 0 && retries == 12 && timeout == 300000 &&
                  std::strcmp(label, "nightly build") == 0;
    int written = update_config(path, settings_table, section);
    struct stat st;
    bool same_size = ::stat(path, &st) == 0 && std::uint64_t(st.st_size) == file.size;
    if (read != settings_rows || !values || written != settings_rows || !same_size) {
        std::fprintf(stderr, "cfgfile_bench: %s: input_config gave %d%s, update_config gave %d%s\n", path, read,
                     values ? "" : " with wrong values", written, same_size ? "" : " and changed the size");
        return false;
    }
    return true;
}

std::int64_t reference_read(const char *path)
{
    static char block[io_block];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::int64_t lines = 0;
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        const char *p = block, *end = block + n;
        while (const void *hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char *>(hit) + 1;
        }
    }
    ::close(fd);
    return lines;
}

std::int64_t bare_read(const char *path)
{
    static char block[io_block];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        total += n;
    }
    ::close(fd);
    return total;
}

bool reference_update(const char *path)
{
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int temp = ::open(reference_temp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (temp < 0) {
        ::close(in);
        return false;
    }
    bool ok = copy_fd(in, temp) && ::fsync(temp) == 0;
    ::close(in);
    if (ok && ::lseek(temp, 0, SEEK_SET) == 0) {
        int out = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        ok = out >= 0 && copy_fd(temp, out) && ::fsync(out) == 0;
        if (out >= 0 && ::close(out) != 0) ok = false;
    } else {
        ok = false;
    }
    ::close(temp);
    ::unlink(reference_temp);
    return ok;
}

bool careful_save(const char *path)
{
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int temp = ::open(reference_temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (temp < 0) {
        ::close(in);
        return false;
    }
    bool ok = copy_fd(in, temp) && ::fsync(temp) == 0;
    ::close(in);
    if (::close(temp) != 0) ok = false;
    /* The benchmark's files are all in its working directory. */
    ok = ok && ::rename(reference_temp, path) == 0;
    if (!ok) {
        ::unlink(reference_temp);
        return false;
    }
    int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

} // namespace bench
