// SPDX-License-Identifier: MIT
/* input_config_with and update_config_with: the notes each file gives
   (kind, line, name, message), and that a note function changes nothing
   else (counts, variables, bytes) while nothing is printed; the found
   flags; the two line-end choices on LF, CR LF and mixed files; the rows
   add_missing adds; and options read no further than their size. */
#include "cfgfile.h"
#include "test_util.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* A server's settings, as a new user writes them, and one invalid row. */
struct settings {
    // These defaults have a second role: a row whose text does not convert keeps its default, and
    // an update writes the defaults into the file. The literals further down (host=localhost,
    // port=8080, timeout=2.5, level=3, verbose=FALSE) must change together with them.
    char host[64] = "localhost";
    int32_t port = 8080;
    double timeout = 2.5;
    int8_t level = 3;
    int16_t verbose = 0;
    int16_t bad = 0;
    // One flag per table row, the closing null row not counted. The start value 9 is neither 0 nor
    // 1, so a test can tell a flag that was cleared from one that was not touched.
    unsigned char found[6] = {9, 9, 9, 9, 9, 9};

    // The rows point into this same object, so a copied settings would still read and write the
    // variables of the one it was copied from; the tests build one in place and pass its table.
    // The null name ends the table. Type 99 makes "broken" the row that the cases expect to be
    // reported as invalid.
    config_entry table[7] = {
        {"host", CFG_STRING, host, sizeof host},
        {"port", CFG_LONG, &port, 0},
        {"timeout", CFG_DOUBLE, &timeout, 0},
        {"level", CFG_CHAR, &level, 0},
        {"verbose", CFG_BOOL, &verbose, 0},
        {"broken", 99, &bad, 0},
        {nullptr, 0, nullptr, 0},
    };

    // Flattens the five valid variables into one text, so that a run can be compared after its
    // settings object is gone; bad is left out. A fresh object gives
    // "localhost|8080|2.500000|3|0": to_string prints six decimals, and level comes out as a
    // number because int8_t is promoted to int.
    std::string values() const
    {
        return std::string(host) + "|" + std::to_string(port) + "|" + std::to_string(timeout) + "|" +
               std::to_string(level) + "|" + std::to_string(verbose);
    }
};

// A note with strings of its own, so that it stays readable after the callback has returned.
struct note {
    int kind;
    int line;
    std::string name;      /* "" for NULL */
    std::string message;   /* "" where the test does not look at it */
    // An empty message on either side matches any text, so a case that gives "" checks kind, line
    // and name only. The relation is therefore not transitive: two notes with different messages
    // can both equal a third without one.
    bool operator==(const note &o) const
    {
        return kind == o.kind && line == o.line && name == o.name && (message.empty() || o.message.empty() || message == o.message);
    }
};

// GoogleTest picks this up through the argument's namespace and prints notes readably when a
// comparison fails.
std::ostream &operator<<(std::ostream &os, const note &n)
{
    return os << "{" << n.kind << ", " << n.line << ", \"" << n.name << "\", \"" << n.message << "\"}";
}

// What collect fills through the context pointer. It must outlive the call it is passed to. path
// holds the file name of the latest note and stays empty if none arrives.
struct collected {
    std::vector<note> notes;
    std::string path;
};

// context must point to a collected, since the cast is unchecked. A null name is turned into ""
// because a std::string cannot be built from a null pointer; path and message are used without
// such a test and must be strings.
extern "C" void collect(void *context, const cfgfile_note *n)
{
    auto *c = static_cast<collected *>(context);
    c->path = n->path;
    /* One line of text, no line end. */
    EXPECT_EQ(std::strchr(n->message, '\n'), nullptr) << n->message;
    // Notes are appended as they arrive, so comparing the vectors also checks the order in which
    // they were given.
    c->notes.push_back({n->kind, n->line, n->name ? n->name : "", n->message});
}

enum class op { read, update };

struct notes_case {
    const char *what;
    op call;
    std::string file;   /* the file's bytes; "" with no_file: none */
    const char *section;
    // The complete list in order of arrival: an extra, a lacking or a swapped note fails the case.
    // Where one line gives two notes, as "port=-" does, the bad value comes before the repetition.
    std::vector<note> want;
};

