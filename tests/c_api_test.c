/* SPDX-License-Identifier: MIT */
/* Compiled as C99: the public header is plain C and the library links from
   a C program.  Writes a section, reads it back, and checks the values; then
   the calls with options: a note function, found flags, kept line ends and
   added rows. */
#include <cfgfile.h>

#include <stdio.h>
#include <string.h>

/* Counts the notes by kind. */
static void count_notes(void *context, const cfgfile_note *note)
{
    int *kinds = (int *)context;
    if (note->kind > 0 && note->kind < 16) ++kinds[note->kind];
}

/* The file's bytes equal want. */
static int holds(const char *path, const char *want)
{
    char got[256];
    size_t n;
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    n = fread(got, 1, sizeof got, f);
    fclose(f);
    return n == strlen(want) && memcmp(got, want, n) == 0;
}

static int with_options(config_entry *table)
{
    int kinds[16] = {0};
    unsigned char found[4] = {9, 9, 9, 9};
    cfgfile_options options = {0};
    FILE *f = fopen("c_api_test.cfg", "wb");
    if (!f) return 10;
    fputs("[c]\nflag = TRUE\nnumber=12x\nnmae=a\n", f);
    fclose(f);
    options.size = sizeof options;
    options.note = count_notes;
    options.context = kinds;
    options.found = found;
    if (input_config_with("c_api_test.cfg", table, "[c]", &options) != 1) return 11;
    if (kinds[CFGFILE_NOTE_NEAR_MISS] != 1 || kinds[CFGFILE_NOTE_BAD_VALUE] != 1 || kinds[CFGFILE_NOTE_UNKNOWN] != 1)
        return 12;
    if (found[0] != 0 || found[1] != 1 || found[2] != 0 || found[3] != 0) return 13;
    options.line_ends = CFGFILE_LINE_ENDS_KEEP;
    options.add_missing = 1;
    if (update_config_with("c_api_test.cfg", table, "[c]", &options) != 4) return 14;
    if (found[0] != 1 || found[1] != 1 || found[2] != 1 || found[3] != 1) return 15;
    if (!holds("c_api_test.cfg", "[c]\nflag = TRUE\nnumber=12\nnmae=a\nflag=TRUE\nratio=0.25\nname=from C\n"))
        return 16;
    return 0;
}

int main(void)
{
    int failed;
    static int16_t flag = 1;
    static int32_t number = -123456;
    static double ratio = 0.25;
    static char name[32] = "from C";
    config_entry table[] = {
        {"flag", CFG_BOOL, &flag, 0},
        {"number", CFG_LONG, &number, 0},
        {"ratio", CFG_DOUBLE, &ratio, 0},
        {"name", CFG_STRING, name, sizeof name},
        {NULL, 0, NULL, 0},
    };
    remove("c_api_test.cfg");
    if (update_config("c_api_test.cfg", table, "[c]") != 4) return 1;
    flag = 0;
    number = 0;
    ratio = 0;
    strcpy(name, "changed");
    if (input_config("c_api_test.cfg", table, "[c]") != 4) return 2;
    if (flag != 1 || number != -123456 || ratio != 0.25 || strcmp(name, "from C") != 0) return 3;
    if (strcmp(bool_names[0], "ERROR") != 0 || copy_file(NULL, NULL) != -1) return 4;
    failed = with_options(table);
    if (failed) return failed;
    remove("c_api_test.cfg");
    puts("C API ok");
    return 0;
}
