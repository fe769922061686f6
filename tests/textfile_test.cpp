// SPDX-License-Identifier: MIT
/* The text-mode layer: pieces delivered for given file bytes, at every
   block size (a block of one byte puts every CR LF pair across a boundary),
   the end-of-file state, and the CR LF writer. */
#include "textfile.h"
#include "platform.h"
#include "test_util.h"

#include <vector>

using namespace cfgfile::detail;

namespace {

// The two vectors run in parallel: at_end[i] is the state right after pieces[i] was delivered, so
// they have the same length.
struct read_out {
    std::vector<std::string> pieces;
    std::vector<bool> at_end;   /* the end-of-file state after each piece */
};

// Writes bytes to "in.cfg" and reads them back in blocks of chunk bytes. The name is relative, so
// the caller must hold a scratch_dir while this runs.
read_out read_all(const std::string &bytes, std::size_t chunk)
{
    test::write_file("in.cfg", bytes);
    text_reader in(chunk);
    read_out out;
    in.attach(os_open("in.cfg", open_read));
    std::string_view line;
    while (in.read_line(line) == read_result::line) {
        // The view is copied into a string of its own, because the next read_line sets line anew.
        out.pieces.emplace_back(line);
        out.at_end.push_back(in.at_end());
    }
    // The loop stops on an error as well as at the end. An error leaves at_end() false, so this
    // check tells a failed read from a short file.
    EXPECT_TRUE(in.at_end());
    return out;
}

// Lengths around the piece limit of 254 characters, each with its own letter so that a mismatch
// shows which text it came from.
const std::string s253(253, 'a'), s254(254, 'b'), s255(255, 'c'), s300(300, 'd');

struct read_case {
    const char *what;
    std::string bytes;
    std::vector<std::string> pieces;
};

// A piece holds at most 254 characters, its LF counted and a CR LF counted as one. So 253
// characters and CR LF fill one piece, while 254 characters leave the line end to a second.
// Literals with a NUL inside need an explicit length, and those with byte 26 are split where a hex
// digit follows, since "\x1ac" would be read as one escape.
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
        // Different sizes put the block ends at different bytes. With 255, the case of 254
        // characters and CR LF has its CR as the last byte of the first block and its LF in the
        // second, just where the piece is already full.
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(255), block_size}) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(chunk));
            EXPECT_EQ(read_all(c.bytes, chunk).pieces, c.pieces);
        }
    }
}

/* The UTF-8 byte-order mark at the start of the data is passed over and
   remembered: the first piece is counted without it.  Anywhere else, or
   incomplete, its bytes are text. */
TEST(TextReader, ByteOrderMark)
{
    const std::string mark = "\xEF\xBB\xBF";
    struct mark_case {
        const char *what;
        std::string bytes;
        std::vector<std::string> pieces;
        bool has_mark;
    };
    // The three bytes of the mark do not count towards the piece: the mark, 253 characters and CR
    // LF are 258 bytes in the file but one piece of 254 characters. Two marks in a row give one
    // that is passed over and one that is text.
    const mark_case cases[] = {
        {"a mark, then lines", mark + "[a]\r\nb=1\r\n", {"[a]\n", "b=1\n"}, true},
        {"only the mark", mark, {}, true},
        {"the mark, then byte 26", mark + "\x1a" "a\n", {}, true},
        {"the mark and 253 characters: one line", mark + s253 + "\r\n", {s253 + "\n"}, true},
        {"the mark and 254 characters", mark + s254 + "\r\n", {s254, "\n"}, true},
        {"half a mark", "\xEF\xBB" "a\n", {"\xEF\xBB" "a\n"}, false},
        {"half a mark, then byte 26", "\xEF\xBB\x1a\xBF", {"\xEF\xBB"}, false},
        {"a mark on the second line", "a\n" + mark + "b\n", {"a\n", mark + "b\n"}, false},
        {"a second mark is text", mark + mark + "\n", {mark + "\n"}, true},
    };
    test::scratch_dir dir;
    for (const mark_case &c : cases) {
        // Blocks of one and two bytes are shorter than the mark, so it has to be recognised across
        // block ends, and half a mark has to be given back as text after more blocks were read.
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(255), block_size}) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(chunk));
            test::write_file("in.cfg", c.bytes);
            text_reader in(chunk);
            ASSERT_TRUE(in.attach(os_open("in.cfg", open_read)));
            std::vector<std::string> pieces;
            std::string_view line;
            while (in.read_line(line) == read_result::line) pieces.emplace_back(line);
            EXPECT_EQ(pieces, c.pieces);
            // Nothing here calls read_mark, so attaching the file and reading its lines must be
            // enough to find the mark, even when no piece follows it.
            EXPECT_EQ(in.has_mark(), c.has_mark);
        }
    }
}