// Compared by content to mean "write no file", which differs from "", an existing file of no
// bytes. The strings here are defined above the tables because globals of one source file are
// initialised in order of definition, and the tables copy them.
const std::string no_file = "<none>";
// The lengths are chosen against the reading of long lines in pieces of 254 characters. "host="
// and 249 x fill the first piece, so with 250 x the next one starts "x/port=1", and its name is
// "x/port". With exactly 249 x the tail is "port=1", which names a row and gives no further note.
const std::string x250(250, 'x');
// With 260 x, "host=" makes 265 characters and leaves a tail of 265 - 254 = 11 x; behind the 8
// characters of "[server]" the tail is 268 - 254 = 14 x. The cases expect these tails as unknown
// names.
const std::string x260(260, 'x');

const notes_case notes_cases[] = {
    {"a clean section gives no note", op::read, "[server]\nhost=a\nport=1\n", "[server]", {}},
    {"blanks around '=': near misses", op::read, "[server]\nhost = example.com\nport = 9000\n", "[server]",
     {{CFGFILE_NOTE_NEAR_MISS, 2, "host", ""}, {CFGFILE_NOTE_NEAR_MISS, 3, "port", ""}}},
    {"a tab-indented name", op::read, "[server]\n\tport=9000\n", "[server]",
     {{CFGFILE_NOTE_NEAR_MISS, 2, "port", "line 2: \"\tport\" names no row: the blanks and tabs around a name "
                                         "are part of it (without them it would name port)"}}},
    {"blanks, then a row's name and more", op::read, "[server]\n  port 9000\n", "[server]",
     {{CFGFILE_NOTE_NEAR_MISS, 2, "port", ""}}},
    {"a misspelt name", op::read, "[server]\nhsot=a\n", "[server]",
     {{CFGFILE_NOTE_UNKNOWN, 2, "hsot", "line 2: \"hsot\" names no row"}}},
    {"empty lines, delimiters only and comments give none", op::read, "[server]\n\n==\n#x=1\n", "[server]", {}},
    {"values that do not convert whole", op::read,
     "[server]\nport=abc\ntimeout=2,5\nlevel=300\nverbose=yes\nport=-\n", "[server]",
     {{CFGFILE_NOTE_BAD_VALUE, 2, "port",
       "line 2: the value \"abc\" of port holds no value of its type: the variable keeps its value"},
      {CFGFILE_NOTE_BAD_VALUE, 3, "timeout",
       "line 3: the value \"2,5\" of timeout holds more than a number: only the number in front was read"},
      {CFGFILE_NOTE_BAD_VALUE, 4, "level", "line 4: the value \"300\" of level holds a number beyond its type: it was stored wrapped around"},
      {CFGFILE_NOTE_BAD_VALUE, 5, "verbose", ""},
      {CFGFILE_NOTE_BAD_VALUE, 6, "port", ""},
      {CFGFILE_NOTE_REPEATED, 6, "port", "line 6 assigns port again: the last value read stays"}}},
    {"a floating number beyond its type", op::read, "[server]\ntimeout=1e999\n", "[server]",
     {{CFGFILE_NOTE_BAD_VALUE, 2, "timeout",
       "line 2: the value \"1e999\" of timeout holds a number beyond its type: the variable keeps its value"}}},
    {"numbers that fit give none", op::read, "[server]\nport= -2147483648\nlevel=-128\ntimeout=1e+006\n",
     "[server]", {}},
    {"a missing section", op::read, "[other]\nport=1\n", "[server]",
     {{CFGFILE_NOTE_NO_SECTION, 0, "", "the section's header line was not found"}}},
    {"a missing section, update", op::update, "[other]\nport=1\n", "[server]",
     {{CFGFILE_NOTE_NO_SECTION, 0, "", ""}, {CFGFILE_NOTE_TABLE, 0, "broken", "Error in Config structure (Contact author)."}}},
    /* The tail of a 250-character value is read as a line of its own. */
    {"a long line", op::read, "[server]\nhost=" + x250 + "/port=1\nlevel=2\n", "[server]",
     {{CFGFILE_NOTE_LONG_LINE, 2, "",
       "line 2 is longer than 253 characters: its tail was read as lines of their own"},
      {CFGFILE_NOTE_UNKNOWN, 2, "x/port", ""}}},
    {"a long line's tail piece that names a row", op::read, "[server]\nhost=" + std::string(249, 'x') + "port=1\n",
     "[server]", {{CFGFILE_NOTE_LONG_LINE, 2, "", ""}}},
    {"a long header line: its tail is a section line", op::read, "[server]" + x260 + "\nport=1\n", "[server]",
     {{CFGFILE_NOTE_LONG_LINE, 1, "", ""}, {CFGFILE_NOTE_UNKNOWN, 1, std::string(14, 'x'), ""}}},
    {"a row on two lines", op::read, "[server]\nport=1\n#\nport=2\n", "[server]",
     {{CFGFILE_NOTE_REPEATED, 4, "port", ""}}},
    /* The message keeps the number counted from the header; line is the
       file's. */
    {"an invalid row named", op::read, "# top\n\n[server]\n# c\nbroken=1\n", "[server]",
     {{CFGFILE_NOTE_FILE, 5, "broken", "Error in Config file notes.cfg on line 2"}}},
    {"an invalid row named after a long line", op::read, "[server]\nhost=" + x260 + "\nbroken=1\n", "[server]",
     {{CFGFILE_NOTE_LONG_LINE, 2, "", ""}, {CFGFILE_NOTE_UNKNOWN, 2, std::string(11, 'x'), ""},
      {CFGFILE_NOTE_FILE, 3, "broken", "Error in Config file notes.cfg on line 3"}}},
    {"update: an invalid row named", op::update, "[server]\nbroken=1\nport=1\n", "[server]",
     {{CFGFILE_NOTE_FILE, 2, "broken", "Error in Config file notes.cfg on line 1"}}},
    {"update: a new file", op::update, no_file, "[server]",
     {{CFGFILE_NOTE_TABLE, 0, "broken", "Error in Config structure (Contact author)."}}},
    {"update: near miss and unknown lines are kept", op::update, "[server]\nport = 9000\nhsot=a\n", "[server]",
     {{CFGFILE_NOTE_NEAR_MISS, 2, "port",
       "line 2: \"port \" names no row and was kept as it is: the blanks and tabs around a name are part of it "
       "(without them it would name port)"},
      {CFGFILE_NOTE_UNKNOWN, 3, "hsot", ""}}},
    {"update: a row on two lines", op::update, "[server]\nport=1\nport=2\n", "[server]",
     {{CFGFILE_NOTE_REPEATED, 3, "port", "line 3 names port again: each of its lines gets the value"}}},
    {"update: a long line rewritten", op::update, "[server]\nhost=" + x260 + "\n", "[server]",
     {{CFGFILE_NOTE_LONG_LINE, 2, "", ""}}},
    {"the null section", op::read, "hsot=1\n[server]\n", nullptr, {{CFGFILE_NOTE_UNKNOWN, 1, "hsot", ""}}},
};

