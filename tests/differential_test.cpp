// SPDX-License-Identifier: MIT
/* The fast paths against the plain line reader of reference.h, over random
   files, section texts and tables, at block sizes from one byte up: the
   header search (the piece it stops at, the bytes it copies, every piece
   and end-of-file state after it), input_config (result, every byte of
   every variable, messages), the updater's new text at every block size and
   update_config itself (result, every byte written, messages). */
#include "notes.h"
#include "reader.h"
#include "reference.h"
#include "updater.h"
#include "test_util.h"

#include <functional>
#include <random>
#include <vector>

using namespace cfgfile::detail;

namespace {

const std::size_t block_sizes[] = {1, 2, 3, 5, 7, 64, 100, 253, 254, 255, 256, 509, 1000, 4096, block_size};

/* Random inputs built from what the line rules care about: header texts in
   both cases, the table's names, delimiters, CR, LF, CR LF, byte 26, NUL,
   and lines around multiples of the piece length that carry a header or a
   name where a piece begins. */
class generator {
public:
    explicit generator(unsigned seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string word()
    {
        static const char *const words[] = {"test1", "Test3", "a", "s", "x y", "#c", "[A]", "se",
                                            "Set", "[settings]", "[SETTINGS]x", "settings", "=a", "é", "\xEF\xBB\xBFs"};
        return mixed(words[pick(sizeof words / sizeof *words)]);
    }

    std::string file()
    {
        std::string f;
        int lines = pick(4) == 0 ? pick(3) : pick(30);
        for (int i = 0; i < lines; ++i) f += line();
        if (chance(10)) f.insert(f.empty() ? 0 : std::size_t(pick(int(f.size()))), 1, '\x1a');
        /* A byte-order mark, whole or cut, in front. */
        if (chance(10)) f.insert(0, chance(80) ? "\xEF\xBB\xBF" : "\xEF\xBB");
        /* Large files put candidates across the default block's boundaries. */
        if (chance(3) && !f.empty()) {
            std::string big;
            while (big.size() < 3 * block_size) big += f;
            f = big + line();
        }
        return f;
    }

    /* nullopt stands for a NULL section. */
    std::optional<std::string> section(const std::string &file)
    {
        switch (pick(14)) {
        case 0: return std::nullopt;
        case 1: return std::string();
        case 2: return std::string(1, "\n\r=#[aS"[pick(7)]);
        case 3: return std::string("\r\n");
        case 4: return std::string(255, 'a');
        case 5: return word() + "\n";
        case 6: {
            /* The start of some piece of the file, cut anywhere. */
            reference::line_reader in(file);
            std::string line, chosen = "[A]";
            while (in.read(line))
                if (chance(20)) chosen = line;
            return mixed(chosen.substr(0, std::size_t(pick(int(chosen.size()) + 1))));
        }
        default: return word();
        }
    }

    struct table {
        std::vector<std::string> names;
        std::vector<bool> null_name;
        std::vector<int> types;
        std::vector<std::size_t> sizes;
    };

    table make_table()
    {
        table t;
        int rows = pick(7);
        for (int i = 0; i < rows; ++i) {
            static const int types[] = {CFG_SHORT, CFG_STRING, CFG_BOOL, CFG_LONG, CFG_DOUBLE,
                                        CFG_HEX_SHORT, CFG_CHAR, 0, 12, -1};
            t.types.push_back(types[pick(sizeof types / sizeof *types)]);
            t.sizes.push_back(chance(50) ? 0 : std::size_t(1 + pick(300)));
            t.null_name.push_back(chance(5));
            t.names.push_back(chance(5) ? std::string() : word());
        }
        return t;
    }

private:
    std::string mixed(std::string s)
    {
        for (char &c : s)
            if (chance(25) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = char(c ^ 0x20);
        return s;
    }

    std::string line_end()
    {
        switch (pick(12)) {
        case 0: case 1: return "\n";
        case 2: return "\r";
        case 3: return "";
        case 4: return "\r\r\n";
        default: return "\r\n";
        }
    }

    std::string filler(std::size_t n)
    {
        static const char alphabet[] = "aAsS[#= \r\n\x1a\0xy1";
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(sizeof alphabet - 1)];
        return s;
    }

    std::string line()
    {
        switch (pick(12)) {
        case 0: return "[" + word() + "]" + (chance(30) ? filler(3) : "") + line_end();
        case 1: return "#" + word() + line_end();
        case 2: return line_end();
        case 3: {
            /* Around one, two or four pieces, with a text where a piece
               begins or just beside it. */
            static const std::size_t lengths[] = {252, 253, 253, 254, 255, 256, 507, 507, 508, 509, 1016};
            std::size_t n = lengths[pick(sizeof lengths / sizeof *lengths)];
            std::string s(n, chance(50) ? 'e' : 's');
            if (chance(30)) return s + line_end();
            std::string w = word();
            std::size_t at = (std::size_t(pick(4)) * max_piece + std::size_t(pick(3))) % n;
            s.replace(at, std::min(w.size(), n - at), w.substr(0, n - at));
            if (chance(30)) s[std::size_t(pick(int(n)))] = '\r';
            return s + line_end();
        }
        case 4:
            /* A long value: the pieces behind a rewritten first one go. */
            if (chance(40)) return word() + "=" + std::string(std::size_t(240 + pick(300)), "xs#[="[pick(5)]) + line_end();
            return filler(std::size_t(pick(20))) + line_end();
        case 5: return "=" + word() + "=" + filler(std::size_t(pick(5))) + line_end();
        default: {
            /* Delimiters in front of the name are passed over by the split. */
            static const char *const leads[] = {"", "", "", "", "", "", "\r", "=", "\r=", "\n"};
            return leads[pick(10)] + word() + (chance(50) ? "=" : chance(50) ? "==" : "") +
                   filler(std::size_t(pick(8))) + line_end();
        }
        }
    }

    std::mt19937 rng_;
};

/* A table of the generated rows over variables of 320 bytes each, so that a
   write past a variable's size shows in the comparison. */
struct live_table {
    struct alignas(8) variable {
        char bytes[320];
    };
    std::vector<variable> vars;
    std::vector<config_entry> rows;