TEST(TextReader, CrLfAcrossTheDefaultBlockBoundary)
{
    test::scratch_dir dir;
    // The CR is the block's last byte and its LF the next block's first.
    std::string bytes;
    while (bytes.size() < block_size - 1) bytes += "k=0123456789\r\n";
    // The loop has already reached this length, so resize just cuts. The cut must not fall right
    // behind a line's CR, which would happen if block_size were a multiple of 14, the length of a
    // line: that CR would then stand before another CR and be kept as text.
    bytes.resize(block_size - 1, 'x');
    bytes += "\r\nlast\r\n";
    read_out out = read_all(bytes, block_size);
    ASSERT_GE(out.pieces.size(), 2u);
    std::string joined;
    // The pieces are joined so that the search does not depend on where the lines were split. A CR
    // that missed its LF at the block end would show up here.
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
    // "b" is short of a full piece and has no LF, so the reader has to look for more and meets the
    // end before it delivers the piece.
    EXPECT_EQ(read_all("a\r\nb", 3).at_end, (std::vector<bool>{false, true}));
    // The piece is full at 254 characters and is returned before the end is met; the read after it
    // finds the end. With 255 characters the second piece, "c", is short and sets the state
    // itself.
    EXPECT_EQ(read_all(s254, block_size).at_end, (std::vector<bool>{false}));
    EXPECT_EQ(read_all(s255, block_size).at_end, (std::vector<bool>{false, true}));
}

TEST(TextReader, ReadErrorIsNotTheEnd)
{
    test::scratch_dir dir;
    ::mkdir("sub", 0700);
    text_reader in;
    // A directory can be opened for reading, but reading from it fails, which gives a read error
    // without a damaged disk.
    ASSERT_TRUE(in.attach(os_open("sub", open_read)));
    std::string_view line;
    // The error is met first while looking for the mark. The read_line after it must still report
    // an error and not the end, or a caller would take an unreadable file for an empty one.
    EXPECT_FALSE(in.read_mark());
    EXPECT_EQ(in.read_line(line), read_result::error);
    EXPECT_FALSE(in.at_end());
}

/* Opens path and attaches it to in, as the reader does with a regular file
   (without its lock and recovery); false with the errno of the failing call
   in err. */
bool open_attached(text_reader &in, const char *path, int &err)
{
    os_handle h = os_open(path, open_read);
    // attach is not tried on a handle that failed to open, so errno still belongs to the open. It
    // is copied at once, before another call can change it; on success err is left as it was.
    if (h == os_handle::none || !in.attach(h)) {
        err = errno;
        return false;
    }
    return true;
}

TEST(TextReader, OpenKeepsErrno)
{
    test::scratch_dir dir;
    text_reader in;
    int err = 0;
    EXPECT_FALSE(open_attached(in, "missing.cfg", err));
    EXPECT_EQ(err, ENOENT);
}

struct skip_case {
    const char *what;
    std::string bytes;
    std::string prefix;
    std::string copied;        /* as put_line writes the pieces passed over */
    const char *next;          /* the piece read next; NULL: the end */
};

// The filler letter differs from the "y" searched for, so a match can come from the intended place
// alone.
const std::string e253(253, 'e'), e254(254, 'e');

// A match is tried where a piece begins, not just where a line begins. With 254 characters and
// "y", the "y" opens the second piece and is found; with 253 it is the last character of the first
// piece and is passed over. The part copied has no line end where a long line was left between two
// pieces.
const skip_case skip_cases[] = {
    {"a line start", "x\r\ny\n", "y", "x\r\n", "y\n"},
    {"the first byte", "yx\n", "y", "", "yx\n"},
    {"letter case ignored", "x\nYz\n", "yZ", "x\r\n", "Yz\n"},
    {"the whole prefix", "[b\n[a]\n", "[A", "[b\r\n", "[a]\n"},
    {"a piece shorter than the prefix", "[A\n[AB\n", "[AB", "[A\r\n", "[AB\n"},
    {"an LF in the prefix", "a b\na\r\n", "a\n", "a b\r\n", "a\n"},
    {"the piece ends at its LF", "a\nb\n", "a\nb", "a\r\nb\r\n", nullptr},
    {"inside a line is no piece start", "xy\nz\n", "y", "xy\r\nz\r\n", nullptr},
    {"the second piece of a long line", e254 + "y\n", "y", e254, "y\n"},
    {"one byte short of the second piece", e253 + "y\n", "y", e253 + "y\r\n", nullptr},
    {"the third piece", std::string(508, 'e') + "yy\n", "y", std::string(508, 'e'), "yy\n"},
    // The CR ends the first piece and takes the LF with it.
    {"an LF after a CR at the piece length", e253 + "\r\n\nz", "\n", e253 + "\r\n", "\n"},
    {"a lone LF at the piece length starts a piece", e254 + "\nz", "\n", e254, "\n"},
    {"a CR LF piece is read as an LF", "x\n\r\n", "\n", "x\r\n", "\n"},
    {"a lone CR begins a piece", "x\r\n\ry\n", "\r", "x\r\n", "\ry\n"},
    {"lone LFs are copied with a CR", "q\nq\r\nq\ny", "y", "q\r\nq\r\nq\r\n", "y"},
    {"byte 26 ends the data", std::string("ab\x1ay\n"), "y", "ab", nullptr},
    {"byte 26 cuts the piece", std::string("aby\x1a\n"), "aby\n", "aby", nullptr},
    {"empty file", "", "y", "", nullptr},
};