// All that one call leaves behind, copied out so that two runs can be compared after their
// directories and variables are gone.
struct outcome {
    int result;
    std::string values, bytes, printed;
};

/* One call on a fresh copy of the case's file. */
outcome run(const notes_case &c, const cfgfile_options *options, bool with)
{
    // Declared first and therefore destroyed last, after notes.cfg has been written, used and read
    // back.
    test::scratch_dir dir;
    // With no_file nothing is written, so an update starts from a missing file and has to create
    // it.
    if (c.file != no_file) test::write_file("notes.cfg", c.file);
    settings s;
    outcome o{};
    // The lambda captures by reference: the call's result goes straight into o, while the captured
    // text comes back as the return value.
    o.printed = test::capture_stdout([&] {
        if (c.call == op::read) {
            // With with false the plain function is called and options is ignored; that run is the
            // yardstick for the others.
            o.result = with ? input_config_with("notes.cfg", s.table, c.section, options)
                            : input_config("notes.cfg", s.table, c.section);
        } else {
            o.result = with ? update_config_with("notes.cfg", s.table, c.section, options)
                            : update_config("notes.cfg", s.table, c.section);
        }
    });
    o.values = s.values();
    o.bytes = test::read_file("notes.cfg");
    return o;
}

// Each case is run four times from the same starting state: the plain call, NULL options, options
// that are all zero but for the size, and options with a note function. The plain run supplies the
// expected result, variables, bytes and text; the table supplies only the notes.
TEST(Notes, EachFileGivesItsNotesAndNothingElseChanges)
{
    for (const notes_case &c : notes_cases) {
        SCOPED_TRACE(c.what);
        outcome plain = run(c, nullptr, false);

        /* NULL options and zero options are the plain call, message for
           message. */
        cfgfile_options none{};
        // The size has to be set even here: it puts all the fields within reach, so the run shows
        // that their zero values switch nothing on. A size of 0 would leave them unread and test
        // something else.
        none.size = sizeof none;
        // The casts give both elements one type, without which the list's element type could not
        // be deduced.
        for (const cfgfile_options *options : {static_cast<const cfgfile_options *>(nullptr), static_cast<const cfgfile_options *>(&none)}) {
            outcome same = run(c, options, true);
            EXPECT_EQ(same.result, plain.result);
            EXPECT_EQ(same.values, plain.values);
            EXPECT_EQ(same.bytes, plain.bytes);
            EXPECT_EQ(same.printed, plain.printed);
        }

        // A new collector for each case, so that notes of an earlier case cannot slip into this
        // comparison.
        collected got;
        cfgfile_options options{};
        options.size = sizeof options;
        options.note = collect;
        options.context = &got;
        outcome noted = run(c, &options, true);
        EXPECT_EQ(noted.result, plain.result);
        EXPECT_EQ(noted.values, plain.values);
        EXPECT_EQ(noted.bytes, plain.bytes);
        // Empty even in the cases where the plain call prints an error: with a note function the
        // text goes there instead.
        EXPECT_EQ(noted.printed, "");
        EXPECT_EQ(got.notes, c.want);
        // Without a note path was never set, so it can be checked only if one arrived.
        if (!got.notes.empty()) {
            EXPECT_EQ(got.path, "notes.cfg");
        }

        /* The first two kinds carry what would have been printed. */
        std::string messages;
        for (const note &n : got.notes) {
            if (n.kind == CFGFILE_NOTE_TABLE || n.kind == CFGFILE_NOTE_FILE) messages += n.message + "\n";
        }
        EXPECT_EQ(messages, plain.printed);
    }
}

