/* SPDX-License-Identifier: MIT */
/* Compiled as C11: the row macros give exactly the rows written out by hand
   (name, code, address, size), in a static table, in one of CFG_TABLE and in
   one of automatic variables and members, and a table of them works with the library.  The
   compile tests (compile/) also compile it with each compiler as C11 and
   C17, where it must give no diagnostic. */
#include <cfgfile.h>

#include <stdio.h>
#include <string.h>

static int8_t level = -5;
static int16_t verbose = 1;
static int16_t retries = 3;
static int32_t port = 8080;
static uint16_t umask_bits = 022;
static uint32_t mode = 0755;
static uint16_t mask = 0xff;
static uint32_t flags = 0xdeadbeef;
static float scale = 1.5f;
static double timeout = 2.5;
static char host[64] = "localhost";
static char tag[1] = "";

static const config_entry checked[] = {
    CFG_ROW_CHAR("level", level),
    CFG_ROW_BOOL("verbose", verbose),
    CFG_ROW_SHORT("retries", retries),
    CFG_ROW_LONG("port", port),
    CFG_ROW_OCT_SHORT("umask", umask_bits),
    CFG_ROW_OCT_LONG("mode", mode),
    CFG_ROW_HEX_SHORT("mask", mask),
    CFG_ROW_HEX_LONG("flags", flags),
    CFG_ROW_FLOAT("scale", scale),
    CFG_ROW_DOUBLE("timeout", timeout),
    CFG_ROW_STRING("host", host),
    CFG_ROW_STRING("tag", tag),
    CFG_ROW_END
};

/* The same rows through CFG_TABLE, which adds the end row. */
CFG_TABLE(tabled,
    CFG_ROW_CHAR("level", level),
    CFG_ROW_BOOL("verbose", verbose),
    CFG_ROW_SHORT("retries", retries),
    CFG_ROW_LONG("port", port),
    CFG_ROW_OCT_SHORT("umask", umask_bits),
    CFG_ROW_OCT_LONG("mode", mode),
    CFG_ROW_HEX_SHORT("mask", mask),
    CFG_ROW_HEX_LONG("flags", flags),
    CFG_ROW_FLOAT("scale", scale),
    CFG_ROW_DOUBLE("timeout", timeout),
    CFG_ROW_STRING("host", host),
    CFG_ROW_STRING("tag", tag));

static const config_entry by_hand[] = {
    {"level", CFG_CHAR, &level, 0},
    {"verbose", CFG_BOOL, &verbose, 0},
    {"retries", CFG_SHORT, &retries, 0},
    {"port", CFG_LONG, &port, 0},
    {"umask", CFG_OCT_SHORT, &umask_bits, 0},
    {"mode", CFG_OCT_LONG, &mode, 0},
    {"mask", CFG_HEX_SHORT, &mask, 0},
    {"flags", CFG_HEX_LONG, &flags, 0},
    {"scale", CFG_FLOAT, &scale, 0},
    {"timeout", CFG_DOUBLE, &timeout, 0},
    {"host", CFG_STRING, host, sizeof host},
    {"tag", CFG_STRING, tag, 1},
    {NULL, 0, NULL, 0}
};

#define ROWS (sizeof by_hand / sizeof by_hand[0])

static int failures = 0;

static void same_rows(const char *what, const config_entry *got, const config_entry *want, size_t n)
{
    size_t i;
    for (i = 0; i < n; ++i) {
        if (strcmp(got[i].name ? got[i].name : "", want[i].name ? want[i].name : "") != 0 ||
            (got[i].name == NULL) != (want[i].name == NULL) || got[i].type != want[i].type || got[i].value != want[i].value ||
            got[i].size != want[i].size) {
            printf("%s: row %u differs\n", what, (unsigned)i);
            ++failures;
        }
    }
}

int main(void)
{
    struct { int32_t port; char name[16]; } local = {1, "x"};
    uint16_t bits = 0;
    config_entry local_checked[] = {
        CFG_ROW_LONG("port", local.port),
        CFG_ROW_STRING("name", local.name),
        CFG_ROW_HEX_SHORT("bits", bits),
        CFG_ROW_END
    };
    config_entry local_by_hand[] = {
        {"port", CFG_LONG, &local.port, 0},
        {"name", CFG_STRING, local.name, sizeof local.name},
        {"bits", CFG_HEX_SHORT, &bits, 0},
        {NULL, 0, NULL, 0}
    };

    if (sizeof checked != sizeof by_hand || sizeof tabled != sizeof by_hand) {
        puts("the tables differ in length");
        return 1;
    }
    same_rows("static table", checked, by_hand, ROWS);
    same_rows("CFG_TABLE", tabled, by_hand, ROWS);
    same_rows("automatic table", local_checked, local_by_hand, 4);

    /* The checked table through the library: written, changed, read back. */
    remove("c11_rows_test.cfg");
    if (update_config("c11_rows_test.cfg", checked, "[c11]") != 12) ++failures;
    port = 0;
    flags = 0;
    strcpy(host, "changed");
    if (input_config("c11_rows_test.cfg", checked, "[c11]") != 12) ++failures;
    if (port != 8080 || flags != 0xdeadbeef || strcmp(host, "localhost") != 0) ++failures;
    remove("c11_rows_test.cfg");

    if (failures) {
        printf("%d failures\n", failures);
        return 1;
    }
    puts("C11 rows ok");
    return 0;
}
