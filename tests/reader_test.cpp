// SPDX-License-Identifier: MIT
/* input_config: which lines of which section are read, the count, the
   message for invalid rows, and the results for files that cannot be read. */
#include "cfgfile.h"
#include "test_util.h"

#include <cstring>

namespace {

/* The demonstration's five settings, reset before each case. */
struct settings {
    // Where a case expects 1, -37 or "Default string", the field must still hold the value it
    // starts with here, so those results show that nothing usable was assigned.
    int16_t test1 = 1, test2 = 0, test3 = -37;
    int32_t test4 = 100000;
    char test5[253] = "Default string";

    // The rows point into this same object, so a copied settings would still have its table
    // writing to the original. The row with a null name ends the table.
    config_entry table[6] = {
        {"test1", CFG_BOOL, &test1, 0},   {"test2", CFG_BOOL, &test2, 0},
        {"test3", CFG_SHORT, &test3, 0},  {"test4", CFG_LONG, &test4, 0},
        {"test5", CFG_STRING, test5, 0},  {nullptr, 0, nullptr, 0},
    };
};

struct read_case {
    const char *what;
    std::string file;      /* LF line ends are written as CR LF */
    const char *section;
    // Counts assignments, not changed values: "test3=abc" with "test1=yes" gives 2 although both
    // fields keep their defaults. 0 means that the file was read but no row was assigned.
    int result;
    int16_t test1, test3;
    // nullptr leaves test5 unchecked, for the case whose value is 248 letters long.
    const char *test5;
};

// Must stay ahead of cases, whose initializers use it: objects in one source file are constructed
// in order of definition. The cases take 254 characters of it, the length at which a long line is
// split, so the text after them starts the second piece.
const std::string pad(260, 'x');

// The section text is compared as a prefix, without regard to case. "[TEST1" therefore matches
// "[TEST10]", and "" matches any line: with "test3=5" and then "test3=6", the first line is used
// up as the header and 6 is read.
const read_case cases[] = {
    {"the example file", test::fixture("example.cfg"), "[TEST1]", 4, 0, 12, "Hello, world"},
    {"header in other case, text after it", "[test1] old\ntest3=5\n", "[TEST1]", 1, 1, 5, "Default string"},
    {"[TEST10] is another section", "[TEST10]\ntest3=5\n[TEST1]\ntest3=6\n", "[TEST1]", 1, 1, 6, "Default string"},
    {"a prefix header text matches longer headers", "[TEST10]\ntest3=5\n", "[TEST1", 1, 1, 5, "Default string"},
    {"missing section", "[TEST2]\ntest3=5\n", "[TEST1]", 0, 1, -37, "Default string"},
    {"header is the last line", "test3=5\n[TEST1]", "[TEST1]", 0, 1, -37, "Default string"},
    {"header is the last line with its line end", "test3=5\n[TEST1]\n", "[TEST1]", 0, 1, -37, "Default string"},
    {"empty file", "", "[TEST1]", 0, 1, -37, "Default string"},
    {"null section reads ahead of the first header", "test3=5\n[TEST1]\ntest3=6\n", nullptr, 1, 1, 5, "Default string"},
    {"null section, header first", "[TEST1]\ntest3=6\n", nullptr, 0, 1, -37, "Default string"},
    {"empty section text takes the first line as header", "test3=5\ntest3=6\n", "", 1, 1, 6, "Default string"},
    {"the first matching line wins", "[TEST1]\ntest3=1\n[TEST1]\ntest3=2\n", "[TEST1]", 1, 1, 1, "Default string"},
    {"any line class can match", "test3=5\n#[TEST1]\n[TEST1]\ntest3=6\n", "test3", 0, 1, -37, "Default string"},
    {"blank before '[' or '#' makes an entry line", "[TEST1]\n [TEST2]\n #=x\ntest3=7\n", "[TEST1]", 1, 1, 7, "Default string"},
    {"names are not trimmed", "[TEST1]\ntest3 = 5\n", "[TEST1]", 0, 1, -37, "Default string"},
    {"delimiters ahead of name and value", "[TEST1]\n=test3=5\ntest1==FALSE\n", "[TEST1]", 2, 0, 5, "Default string"},
    {"a further '=' ends the value", "[TEST1]\ntest5=a=b\n", "[TEST1]", 1, 1, -37, "a"},
    {"a name alone assigns empty text, counted", "[TEST1]\ntest5\ntest3=\n", "[TEST1]", 2, 1, -37, ""},
    {"no number and no boolean still count", "[TEST1]\ntest3=abc\ntest1=yes\n", "[TEST1]", 2, 1, -37, "Default string"},
    {"blanks belong to the value", "[TEST1]\ntest5= two words \n", "[TEST1]", 1, 1, -37, " two words "},
    {"a name on two lines is assigned twice", "[TEST1]\ntest3=1\nTEST3=2\n", "[TEST1]", 2, 1, 2, "Default string"},
    {"comments are skipped", "[TEST1]\n#test3=1\ntest3=2\n", "[TEST1]", 1, 1, 2, "Default string"},
    {"LF-only file reads like CR LF", "[TEST1]\ntest1=false\ntest3=12\n", "[TEST1]", 2, 0, 12, "Default string"},
    {"byte 26 ends the data", std::string("[TEST1]\ntest3=3\n\x1atest1=FALSE\n"), "[TEST1]", 1, 1, 3, "Default string"},
    // The second piece of a long line begins with '[' and ends the section.
    {"a piece of a long line ends the section", "[TEST1]\ntest5=" + std::string(248, 'v') + "[x\ntest3=1\n", "[TEST1]", 1, 1, -37, nullptr},
    // The second piece begins with '#' and is skipped; its text would name test3.
    {"a piece of a long line is a comment", "[TEST1]\n" + pad.substr(0, 254) + "#test3=9\n", "[TEST1]", 0, 1, -37, "Default string"},
    {"a piece of a long line is an entry", "[TEST1]\n" + pad.substr(0, 254) + "test3=9\n", "[TEST1]", 1, 1, 9, "Default string"},
};

TEST(InputConfig, ReadsTheSection)
{
    test::scratch_dir dir;
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A text that already holds a CR is written as it is, so that its line ends are not
        // converted again.
        bool raw = c.file.find('\r') != std::string::npos;
        test::write_file("test.cfg", raw ? c.file : test::crlf(c.file));
        settings s;
        // Invalid rows are reported on stdout. This table has none, so even values that cannot be
        // converted must print nothing.
        std::string out = test::capture_stdout([&] { EXPECT_EQ(input_config("test.cfg", s.table, c.section), c.result); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(s.test1, c.test1);
        EXPECT_EQ(s.test3, c.test3);
        if (c.test5) {
            EXPECT_STREQ(s.test5, c.test5);
        }
    }
}

TEST(InputConfig, TwoRowsOfOneNameAreBothAssigned)
{
    test::scratch_dir dir;
    test::write_file("test.cfg", "[A]\r\nn=7\r\n");
    int16_t a = 0;
    int32_t b = 0;
    // The names differ only in case and the types differ. The single line n=7 fills both rows and
    // counts as 2, so the search must not stop at the first match.
    config_entry table[] = {{"n", CFG_SHORT, &a, 0}, {"N", CFG_LONG, &b, 0}, {nullptr, 0, nullptr, 0}};
    EXPECT_EQ(input_config("test.cfg", table, "[A]"), 2);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 7);
}

TEST(InputConfig, InvalidRowsPrintTheirLineNumber)
{
    test::scratch_dir dir;
    // Line numbers count from the line after the header, comments and the
    // pieces of a long line included.
    test::write_file("test.cfg", test::crlf("x=1\n[A]\n#c\nbad=1\n" + std::string(300, 'y') + "\nbad=2\ngood=3\n"));
    int16_t bad = 0, good = 0, later = 0;
    // Types 0, 12 and -1 are invalid. They stand before and after valid rows to show that an
    // invalid row does not end the search: the last "bad" row still gets 1 and then 2. With good=3
    // that makes three assignments.
    config_entry table[] = {
        {"bad", 0, &bad, 0}, {"bad", 12, &bad, 0}, {"good", CFG_SHORT, &good, 0},
        {"bad", -1, &bad, 0}, {"bad", CFG_SHORT, &later, 0}, {nullptr, 0, nullptr, 0},
    };
    std::string out = test::capture_stdout([&] { EXPECT_EQ(input_config("test.cfg", table, "[A]"), 3); });
    std::string three = "Error in Config file test.cfg on line 2\n";
    std::string five = "Error in Config file test.cfg on line 5\n";
    // Each of the two "bad" lines prints one message for each of the three invalid rows.
    EXPECT_EQ(out, three + three + three + five + five + five);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(good, 3);
    EXPECT_EQ(later, 2);
}

TEST(InputConfig, FilesThatCannotBeRead)
{
    test::scratch_dir dir;
    settings s;
    ::mkdir("dir.cfg", 0700);
    std::string out = test::capture_stdout([&] {
        EXPECT_EQ(input_config("missing.cfg", s.table, "[TEST1]"), -1);
        EXPECT_EQ(input_config(nullptr, s.table, "[TEST1]"), -1);
        // A directory can often be opened for reading on POSIX systems and fails only at the first
        // read, so this case differs from a missing file.
        EXPECT_EQ(input_config("dir.cfg", s.table, "[TEST1]"), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(s.test3, -37);
}

TEST(InputConfig, NullTableIsEmpty)
{
    test::scratch_dir dir;
    test::write_file("test.cfg", "[A]\r\nx=1\r\n");
    // The result is 0, not -1: the file is readable, but x=1 has no row to go to.
    EXPECT_EQ(input_config("test.cfg", nullptr, "[A]"), 0);
}

TEST(InputConfig, StringsAreCutToTheirSize)
{
    test::scratch_dir dir;
    // The line is 252 characters long, below the 254 at which it would be split, so only the row's
    // size can shorten the value.
    test::write_file("test.cfg", "[A]\r\ns=" + std::string(250, 'z') + "\r\n");
    char small[8];
    char standard[253];
    // Without zeros in the buffer, the comparison below holds only if the call writes the
    // terminator itself.
    std::memset(standard, '#', sizeof standard);
    // The size counts the terminator, so 8 bytes keep 7 letters. The row with size 0 must keep all
    // 250.
    config_entry table[] = {{"s", CFG_STRING, small, sizeof small}, {"s", CFG_STRING, standard, 0}, {nullptr, 0, nullptr, 0}};
    EXPECT_EQ(input_config("test.cfg", table, "[A]"), 2);
    EXPECT_EQ(std::string(small), std::string(7, 'z'));
    EXPECT_EQ(std::string(standard), std::string(250, 'z'));
}

} // namespace