// The flags expected after one call, in the order of the settings table.
struct found_case {
    const char *what;
    op call;
    std::string file;
    int add_missing;
    std::vector<unsigned char> want;   /* host port timeout level verbose broken */
};

// A flag tells that the row was named, not that its value was usable: "port=abc" sets port's flag
// though the variable keeps 8080. The invalid row's flag is 0 in all cases, even where the file
// names it. For an update, rows written into a new file, an appended section or by add_missing
// count like rewritten ones.
const found_case found_cases[] = {
    {"read: the rows named, a bad value included", op::read, "[server]\nport=abc\nPORT=1\nverbose=TRUE\n", 0,
     {0, 1, 0, 0, 1, 0}},
    {"read: near misses, unknown names and comments find nothing", op::read,
     "[server]\nhost =a\n#port=1\nhsot=1\nbroken=1\n", 0, {0, 0, 0, 0, 0, 0}},
    {"read: a missing section", op::read, "[x]\nport=1\n", 0, {0, 0, 0, 0, 0, 0}},
    {"read: no file (-1)", op::read, no_file, 0, {0, 0, 0, 0, 0, 0}},
    {"update: the rows written", op::update, "[server]\nport=1\ntimeout=1\nbroken=1\n", 0, {0, 1, 1, 0, 0, 0}},
    {"update: a new file", op::update, no_file, 0, {1, 1, 1, 1, 1, 0}},
    {"update: an appended section", op::update, "[x]\n", 0, {1, 1, 1, 1, 1, 0}},
    {"update: add_missing", op::update, "[server]\nport=1\n", 1, {1, 1, 1, 1, 1, 0}},
};

