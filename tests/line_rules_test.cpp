// SPDX-License-Identifier: MIT
/* The line rules, without files: classes, the section rule, the split and
   the name rule. */
#include "line_rules.h"

#include <gtest/gtest.h>

using namespace cfgfile::detail;

namespace {

TEST(LineRules, ClassIsTheFirstCharacter)
{
    EXPECT_EQ(classify("# x\n"), line_class::comment);
    EXPECT_EQ(classify("[A]\n"), line_class::header);
    EXPECT_EQ(classify(" [A]\n"), line_class::entry);
    EXPECT_EQ(classify(" #x\n"), line_class::entry);
    EXPECT_EQ(classify("\n"), line_class::entry);
}

struct section_case {
    std::string_view line;
    std::string_view section;
    bool matches;
};

const section_case section_cases[] = {
    {"[TEST1]\n", "[TEST1]", true},
    {"[test1]\n", "[TEST1]", true},
    {"[Test1] trailing\n", "[TEST1]", true},
    {"[TEST1]x\n", "[TEST1]", true},
    {"[TEST10]\n", "[TEST1]", false},   // the 7th character differs
    {"[TEST10]\n", "[TEST1", true},     // a prefix of it matches
    {" [TEST1]\n", "[TEST1]", false},
    {"[TEST 1]\n", "[TEST1]", false},
    {"[TEST", "[TEST1]", false},        // shorter than the header text
    {"[TEST1]", "[TEST1]", true},       // last line without a line end
    {"anything\n", "", true},           // an empty header text matches every line
    {"TEST1=5\n", "TEST1", true},       // any class of line takes part
    {"[\xc4]\n", "[\xe4]", false},      // only ASCII letters fold
    {"[TEST1]\n", "[TEST1]\n", true},   // the line end is a character
    {"[TEST1]\n", "[TEST1]\r", false},
};

TEST(LineRules, SectionRule)
{
    for (const section_case &c : section_cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + std::string(c.section));
        EXPECT_EQ(matches_section(c.line, c.section), c.matches);
    }
    EXPECT_FALSE(matches_section(std::string(254, '['), std::string(255, '[')));
}

struct split_case {
    std::string_view line;
    bool has_name;
    std::string_view name, value;
};

const split_case split_cases[] = {
    {"test3=12\n", true, "test3", "12"},
    {"test3==12\n", true, "test3", "12"},
    {"test3=12=13\n", true, "test3", "12"},
    {"=test3=12\n", true, "test3", "12"},
    {"test3=\n", true, "test3", ""},
    {"test3\n", true, "test3", ""},
    {"=test3\n", true, "test3", ""},
    {"test3 = 12\n", true, "test3 ", " 12"},
    {"test5=Hello, world\n", true, "test5", "Hello, world"},
    {"a\rb=1\n", true, "a", "b"},         // a lone CR is a delimiter
    {"test3=12", true, "test3", "12"},    // no line end
    {"=\n", false, "", ""},
    {"\n", false, "", ""},
    {"\r=\r", false, "", ""},
    {{"te\0st=1\n", 8}, true, "te", ""},  // NUL ends the texts
    {{"\0a=1\n", 5}, false, "", ""},
};

TEST(LineRules, Split)
{
    for (const split_case &c : split_cases) {
        SCOPED_TRACE(std::string(c.line));
        split_line s = split(c.line);
        EXPECT_EQ(s.has_name, c.has_name);
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.value, c.value);
    }
}

TEST(LineRules, NameRule)
{
    EXPECT_TRUE(names_row("test1", "test1"));
    EXPECT_TRUE(names_row("TEST1", "test1"));
    EXPECT_TRUE(names_row("Test1", "tEST1"));
    EXPECT_FALSE(names_row("test1 ", "test1"));
    EXPECT_FALSE(names_row(" test1", "test1"));
    EXPECT_FALSE(names_row("test", "test1"));
    EXPECT_FALSE(names_row("test1", nullptr));
    EXPECT_FALSE(names_row("\xc4", "\xe4"));
}

} // namespace
