/* The text-mode layer: pieces delivered for given file bytes, at every
   block size (a block of one byte puts every CR LF pair across a boundary),
   the end-of-file state, and the CR LF writer. */
#include "detail.h"
#include "test_util.h"

#include <vector>

using namespace cfgfile::detail;

namespace {

struct read_out {
    std::vector<std::string> pieces;
    std::vector<bool> at_end;   /* the end-of-file state after each piece */
};

read_out read_all(const std::string &bytes, std::size_t chunk)
{
    test::write_file("in.cfg", bytes);
    text_reader in(chunk);
    read_out out;
    in.attach(os_open("in.cfg", open_read));
    std::string_view line;
    while (in.read_line(line) == read_result::line) {
        out.pieces.emplace_back(line);
        out.at_end.push_back(in.at_end());
    }
    EXPECT_TRUE(in.at_end());
    return out;
}

const std::string s253(253, 'a'), s254(254, 'b'), s255(255, 'c'), s300(300, 'd');

struct read_case {
    const char *what;
    std::string bytes;
    std::vector<std::string> pieces;
};

const read_case read_cases[] = {
    {"CR LF", "a=1\r\nb=2\r\n", {"a=1\n", "b=2\n"}},
    {"LF alone", "a=1\nb=2\n", {"a=1\n", "b=2\n"}},
    {"lone CR inside", "a\rb\r\n", {"a\rb\n"}},
    {"lone CR last in the file", "a\r\nb\r", {"a\n", "b\r"}},
    {"CR CR LF keeps the first CR", "a\r\r\n", {"a\r\n"}},
    {"LF CR: the CR starts the next line", "a\n\rb\n", {"a\n", "\rb\n"}},
    {"byte 26 ends the data", std::string("a\r\nb\x1a" "c\r\n", 9), {"a\n", "b"}},
    {"CR before byte 26 stays", std::string("a\r\x1a\n", 4), {"a\r"}},
    {"byte 26 first", std::string("\x1a" "a\n", 3), {}},
    {"NUL bytes are characters", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
    {"empty file", "", {}},
    {"empty lines", "\r\n\n", {"\n", "\n"}},
    {"253 characters and CR LF: one line", s253 + "\r\n", {s253 + "\n"}},
    {"254 characters and CR LF: the line end comes alone", s254 + "\r\n", {s254, "\n"}},
    {"255 characters", s255 + "\n", {s255.substr(0, 254), "c\n"}},
    {"300 characters", s300 + "\r\n", {s300.substr(0, 254), std::string(46, 'd') + "\n"}},
    {"a '#' in column 255 starts the second piece", s254 + "#x\r\n", {s254, "#x\n"}},
    {"254 characters, CR LF as 254th and 255th byte", s253 + "\r\n" + "z", {s253 + "\n", "z"}},
    {"508 characters", std::string(508, 'e') + "\n", {std::string(254, 'e'), std::string(254, 'e'), "\n"}},
};

TEST(TextReader, DeliversPiecesAtEveryBlockSize)
{
    test::scratch_dir dir;
    for (const read_case &c : read_cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(255), block_size}) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(chunk));
            EXPECT_EQ(read_all(c.bytes, chunk).pieces, c.pieces);
        }
    }
}

TEST(TextReader, CrLfAcrossTheDefaultBlockBoundary)
{
    test::scratch_dir dir;
    // The CR is the block's last byte and its LF the next block's first.
    std::string bytes;
    while (bytes.size() < block_size - 1) bytes += "k=0123456789\r\n";
    bytes.resize(block_size - 1, 'x');
    bytes += "\r\nlast\r\n";
    read_out out = read_all(bytes, block_size);
    ASSERT_GE(out.pieces.size(), 2u);
    std::string joined;
    for (const std::string &p : out.pieces) joined += p;
    EXPECT_EQ(joined.find('\r'), std::string::npos);
    EXPECT_EQ(out.pieces.back(), "last\n");
}

TEST(TextReader, EndOfFileState)
{
    test::scratch_dir dir;
    // A last line with its line end leaves the state clear until the next
    // read; without one, the read that delivers it sets the state; a full
    // last piece of 254 characters does not look further.
    EXPECT_EQ(read_all("a\r\nb\r\n", 3).at_end, (std::vector<bool>{false, false}));
    EXPECT_EQ(read_all("a\r\nb", 3).at_end, (std::vector<bool>{false, true}));
    EXPECT_EQ(read_all(s254, block_size).at_end, (std::vector<bool>{false}));
    EXPECT_EQ(read_all(s255, block_size).at_end, (std::vector<bool>{false, true}));
}

TEST(TextReader, ReadErrorIsNotTheEnd)
{
    test::scratch_dir dir;
    ::mkdir("sub", 0700);
    text_reader in;
    ASSERT_TRUE(in.attach(os_open("sub", open_read)));
    std::string_view line;
    EXPECT_EQ(in.read_line(line), read_result::error);
    EXPECT_FALSE(in.at_end());
}

TEST(TextReader, OpenKeepsErrno)
{
    test::scratch_dir dir;
    text_reader in;
    int err = 0;
    EXPECT_FALSE(in.open("missing.cfg", err));
    EXPECT_EQ(err, ENOENT);
}

TEST(TextWriter, WritesEachLfAsCrLf)
{
    test::scratch_dir dir;
    std::string big(3 * block_size, 'x');
    big[block_size - 1] = '\n';
    {
        os_handle fd = os_open("out.cfg", open_write | open_create);
        text_writer out(fd);
        out.put("a\nb\r\n");
        out.put('\n');
        out.put("\rc");
        out.put(big);
        EXPECT_TRUE(out.flush());
        os_close(fd);
    }
    std::string want = "a\r\nb\r\r\n\r\n\rc" + big;
    want.replace(11 + block_size - 1, 1, "\r\n");
    EXPECT_EQ(test::read_file("out.cfg"), want);
}

TEST(TextWriter, ReportsAFullDisk)
{
    os_handle fd = os_open("/dev/full", open_write);
    ASSERT_NE(fd, os_handle::none);
    text_writer out(fd);
    out.put("a=1\n");
    EXPECT_FALSE(out.flush());
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), ENOSPC);
    os_close(fd);
}

} // namespace