// The flags start as 9, so each expected 0 shows that the call cleared the flag, also where the
// file is missing and the call fails.
TEST(Notes, FoundFlags)
{
    for (const found_case &c : found_cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        if (c.file != no_file) test::write_file("f.cfg", c.file);
        settings s;
        cfgfile_options options{};
        options.size = sizeof options;
        // The array must have a byte for each row in front of the null row, here six.
        options.found = s.found;
        options.add_missing = c.add_missing;
        // Keeps the invalid row's message out of the test output; the call's result is not looked
        // at here.
        test::capture_stdout([&] {
            if (c.call == op::read) input_config_with("f.cfg", s.table, "[server]", &options);
            else update_config_with("f.cfg", s.table, "[server]", &options);
        });
        EXPECT_EQ(std::vector<unsigned char>(s.found, s.found + 6), c.want);
    }
}

// The file does name port, yet its flag must end as 0, since the failing update wrote no row.
TEST(Notes, FoundFlagsAreClearedByAFailingUpdate)
{
    test::scratch_dir dir;
    test::write_file("f.cfg", "[server]\nport=1\n");
    // A directory now holds the name, so no file can be opened for writing under it. ASSERT ends
    // the test if this fails, as the update would then succeed and the checks below would mean
    // nothing.
    ASSERT_EQ(mkdir("temp.$$$", 0700), 0);   /* the temporary file cannot be made */
    settings s;
    cfgfile_options options{};
    options.size = sizeof options;
    options.found = s.found;
    EXPECT_EQ(update_config_with("f.cfg", s.table, "[server]", &options), -1);
    EXPECT_EQ(std::vector<unsigned char>(s.found, s.found + 6), std::vector<unsigned char>(6, 0));
}

// One file with its two expected forms after an update that holds port as 8080.
struct line_end_case {
    const char *what;
    std::string file;
    std::string crlf_want;   /* CFGFILE_LINE_ENDS_CRLF */
    std::string keep_want;   /* CFGFILE_LINE_ENDS_KEEP */
};

// With KEEP the file's first line end is used for the lines the update writes. In "mixed, LF
// first" the rewritten port line gets LF though it had CR LF, while the header and x keep their CR
// LF; with CRLF all lines are converted. A last line without an end gets one only if something is
// appended behind it: "a=1" does, "[server]" alone stays as it is. Byte 26 and what follows it are
// gone from both results.
const line_end_case line_end_cases[] = {
    {"LF file, values as held: unchanged", "# c\n[server]\nport=8080\nother=1\n[next]\nx=1\n",
     "# c\r\n[server]\r\nport=8080\r\nother=1\r\n[next]\r\nx=1\r\n",
     "# c\n[server]\nport=8080\nother=1\n[next]\nx=1\n"},
    {"LF file, a value changed", "[server]\nport=1\n", "[server]\r\nport=8080\r\n", "[server]\nport=8080\n"},
    {"CR LF file", "[server]\r\nport=1\r\nx=2\r\n", "[server]\r\nport=8080\r\nx=2\r\n",
     "[server]\r\nport=8080\r\nx=2\r\n"},
    /* The first line end decides; the copied lines keep theirs. */
    {"mixed, LF first", "a=1\n[server]\r\nport=1\r\nx=2\r\ny=3\n", "a=1\r\n[server]\r\nport=8080\r\nx=2\r\ny=3\r\n",
     "a=1\n[server]\r\nport=8080\nx=2\r\ny=3\n"},
    {"mixed, CR LF first", "a=1\r\n[server]\nport=1\nx=2\n", "a=1\r\n[server]\r\nport=8080\r\nx=2\r\n",
     "a=1\r\n[server]\nport=8080\r\nx=2\n"},
    {"LF file without the section: appended in LF", "a=1\nb=2",
     "a=1\r\nb=2\r\n[server]\r\nport=8080\r\n", "a=1\nb=2\n[server]\nport=8080\n"},
    {"no line end at all: CR LF", "[server]", "[server]", "[server]"},
    {"no line end, appended: CR LF", "a=1", "a=1\r\n[server]\r\nport=8080\r\n", "a=1\r\n[server]\r\nport=8080\r\n"},
    {"a lone CR is a character", "[server]\rx\nport=1\n", "[server]\rx\r\nport=8080\r\n", "[server]\rx\nport=8080\n"},
    {"LF file, byte 26 ends the data", "[server]\nport=1\n\x1a" "rest\r\n", "[server]\r\nport=8080\r\n",
     "[server]\nport=8080\n"},
    {"a mark in front stays", "\xEF\xBB\xBF[server]\nport=1\n", "\xEF\xBB\xBF[server]\r\nport=8080\r\n",
     "\xEF\xBB\xBF[server]\nport=8080\n"},
    /* Beyond the first block, in the pieces copied in bulk. */
    {"LF file, a long one", std::string(70000, '#') + "\n[server]\nport=1\n" + std::string(70000, '#') + "\n",
     std::string(70000, '#') + "\r\n[server]\r\nport=8080\r\n" + std::string(70000, '#') + "\r\n",
     std::string(70000, '#') + "\n[server]\nport=8080\n" + std::string(70000, '#') + "\n"},
};

