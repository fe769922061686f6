/* SPDX-License-Identifier: MIT */
/*
 * What both fuzz targets make of their input: an option table, a section
 * text and the bytes of a configuration file, and a private working
 * directory to run the library in ("temp.$$$" lies in the current
 * directory).  Every variable, name and section text lives in a heap block of
 * exactly its size, so that AddressSanitizer reports any access past it.
 *
 * Input layout; a field that the input does not reach reads as zero bytes:
 *
 *   byte      flags: 1 section is NULL, 2 no file is written, 4 table is NULL
 *   byte      number of rows, modulo 17
 *   byte      section length, then that many bytes (present even when NULL)
 *   per row:
 *     byte    type code: 0..127 modulo 14 (0, 12, 13 invalid), 128..255 the
 *             negative codes -128..-1
 *     byte    CFG_STRING size: 0 the standard 253, else 1 to 300
 *     byte    name length, then that many bytes; 255: a NULL name
 *     byte    length of the variable's initial bytes, then that many bytes
 *             (cut to the variable's size; the rest is zero)
 *   rest      the file's bytes
 */
#ifndef CFGFILE_FUZZ_CASE_H
#define CFGFILE_FUZZ_CASE_H

#include "cfgfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

constexpr const char *config_name = "fuzz.cfg";
constexpr const char *temp_name = "temp.$$$";

/* Takes the input front to back; past its end every byte is 0. */
class input {
public:
    input(const std::uint8_t *data, std::size_t size) : p_(data), n_(size) {}
    std::uint8_t byte()
    {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    /* Up to want bytes. */
    std::string bytes(std::size_t want)
    {
        std::size_t k = want < n_ ? want : n_;
        std::string s(reinterpret_cast<const char *>(p_), k);
        p_ += k;
        n_ -= k;
        return s;
    }
    std::string rest() { return bytes(n_); }

private:
    const std::uint8_t *p_;
    std::size_t n_;
};

/* Bytes of a variable of each valid code; CFG_STRING is sized per row. */
inline std::size_t width_of(int type)
{
    switch (type) {
    case CFG_CHAR: return 1;
    case CFG_BOOL: case CFG_SHORT: case CFG_OCT_SHORT: case CFG_HEX_SHORT: return 2;
    case CFG_LONG: case CFG_OCT_LONG: case CFG_HEX_LONG: case CFG_FLOAT: return 4;
    case CFG_DOUBLE: return 8;
    default: return 16;   /* an invalid row: the library must not touch it */
    }
}

inline bool valid_type(int type) { return type >= CFG_CHAR && type <= CFG_STRING; }

/* A heap block of exactly n bytes (at least 1, so that it has an address). */
using block = std::unique_ptr<char[]>;

struct row {
    int type;
    std::size_t size;       /* the row's size field */
    std::size_t capacity;   /* bytes of the variable */
    bool null_name;
    std::string name;       /* as given, NUL bytes included */
    block name_block;
    block variable;
    std::string initial;    /* the variable's bytes before the call */
};

struct fuzz_case {
    bool null_section, write_file, null_table;
    std::string section;    /* as given; its C text ends at a NUL */
    block section_block;
    std::vector<row> rows;
    std::vector<config_entry> table;
    std::string file;

