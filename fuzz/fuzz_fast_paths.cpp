// SPDX-License-Identifier: MIT
/*
 * libFuzzer target comparing the library's fast paths with the plain line
 * reader of tests/reference.h on any file, table and section: the header
 * search (the piece it stops at, the bytes it copies, every piece and
 * end-of-file state after it) and the section's reading (result, every byte
 * of every variable, messages) at the block size the input's first byte
 * picks, from 1 byte up; the updater's new text at that block size, and
 * update_config itself (result, every byte written, messages).  Input: that byte, then the layout of fuzz_case.h.
 */
#include "fuzz_case.h"
#include "reader.h"
#include "reference.h"
#include "updater.h"

#include <sys/stat.h>

namespace {

using namespace cfgfile::detail;

constexpr const char *copy_name = "copy.out";
constexpr const char *stdout_name = "stdout.out";

/* 1 to 200 bytes, or one of the sizes around a piece and the default. */
std::size_t block_of(std::uint8_t b)
{
    static const std::size_t large[] = {253, 254, 255, 256, 509, 1024, 4096, block_size};
    return b < 200 ? std::size_t(b) + 1 : large[(b - 200) % (sizeof large / sizeof *large)];
}

/* What the library printed on stdout since the last call. */
std::string take_stdout()
{
    std::fflush(stdout);
    std::string out = fuzz::read_bytes(stdout_name);
    if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) fuzz::fail("cannot reset stdout");
    return out;
}

/* The same rows over variables of their own, holding the initial bytes. */
struct twin_table {
    std::vector<fuzz::block> vars;
    std::vector<config_entry> rows;

    explicit twin_table(const fuzz::fuzz_case &c)
    {
        rows = c.table;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const fuzz::row &r = c.rows[i];
            vars.emplace_back(new char[r.capacity]);
            std::memcpy(vars.back().get(), r.initial.data(), r.capacity);
            rows[i].value = vars.back().get();
        }
    }
    const config_entry *arg(const fuzz::fuzz_case &c) const { return c.null_table ? nullptr : rows.data(); }
};

/* Every variable of a and b holds the same bytes. */
bool same_variables(const fuzz::fuzz_case &c, const twin_table &a, const twin_table &b)
{
    for (std::size_t i = 0; i < c.rows.size(); ++i)
        if (std::memcmp(a.vars[i].get(), b.vars[i].get(), c.rows[i].capacity) != 0) return false;
    return true;
}

void compare_search(const fuzz::fuzz_case &c, std::size_t chunk)
{
    std::string section = c.section_arg() ? std::string(c.section_arg()) : std::string();
    reference::line_reader want_in(c.file);
    std::string want_line;
    reference::text_out want_copy;
    bool want_found = !c.section_arg() || reference::find_section(want_in, section, want_line, &want_copy);

    text_reader in(chunk);
    if (!in.attach(os_open(fuzz::config_name, open_read))) fuzz::fail("cannot open the file");
    std::string_view line;
    bool found = true;
    ::unlink(copy_name);
    os_handle out = os_open(copy_name, open_write | open_create);
    if (out == os_handle::none) fuzz::fail("cannot make the copy");
    {
        text_writer copy(out);
        if (c.section_arg()) {
            read_result r = find_section(in, section, line, &copy);
            if (r == read_result::error) fuzz::fail("the header search failed");
            found = r == read_result::line;
        }
        if (!copy.flush()) fuzz::fail("cannot write the copy");
        if (copy.line_open() != want_copy.open) fuzz::fail("line_open differs");
    }
    os_close(out);
    if (found != want_found) fuzz::fail("the header search found another result");
    if (fuzz::read_bytes(copy_name) != want_copy.bytes) fuzz::fail("the header search copied other bytes");
    if (c.section_arg() && found && line != want_line) fuzz::fail("the header search stopped at another piece");
    for (;;) {
        if (in.at_end() != want_in.at_end()) fuzz::fail("the end-of-file state differs");
        bool more = want_in.read(want_line);
        if (in.read_line(line) != (more ? read_result::line : read_result::end)) fuzz::fail("a piece is missing");
        if (!more) break;
        if (line != want_line) fuzz::fail("a piece after the header differs");
    }
}