// Runs each file with both line-end choices, with and without a note function; the bytes must not
// depend on the latter. The collected notes are not compared here.
TEST(Notes, LineEnds)
{
    for (const line_end_case &c : line_end_cases) {
        // keep also serves as a truth value below, which relies on CFGFILE_LINE_ENDS_CRLF being 0
        // and CFGFILE_LINE_ENDS_KEEP not.
        for (int keep : {CFGFILE_LINE_ENDS_CRLF, CFGFILE_LINE_ENDS_KEEP}) {
            for (bool noted : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (keep ? ", kept" : ", CR LF") + (noted ? ", with notes" : ""));
                // Made anew in the innermost loop, because the update rewrites the file and the
                // next combination needs the original bytes.
                test::scratch_dir dir;
                test::write_file("f.cfg", c.file);
                int32_t port = 8080;
                config_entry table[] = {{"port", CFG_LONG, &port, 0}, {nullptr, 0, nullptr, 0}};
                collected got;
                cfgfile_options options{};
                options.size = sizeof options;
                options.line_ends = keep;
                if (noted) {
                    options.note = collect;
                    options.context = &got;
                }
                // Only a failure is ruled out; the number of rows written is not compared.
                EXPECT_GE(update_config_with("f.cfg", table, "[server]", &options), 0);
                EXPECT_EQ(test::read_file("f.cfg"), keep ? c.keep_want : c.crlf_want);
            }
        }
    }
}

// A file that does not exist has no line end to keep, so even KEEP gives CR LF. The result 1 is
// the one row written.
TEST(Notes, LineEndsOfANewFile)
{
    test::scratch_dir dir;
    int32_t port = 1;
    config_entry table[] = {{"port", CFG_LONG, &port, 0}, {nullptr, 0, nullptr, 0}};
    cfgfile_options options{};
    options.size = sizeof options;
    options.line_ends = CFGFILE_LINE_ENDS_KEEP;
    EXPECT_EQ(update_config_with("f.cfg", table, "[s]", &options), 1);
    EXPECT_EQ(test::read_file("f.cfg"), "[s]\r\nport=1\r\n");
}

// An update with add_missing set: the file before, the count returned and the file after. Both
// texts are written with LF here and converted by the test.
struct add_case {
    const char *what;
    std::string file;
    const char *section;
    int result;
    std::string want;   /* LF as CR LF on disk */
};

// The rows that port's own line leaves missing, in table order. "host=localhost" and its line end
// are 15 characters, so added.substr(15) starts at timeout; the cases use it where port must stand
// between host and timeout. Another host default needs another offset.
const std::string added = "host=localhost\ntimeout=2.5\nlevel=3\nverbose=FALSE\n";