    live_table(const generator::table &t, unsigned pattern)
    {
        vars.resize(t.types.size());
        for (std::size_t i = 0; i < vars.size(); ++i) {
            for (std::size_t k = 0; k < sizeof vars[i].bytes; ++k) vars[i].bytes[k] = char(pattern * 31 + i * 7 + k);
            /* A string of the standard size ends inside its 253 bytes. */
            if (t.types[i] == CFG_STRING) vars[i].bytes[t.sizes[i] ? t.sizes[i] - 1 : 252] = '\0';
        }
        for (std::size_t i = 0; i < vars.size(); ++i)
            rows.push_back({t.null_name[i] ? nullptr : t.names[i].c_str(), t.types[i], vars[i].bytes, t.sizes[i]});
        rows.push_back({nullptr, 0, nullptr, 0});
    }

    std::string bytes() const
    {
        std::string s;
        for (const variable &v : vars) s.append(v.bytes, sizeof v.bytes);
        return s;
    }
};

const char *arg(const std::optional<std::string> &section) { return section ? section->c_str() : nullptr; }

std::string printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string trace(const std::string &file, const std::optional<std::string> &section, std::size_t chunk)
{
    return "file \"" + printable(file.substr(0, 600)) + "\" (" + std::to_string(file.size()) + " bytes), section " +
           (section ? "\"" + printable(*section) + "\"" : std::string("NULL")) + ", block " + std::to_string(chunk);
}

/* The header search, then every piece after it, against the reference. */
void compare_search(const std::string &file, const std::optional<std::string> &section, std::size_t chunk,
                    bool from_memory = false)
{
    SCOPED_TRACE(trace(file, section, chunk) + (from_memory ? ", from memory" : ""));
    reference::line_reader want_in(file);
    std::string want_line;
    reference::text_out want_copy;
    bool want_found = !section || reference::find_section(want_in, *section, want_line, &want_copy);

    text_reader in(chunk);
    /* A text kept in an update record is read from memory. */
    ASSERT_TRUE(from_memory ? in.attach(file.data(), file.size()) : in.attach(os_open("in.cfg", open_read)));
    std::string_view line;
    bool found = true;
    ::unlink("copy.out");
    os_handle out = os_open("copy.out", open_write | open_create);
    {
        text_writer copy(out);
        if (section) {
            read_result r = find_section(in, *section, line, &copy);
            ASSERT_NE(r, read_result::error);
            found = r == read_result::line;
        }
        ASSERT_TRUE(copy.flush());
        EXPECT_EQ(copy.line_open(), want_copy.open);
    }
    os_close(out);
    ASSERT_EQ(found, want_found);
    EXPECT_EQ(test::read_file("copy.out"), want_copy.bytes);
    if (section && found) {
        EXPECT_EQ(std::string(line), want_line);
    }
    EXPECT_EQ(in.at_end(), want_in.at_end());
    for (;;) {
        bool more = want_in.read(want_line);
        ASSERT_EQ(in.read_line(line), more ? read_result::line : read_result::end);
        ASSERT_EQ(in.at_end(), want_in.at_end());
        if (!more) break;
        ASSERT_EQ(std::string(line), want_line);
    }
}

TEST(FastPaths, HeaderSearchGivesTheReferencePieces)
{
    test::scratch_dir dir;
    generator gen(14);
    for (int i = 0; i < 1500; ++i) {
        std::string file = gen.file();
        std::optional<std::string> section = gen.section(file);
        test::write_file("in.cfg", file);
        for (std::size_t chunk : block_sizes) {
            compare_search(file, section, chunk);
            if (HasFatalFailure()) return;
        }
        compare_search(file, section, 3, true);
        compare_search(file, section, block_size, true);
        if (HasFatalFailure()) return;
    }
}

TEST(FastPaths, ReaderGivesTheReferenceResults)
{
    test::scratch_dir dir;
    generator gen(41);
    for (int i = 0; i < 1500; ++i) {
        std::string file = gen.file();
        std::optional<std::string> section = gen.section(file);
        generator::table t = gen.make_table();
        test::write_file("in.cfg", file);
        live_table want(t, unsigned(i));
        reference::outcome expected = reference::input(file, want.rows.data(), arg(section), "in.cfg");
        for (std::size_t chunk : block_sizes) {
            SCOPED_TRACE(trace(file, section, chunk));
            live_table got(t, unsigned(i));
            text_reader in(chunk);
            ASSERT_TRUE(in.attach(os_open("in.cfg", open_read)));
            int result = 0;
            std::string messages = test::capture_stdout(
                [&] { result = read_section_lines(in, got.rows.data(), arg(section), "in.cfg"); });
            ASSERT_EQ(result, expected.result);
            ASSERT_EQ(messages, expected.messages);
            ASSERT_EQ(got.bytes(), want.bytes());
        }
    }
}

/* Runs write with a writer on a fresh "new.out"; false when what it wrote
   could not be flushed. */
bool write_new_out(const std::function<void(text_writer &)> &write)
{
    ::unlink("new.out");
    os_handle h = os_open("new.out", open_write | open_create);
    bool flushed = false;
    {
        text_writer out(h);
        write(out);
        flushed = out.flush();
    }
    os_close(h);
    return flushed;
}

TEST(FastPaths, RewriteWritesTheReferenceText)
{
    test::scratch_dir dir;
    generator gen(1441);
    for (int i = 0; i < 1000; ++i) {
        std::string file = gen.file();
        std::optional<std::string> section = gen.section(file);
        /* update_config refuses these before it reads anything. */
        if (section && !matchable_section(*section)) continue;
        generator::table t = gen.make_table();
        test::write_file("in.cfg", file);
        live_table want(t, unsigned(i));
        reference::outcome expected = reference::update(file, want.rows.data(), arg(section), "in.cfg");
        for (std::size_t chunk : block_sizes) {
            SCOPED_TRACE(trace(file, section, chunk));
            live_table got(t, unsigned(i));
            text_reader in(chunk);
            ASSERT_TRUE(in.attach(os_open("in.cfg", open_read)));
            int count = 0;
            bool ok = false;
            std::string messages;
            ASSERT_TRUE(write_new_out([&](text_writer &out) {
                messages = test::capture_stdout(
                    [&] { ok = rewrite(in, out, got.rows.data(), "in.cfg", arg(section), count); });
            }));
            ASSERT_TRUE(ok);
            ASSERT_EQ(count, expected.result);
            ASSERT_EQ(messages, expected.messages);
            ASSERT_EQ(test::read_file("new.out"), expected.text.bytes);
            ASSERT_EQ(got.bytes(), want.bytes());
        }
    }
}

TEST(FastPaths, UpdaterWritesTheReferenceText)
{
    test::scratch_dir dir;
    generator gen(4114);
    for (int i = 0; i < 700; ++i) {
        bool exists = !gen.chance(5);
        std::string file = exists ? gen.file() : std::string();
        std::optional<std::string> section = gen.section(file);
        generator::table t = gen.make_table();
        SCOPED_TRACE(exists ? trace(file, section, block_size) : "no file");
        live_table want(t, unsigned(i)), got(t, unsigned(i));
        reference::outcome expected = exists ? reference::update(file, want.rows.data(), arg(section), "in.cfg")
                                             : reference::new_file(want.rows.data(), arg(section));
        ::unlink("in.cfg");
        if (exists) test::write_file("in.cfg", file);
        int result = 0;
        std::string messages =
            test::capture_stdout([&] { result = update_config("in.cfg", got.rows.data(), arg(section)); });
        ASSERT_EQ(result, expected.result);
        ASSERT_EQ(messages, expected.messages);
        ASSERT_EQ(test::read_file("in.cfg"), expected.text.bytes);
        ASSERT_EQ(got.bytes(), want.bytes());
    }
}

/* The messages a note function receives, as they would have been printed. */
extern "C" void collect_messages(void *context, const cfgfile_note *n)
{
    if (n->kind == CFGFILE_NOTE_TABLE || n->kind == CFGFILE_NOTE_FILE)
        *static_cast<std::string *>(context) += std::string(n->message) + "\n";
}

/* The file with a CR in front of every lone LF: the same lines in text
   mode, and the line ends an update writes. */
std::string all_crlf(const std::string &file)
{
    std::string out;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\n' && (i == 0 || file[i - 1] != '\r')) out += '\r';
        out += file[i];
    }
    return out;
}

/* With a note function every piece is read, for the lines' numbers: the
   count, the variables and the messages are still the reference's. */
TEST(FastPaths, ReadingWithNotesGivesTheReferenceResults)
{
    test::scratch_dir dir;
    generator gen(4141);
    for (int i = 0; i < 600; ++i) {
        std::string file = gen.file();
        std::optional<std::string> section = gen.section(file);
        generator::table t = gen.make_table();
        test::write_file("in.cfg", file);
        live_table want(t, unsigned(i));
        reference::outcome expected = reference::input(file, want.rows.data(), arg(section), "in.cfg");
        for (std::size_t chunk : {std::size_t(1), std::size_t(255), block_size}) {
            SCOPED_TRACE(trace(file, section, chunk));
            live_table got(t, unsigned(i));
            text_reader in(chunk);
            ASSERT_TRUE(in.attach(os_open("in.cfg", open_read)));
            std::string messages;
            call_context ctx("in.cfg");
            ctx.note = collect_messages;
            ctx.note_context = &messages;
            int result = 0;
            std::string printed =
                test::capture_stdout([&] { result = read_section_lines(in, got.rows.data(), arg(section), ctx); });
            ASSERT_EQ(printed, "");
            ASSERT_EQ(result, expected.result);
            ASSERT_EQ(messages, expected.messages);
            ASSERT_EQ(got.bytes(), want.bytes());
        }
    }
}

/* The rewrite with notes, and with the line ends kept of a file that has
   CR LF throughout, writes the reference's bytes. */
TEST(FastPaths, RewriteWithNotesOrKeptLineEndsWritesTheReferenceText)
{
    test::scratch_dir dir;
    generator gen(14114);
    for (int i = 0; i < 600; ++i) {
        std::string file = gen.file();
        std::optional<std::string> section = gen.section(file);
        if (section && !matchable_section(*section)) continue;
        generator::table t = gen.make_table();
        live_table want(t, unsigned(i));
        reference::outcome expected = reference::update(file, want.rows.data(), arg(section), "in.cfg");
        for (bool noted : {true, false}) {
            std::string bytes = noted ? file : all_crlf(file);
            test::write_file("in.cfg", bytes);
            for (std::size_t chunk : {std::size_t(1), std::size_t(255), block_size}) {
                SCOPED_TRACE(trace(bytes, section, chunk) + (noted ? " with notes" : " keeping line ends"));
                live_table got(t, unsigned(i));
                text_reader in(chunk);
                ASSERT_TRUE(in.attach(os_open("in.cfg", open_read)));
                int count = 0;
                bool ok = false;
                std::string messages, printed;
                call_context ctx("in.cfg");
                if (noted) {
                    ctx.note = collect_messages;
                    ctx.note_context = &messages;
                }
                ASSERT_TRUE(write_new_out([&](text_writer &out) {
                    if (!noted) out.keep_line_ends(false);
                    printed = test::capture_stdout(
                        [&] { ok = rewrite(in, out, got.rows.data(), arg(section), count, ctx); });
                }));
                ASSERT_TRUE(ok);
                ASSERT_EQ(count, expected.result);
                ASSERT_EQ(noted ? messages : printed, expected.messages);
                if (noted) {
                    ASSERT_EQ(printed, "");
                }
                ASSERT_EQ(test::read_file("new.out"), expected.text.bytes);
                ASSERT_EQ(got.bytes(), want.bytes());
            }
        }
    }
}

} // namespace
