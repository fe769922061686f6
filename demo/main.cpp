// SPDX-License-Identifier: MIT
/*
 * The demonstration program: five options in a table, read from section
 * [TEST1] of "test.cfg" in the current directory, reset, and written into
 * section [TEST2] of the same file, with a report of the values after each
 * step.  It prints every result and ends with status 0 whatever they are.
 */
#include <cfgfile.h>

#include <cstdio>
#include <cstring>

namespace {

int16_t test1 = 1;
int16_t test2 = 0;
int16_t test3 = -37;
int32_t test4 = 100000;
char test5[80] = "Default string";

/* test5 gives its size, so a longer value in the file is cut to 79
   characters rather than written past the buffer. */
const config_entry test_table[] = {
    {"test1", CFG_BOOL, &test1, 0},
    {"test2", CFG_BOOL, &test2, 0},
    {"test3", CFG_SHORT, &test3, 0},
    {"test4", CFG_LONG, &test4, 0},
    {"test5", CFG_STRING, test5, sizeof test5},
    {nullptr, 0, nullptr, 0},
};

/* The report tests for zero: any value but 0 shows as TRUE. */
void report(const char *title)
{
    std::printf("%s:\ntest1 = %s\ntest2 = %s\ntest3 = %d\ntest4 = %ld\ntest5 = \"%s\"\n\n", title,
                test1 ? "TRUE" : "FALSE", test2 ? "TRUE" : "FALSE", static_cast<int>(test3),
                static_cast<long>(test4), test5);
}

} // namespace

int main()
{
    report("Defaults");
    std::printf("input_config() returned %d\n", input_config("test.cfg", test_table, "[TEST1]"));
    report("Options are now");

    test1 = 1;
    test2 = 0;
    test3 = -37;
    test4 = 100000;
    std::strcpy(test5, "Default value");
    std::printf("update_config() returned %d\n", update_config("test.cfg", test_table, "[TEST2]"));
    report("Options are now");
    return 0;
}