// The result is 5 throughout: rewritten and added rows count alike, and the invalid row is not
// added. New rows go behind the section's last line that holds a name, known or not, so comments
// and blank lines at its end stay last. The near miss "port = 9000" also sets that place, although
// it does not stand for the row port. With no such line they follow the header.
const add_case add_cases[] = {
    {"behind the last line naming something", "[server]\nport=1\n\n# end\n[next]\nhost=x\n", "[server]", 5,
     "[server]\nport=8080\n" + added + "\n# end\n[next]\nhost=x\n"},
    {"an unknown name counts as naming something", "[server]\nport=1\n#c\nother=1\n\n", "[server]", 5,
     "[server]\nport=8080\n#c\nother=1\n" + added + "\n"},
    {"blank lines and comments between named lines stay", "[server]\nport=1\n\n#c\nhost=h\n#end\n", "[server]", 5,
     "[server]\nport=8080\n\n#c\nhost=localhost\ntimeout=2.5\nlevel=3\nverbose=FALSE\n#end\n"},
    {"behind the header when nothing is named", "[server]\n# only a comment\n\n[next]\n", "[server]", 5,
     "[server]\nhost=localhost\nport=8080\ntimeout=2.5\nlevel=3\nverbose=FALSE\n# only a comment\n\n[next]\n"},
    {"a header on the last line without line end", "[server]", "[server]", 5,
     "[server]\nhost=localhost\nport=8080\ntimeout=2.5\nlevel=3\nverbose=FALSE\n"},
    {"the last line without line end", "[server]\nport=1", "[server]", 5, "[server]\nport=8080\n" + added},
    {"an unknown last line without line end", "[server]\nother=1", "[server]", 5,
     "[server]\nother=1\nhost=localhost\nport=8080\n" + added.substr(15)},
    /* The near miss stays, and the row gets a line of its own. */
    {"a near miss does not count", "[server]\nport = 9000\n", "[server]", 5,
     "[server]\nport = 9000\nhost=localhost\nport=8080\n" + added.substr(15)},
    {"nothing missing: as without", "[server]\nhost=a\nport=1\ntimeout=1\nlevel=1\nverbose=1\n#x\n", "[server]", 5,
     "[server]\nhost=localhost\nport=8080\ntimeout=2.5\nlevel=3\nverbose=FALSE\n#x\n"},
    {"the null section", "port=1\n#c\n[next]\n", nullptr, 5, "port=8080\n" + added + "#c\n[next]\n"},
    {"no section: appended with all rows, as without", "[x]\n", "[server]", 5,
     "[x]\n[server]\nhost=localhost\nport=8080\n" + added.substr(15)},
};