TEST(TextReader, SkipToStopsOnlyAtPieceStarts)
{
    test::scratch_dir dir;
    for (const skip_case &c : skip_cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(255), block_size}) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(chunk));
            test::write_file("in.cfg", c.bytes);
            text_reader in(chunk);
            ASSERT_TRUE(in.attach(os_open("in.cfg", open_read)));
            ::unlink("copy.out");
            os_handle out = os_open("copy.out", open_write | open_create);
            {
                text_writer copy(out);
                // True means that no error occurred, not that the prefix was found: the cases
                // without a match expect it too. Whether there was a match shows in the next
                // read_line.
                EXPECT_TRUE(in.skip_to(c.prefix, &copy));
                EXPECT_TRUE(copy.flush());
            }
            // The writer does not close the handle it was given. It is flushed and gone before the
            // handle is closed here.
            os_close(out);
            EXPECT_EQ(test::read_file("copy.out"), c.copied);
            std::string_view line;
            if (c.next) {
                // The matching piece must come back whole, its prefix included, and must not be in
                // the copy: skip_to stops in front of it.
                ASSERT_EQ(in.read_line(line), read_result::line);
                EXPECT_EQ(line, c.next);
            } else {
                EXPECT_EQ(in.read_line(line), read_result::end);
            }
        }
    }
}

TEST(TextWriter, WritesEachLfAsCrLf)
{
    test::scratch_dir dir;
    std::string big(3 * block_size, 'x');
    // The LF is the last byte of the first block of big, so the CR added for it pushes the rest of
    // the text one byte on.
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
    // A CR in the text is written as it is and the LF behind it still gets its own, so "b\r\n"
    // becomes "b\r\r\n". The part in front of big is 11 bytes long, which puts the LF of big at 11
    // + block_size - 1.
    std::string want = "a\r\nb\r\r\n\r\n\rc" + big;
    want.replace(11 + block_size - 1, 1, "\r\n");
    EXPECT_EQ(test::read_file("out.cfg"), want);
}

/* The data's first bytes form a mark only where one is put: text that begins
   with the mark's bytes gets a mark in front, so that a read gives it back. */
TEST(TextWriter, ByteOrderMark)
{
    const std::string mark = "\xEF\xBB\xBF";
    struct mark_case {
        const char *what;
        bool put_mark;
        std::vector<std::string> texts;
        std::string bytes;
    };
    // An empty text does not count as the start of the data, so the text after it is still checked
    // for the mark's bytes. Once put_mark has been called, no further mark is added: such a text
    // then stands behind one mark, not two.
    const mark_case cases[] = {
        {"the mark put", true, {"[a]\n"}, mark + "[a]\r\n"},
        {"text beginning with the mark's bytes", false, {mark + "[a]\n"}, mark + mark + "[a]\r\n"},
        {"the same behind an empty text", false, {"", mark + "x"}, mark + mark + "x"},
        {"the mark put, then such text", true, {mark + "x"}, mark + mark + "x"},
        {"the mark's bytes further on", false, {"a", mark}, "a" + mark},
        {"half a mark first", false, {"\xEF\xBB" "x"}, "\xEF\xBB" "x"},
    };
    test::scratch_dir dir;
    for (const mark_case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("out.cfg");
        os_handle fd = os_open("out.cfg", open_write | open_create);
        {
            text_writer out(fd);
            // The mark goes in before any text, since it has its meaning at the very start of the
            // data.
            if (c.put_mark) out.put_mark();
            for (const std::string &t : c.texts) out.put(t);
            EXPECT_TRUE(out.flush());
        }
        os_close(fd);
        EXPECT_EQ(test::read_file("out.cfg"), c.bytes);
    }
}

TEST(TextWriter, ReportsAFullDisk)
{
    // On Linux every write to this device fails with ENOSPC, so a full disk can be had without
    // filling one.
    os_handle fd = os_open("/dev/full", open_write);
    ASSERT_NE(fd, os_handle::none);
    text_writer out(fd);
    out.put("a=1\n");
    // The failure is reported by flush and stays readable afterwards through failed() and error(),
    // so a caller can put several texts and check once at the end.
    EXPECT_FALSE(out.flush());
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), ENOSPC);
    os_close(fd);
}

} // namespace
