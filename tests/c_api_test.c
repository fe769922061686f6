/* SPDX-License-Identifier: MIT */
/* Compiled as C99: the public header is plain C and the library links from
   a C program.  Writes a section, reads it back, and checks the values. */
#include <cfgfile.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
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
    remove("c_api_test.cfg");
    puts("C API ok");
    return 0;
}