TEST(Notes, AddMissing)
{
    for (const add_case &c : add_cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        // line_ends stays 0, so the output has CR LF; the input is converted as well, which leaves
        // the rows as the only difference.
        test::write_file("f.cfg", test::crlf(c.file));
        settings s;
        cfgfile_options options{};
        options.size = sizeof options;
        options.add_missing = 1;
        int result = 0;
        test::capture_stdout([&] { result = update_config_with("f.cfg", s.table, c.section, &options); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(test::read_file("f.cfg"), test::crlf(c.want));
    }
}

TEST(Notes, AddMissingTellsOfANearMiss)
{
    test::scratch_dir dir;
    test::write_file("f.cfg", "[server]\nport = 9000\nhost = a\nhost=b\n");
    settings s;
    collected got;
    cfgfile_options options{};
    options.size = sizeof options;
    options.add_missing = 1;
    options.note = collect;
    options.context = &got;
    EXPECT_EQ(update_config_with("f.cfg", s.table, "[server]", &options), 5);
    std::vector<note> want = {
        {CFGFILE_NOTE_NEAR_MISS, 3, "host",
         "line 3 names no row and was kept as it is: the blanks and tabs around its name are part of it (without "
         "them it would name host)"},
        {CFGFILE_NOTE_NEAR_MISS, 2, "port",
         "line 2 names no row: the blanks and tabs around its name are part of it (without them it would name "
         "port); port was added to the section, so the file now holds both"},
    };
    EXPECT_EQ(got.notes, want);
    EXPECT_EQ(test::read_file("f.cfg"),
              test::crlf("[server]\nport = 9000\nhost = a\nhost=localhost\nport=8080\ntimeout=2.5\nlevel=3\nverbose=FALSE\n"));
}

// The first update adds four rows; the second finds all five named, rewrites them with the same
// values and must leave the bytes alone.
TEST(Notes, ARepeatedUpdateAddsNothingMore)
{
    test::scratch_dir dir;
    test::write_file("f.cfg", "[server]\nport=1\n# end\n");
    settings s;
    cfgfile_options options{};
    options.size = sizeof options;
    options.add_missing = 1;
    options.line_ends = CFGFILE_LINE_ENDS_KEEP;
    test::capture_stdout([&] { update_config_with("f.cfg", s.table, "[server]", &options); });
    std::string once = test::read_file("f.cfg");
    test::capture_stdout([&] { update_config_with("f.cfg", s.table, "[server]", &options); });
    EXPECT_EQ(test::read_file("f.cfg"), once);
    // Without this check an update that adds nothing at all would pass as well. KEEP leaves the
    // file in LF, so the text needs no conversion.
    EXPECT_EQ(once, "[server]\nport=8080\nhost=localhost\ntimeout=2.5\nlevel=3\nverbose=FALSE\n# end\n");
}

/* A caller built against an older, shorter cfgfile_options: the fields
   beyond its size are not read, whatever the bytes there hold. */
TEST(Notes, NoFieldBeyondSizeIsRead)
{
    // Wraps the full structure, so the bytes behind the stated size exist and can be filled with
    // garbage.
    struct older {
        cfgfile_options head;
    } o;
    std::memset(&o, 0xff, sizeof o);   /* every field beyond size is garbage */
    // Must follow the memset, which overwrites size, note and context as well. The size ends just
    // in front of found, so note and context are inside it, while found, line_ends and add_missing
    // hold garbage that would take effect if read.
    o.head.size = offsetof(cfgfile_options, found);
    collected got;
    o.head.note = collect;
    o.head.context = &got;

    test::scratch_dir dir;
    test::write_file("f.cfg", "[server]\nport = 1\n");
    settings s;
    // "port " is a near miss, so no row is written. Had the garbage in add_missing been read, the
    // five valid rows would have been added.
    EXPECT_EQ(update_config_with("f.cfg", s.table, "[server]", &o.head), 0);
    /* No found flags written, no line ends kept, nothing added. */
    EXPECT_EQ(std::vector<unsigned char>(s.found, s.found + 6), std::vector<unsigned char>(6, 9));
    EXPECT_EQ(test::read_file("f.cfg"), "[server]\r\nport = 1\r\n");
    // ASSERT, because the next line indexes the first note.
    ASSERT_EQ(got.notes.size(), 1u);
    EXPECT_EQ(got.notes[0].kind, CFGFILE_NOTE_NEAR_MISS);

    /* A size of 0 reads no field at all: the messages are printed. */
    o.head.size = 0;
    test::write_file("f.cfg", "[server]\nbroken=1\n");
    std::string printed = test::capture_stdout([&] { input_config_with("f.cfg", s.table, "[server]", &o.head); });
    EXPECT_EQ(printed, "Error in Config file f.cfg on line 1\n");
    EXPECT_EQ(got.notes.size(), 1u);
}

// Failing calls return -1 and set errno; a successful one leaves it as it was.
TEST(Notes, TheResultsAndErrnoAreThePlainCalls)
{
    test::scratch_dir dir;
    settings s;
    cfgfile_options options{};
    options.size = sizeof options;
    options.found = s.found;
    // Cleared before each failing call, so that the value checked afterwards comes from that call
    // and not from an earlier one.
    errno = 0;
    EXPECT_EQ(input_config_with(nullptr, s.table, "[s]", &options), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Reading a missing file is an error, while an update would create it.
    EXPECT_EQ(input_config_with("missing.cfg", s.table, "[s]", &options), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // A section name holding a line end is refused, as it could not be written as one header line.
    EXPECT_EQ(update_config_with("f.cfg", s.table, "[s\n]", &options), -1);
    EXPECT_EQ(errno, EINVAL);
    // The flags started as 9, so the failing calls have cleared them.
    EXPECT_EQ(std::vector<unsigned char>(s.found, s.found + 6), std::vector<unsigned char>(6, 0));
    // Set to a value of its own before a call that succeeds: errno must still hold it afterwards,
    // whatever the update did internally.
    errno = 1234;
    test::capture_stdout([&] { EXPECT_EQ(update_config_with("f.cfg", s.table, "[s]", &options), 5); });
    EXPECT_EQ(errno, 1234);
}

} // namespace