void compare_read(const fuzz::fuzz_case &c, std::size_t chunk)
{
    twin_table got(c), want(c);
    reference::outcome expected = reference::input(c.file, want.arg(c), c.section_arg(), fuzz::config_name);
    text_reader in(chunk);
    if (!in.attach(os_open(fuzz::config_name, open_read))) fuzz::fail("cannot open the file");
    take_stdout();
    int result = read_section_lines(in, got.arg(c), c.section_arg(), fuzz::config_name);
    if (result != expected.result) fuzz::fail("the reader counted otherwise");
    if (take_stdout() != expected.messages) fuzz::fail("the reader printed otherwise");
    if (!same_variables(c, got, want)) fuzz::fail("the reader assigned otherwise");
}

void compare_rewrite(const fuzz::fuzz_case &c, std::size_t chunk)
{
    if (c.section_arg() && !matchable_section(c.section_arg())) return;   /* refused before any reading */
    twin_table got(c), want(c);
    reference::outcome expected = reference::update(c.file, want.arg(c), c.section_arg(), fuzz::config_name);
    text_reader in(chunk);
    if (!in.attach(os_open(fuzz::config_name, open_read))) fuzz::fail("cannot open the file");
    ::unlink(copy_name);
    os_handle h = os_open(copy_name, open_write | open_create);
    if (h == os_handle::none) fuzz::fail("cannot make the new text");
    take_stdout();
    int count = 0;
    {
        text_writer out(h);
        if (!rewrite(in, out, got.arg(c), fuzz::config_name, c.section_arg(), count)) fuzz::fail("the rewrite failed");
        if (!out.flush()) fuzz::fail("cannot write the new text");
    }
    os_close(h);
    if (count != expected.result) fuzz::fail("the rewrite counted otherwise");
    if (take_stdout() != expected.messages) fuzz::fail("the rewrite printed otherwise");
    if (fuzz::read_bytes(copy_name) != expected.text.bytes) fuzz::fail("the rewrite wrote otherwise");
    if (!same_variables(c, got, want)) fuzz::fail("the rewrite changed a variable");
}

void compare_update(const fuzz::fuzz_case &c)
{
    twin_table got(c), want(c);
    reference::outcome expected = c.write_file
                                      ? reference::update(c.file, want.arg(c), c.section_arg(), fuzz::config_name)
                                      : reference::new_file(want.arg(c), c.section_arg());
    ::unlink(fuzz::config_name);
    if (c.write_file && !fuzz::write_bytes(fuzz::config_name, c.file)) fuzz::fail("cannot write the file");
    take_stdout();
    int result = update_config(fuzz::config_name, got.arg(c), c.section_arg());
    if (result != expected.result) fuzz::fail("the updater counted otherwise");
    if (take_stdout() != expected.messages) fuzz::fail("the updater printed otherwise");
    if (fuzz::read_bytes(fuzz::config_name) != expected.text.bytes) fuzz::fail("the updater wrote otherwise");
    if (!same_variables(c, got, want)) fuzz::fail("the updater changed a variable");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::enter_private_directory(argc, argv);
    /* The messages go to a file of the private directory, read back per
       run. */
    int fd = ::open(stdout_name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) {
        std::perror("cfgfile fuzz: stdout");
        std::abort();
    }
    ::close(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    std::size_t chunk = block_of(data[0]);
    fuzz::fuzz_case c(data + 1, size - 1);
    ::unlink(fuzz::temp_name);
    if (!fuzz::write_bytes(fuzz::config_name, c.file)) fuzz::fail("cannot write the file");
    compare_search(c, chunk);
    compare_read(c, chunk);
    compare_rewrite(c, chunk);
    compare_update(c);
    return 0;
}