    explicit fuzz_case(const std::uint8_t *data, std::size_t size)
    {
        input in(data, size);
        std::uint8_t flags = in.byte();
        null_section = flags & 1;
        write_file = !(flags & 2);
        null_table = flags & 4;
        std::size_t row_count = in.byte() % 17;
        section = in.bytes(in.byte());
        section_block = text_block(section);

        rows.resize(row_count);
        for (row &r : rows) {
            std::uint8_t t = in.byte();
            r.type = t >= 128 ? int(t) - 256 : t % 14;
            std::uint8_t s = in.byte();
            r.size = s == 0 ? 0 : 1 + (std::size_t(s) - 1) * 299 / 254;
            r.capacity = r.type == CFG_STRING ? (r.size ? r.size : 253) : width_of(r.type);
            std::uint8_t name_length = in.byte();
            r.null_name = name_length == 255;
            if (!r.null_name) r.name = in.bytes(name_length);
            r.name_block = text_block(r.name);
            r.initial = in.bytes(in.byte()).substr(0, r.capacity);
            r.initial.resize(r.capacity, '\0');
            /* Only a sized string may fill its array without a terminator. */
            if (r.type == CFG_STRING && r.size == 0) r.initial.back() = '\0';
            r.variable = block(new char[r.capacity]);
            std::memcpy(r.variable.get(), r.initial.data(), r.capacity);
        }
        for (row &r : rows)
            table.push_back({r.null_name ? nullptr : r.name_block.get(), r.type, r.variable.get(), r.size});
        table.push_back({nullptr, 0, nullptr, 0});
        file = in.rest();
    }

    const config_entry *table_arg() const { return null_table ? nullptr : table.data(); }
    const char *section_arg() const { return null_section ? nullptr : section_block.get(); }
    /* The rows the library sees: none with a NULL table. */
    std::size_t live_rows() const { return null_table ? 0 : rows.size(); }

    static block text_block(const std::string &s)
    {
        block b(new char[s.size() + 1]);
        std::memcpy(b.get(), s.data(), s.size());
        b[s.size()] = '\0';
        return b;
    }
};

inline bool write_bytes(const char *name, const std::string &bytes)
{
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

inline std::string read_bytes(const char *name)
{
    std::string out;
    std::FILE *f = std::fopen(name, "rb");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

inline bool exists(const char *name) { return ::access(name, F_OK) == 0; }


/* The private working directory, once entered. */
inline std::string &private_directory()
{
    static std::string dir;
    return dir;
}

/* Leaves the private working directory and removes it with its files. */
inline void remove_private_directory()
{
    ::unlink(config_name);
    ::unlink(temp_name);
    /* fuzz_fast_paths' copy and messages */
    ::unlink("copy.out");
    ::unlink("stdout.out");
    if (!private_directory().empty() && ::chdir("/") == 0) ::rmdir(private_directory().c_str());
}

/* Reports a broken invariant and stops, so that libFuzzer keeps the input. */
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    remove_private_directory();
    std::abort();
}

/* Makes a relative path absolute against dir. */
inline std::string absolute(const std::string &dir, const std::string &path)
{
    return path.empty() || path[0] == '/' ? path : dir + "/" + path;
}

/*
 * Once per process, from LLVMFuzzerInitialize: a private working directory
 * on a memory file system where there is one (every update syncs twice), and
 * stdout, which carries the library's messages, sent to /dev/null.  libFuzzer
 * reads its arguments after this call and uses its paths relative to the
 * working directory, so the corpus directories and the artifact paths are
 * made absolute first, and artifacts go to the directory of the start unless
 * told otherwise.
 */
inline void enter_private_directory(int *argc, char ***argv)
{
    static std::vector<std::string> args;
    static std::vector<char *> pointers;

    char start[4096];
    if (!::getcwd(start, sizeof start)) {
        std::perror("cfgfile fuzz: getcwd");
        std::abort();
    }
    const char *const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict="};
    bool artifacts_placed = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && a[0] != '-') a = absolute(start, a);
        for (const char *flag : path_flags) {
            std::size_t n = std::strlen(flag);
            if (a.compare(0, n, flag) != 0) continue;
            a = flag + absolute(start, a.substr(n));
            if (flag != path_flags[2]) artifacts_placed = true;
        }
        args.push_back(a);
    }
    if (!artifacts_placed) args.push_back(std::string("-artifact_prefix=") + start + "/");
    for (std::string &a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = pointers.data();

    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/cfgfile_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data()) || ::chdir(tmpl.c_str()) != 0) {
        std::perror("cfgfile fuzz: working directory");
        std::abort();
    }
    private_directory() = tmpl;
    std::atexit(remove_private_directory);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        std::fflush(stdout);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
}

} // namespace fuzz

#endif
