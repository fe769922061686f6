/* SPDX-License-Identifier: MIT */
/* One-row programs for the C11 row macros, compiled but never run.  Each
   test defines one case, CASE_<name>: CASE_plain must compile without a
   diagnostic as C89 and C99, the CASE_c99_ ones must be rejected there with
   the name that says the rows need C11, every other case must be rejected
   as C11 with the message the test expects.  Each wrong row compiles without a warning
   when written by hand, and breaks at run time as its comment says. */
#include <cfgfile.h>

#if defined(CASE_plain)
/* Before C11 the header is what it always was: plain rows, ended by a
   plain end row or CFG_ROW_END; the checks' helpers are not there.  (The
   checked rows' good case is c11_rows_test.c.) */
#if defined(CFG_ROW_CHECK_) || defined(CFG_ROW_KIND_)
#error "the row checks' helpers are visible before C11"
#endif
static int32_t port = 8080;
static char host[64] = "localhost";
static const config_entry table[] = {
    {"port", CFG_LONG, &port, 0},
    {"host", CFG_STRING, host, sizeof host},
    {NULL, 0, NULL, 0}
};
static const config_entry ended[] = {
    {"port", CFG_LONG, &port, 0},
    CFG_ROW_END
};
int count(void);
int count(void)
{
    return input_config("app.cfg", table, "[server]") + input_config("app.cfg", ended, "[server]");
}

#elif defined(CASE_c99_row) || defined(CASE_c99_table)
/* A checked row or table in C99: without a hint the compiler would only
   call CFG_ROW_LONG an implicitly declared function. */
static int32_t port = 8080;
#if defined(CASE_c99_row)
static const config_entry table[] = {
    CFG_ROW_LONG("port", port),
    {NULL, 0, NULL, 0}
};
#else
CFG_TABLE(table, {"port", CFG_LONG, &port, 0});
#endif
int count(void);
int count(void)
{
    return input_config("app.cfg", table, "[server]");
}

#else
#include <stdbool.h>

#if defined(CASE_long_at_int16)        /* 100000 reads -31072; 2 bytes behind it overwritten */
static int16_t variable;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_long_at_long)       /* "-1" reads back as 4294967295 */
static long variable;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_long_at_const)      /* a write into read-only storage */
static const int32_t variable = 1;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_long_at_readonly_long) /* read-only, and 32 bits of its 64 */
static const long variable = 1;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_long_at_uint32)     /* 4294967295 reads back as -1 */
static uint32_t variable;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_long_at_array)      /* a text's bytes taken for a number */
static char variable[8];
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_bool_at_bool)       /* 1 byte behind it overwritten */
static bool variable;
#define ROW CFG_ROW_BOOL("setting", variable)
#elif defined(CASE_bool_at_int)        /* -1, then FALSE: -65536, still true */
static int variable;
#define ROW CFG_ROW_BOOL("setting", variable)
#elif defined(CASE_double_at_float)    /* 4 bytes behind it overwritten */
static float variable;
#define ROW CFG_ROW_DOUBLE("setting", variable)
#elif defined(CASE_float_at_double)    /* half of the double written */
static double variable;
#define ROW CFG_ROW_FLOAT("setting", variable)
#elif defined(CASE_char_at_char)       /* plain char: its sign is the compiler's choice */
static char variable;
#define ROW CFG_ROW_CHAR("setting", variable)
#elif defined(CASE_char_at_bytes)      /* 200 reads back as -56 */
static uint8_t variable;
#define ROW CFG_ROW_CHAR("setting", variable)
#elif defined(CASE_short_at_unsigned)  /* an unsigned variable under a signed code */
static uint16_t variable;
#define ROW CFG_ROW_SHORT("setting", variable)
#elif defined(CASE_hex_at_signed)      /* a signed variable under an unsigned code */
static int16_t variable;
#define ROW CFG_ROW_HEX_SHORT("setting", variable)
#elif defined(CASE_octal_long_at_wide) /* 4 of its 8 bytes written */
static unsigned long long variable;
#define ROW CFG_ROW_OCT_LONG("setting", variable)
#elif defined(CASE_string_at_pointer)  /* no size: a long value overruns what it points at */
static char *variable;
#define ROW CFG_ROW_STRING("setting", variable)
#elif defined(CASE_string_at_const)    /* a write into read-only storage */
static const char variable[8] = "";
#define ROW CFG_ROW_STRING("setting", variable)
#elif defined(CASE_string_at_bytes)    /* not a char array */
static unsigned char variable[8];
#define ROW CFG_ROW_STRING("setting", variable)
#elif defined(CASE_string_at_number)   /* a text written over a number */
static int32_t variable;
#define ROW CFG_ROW_STRING("setting", variable)
#elif defined(CASE_table_of_wrong_row) /* CFG_TABLE checks its rows as well */
static long variable;
#define ROW CFG_ROW_LONG("setting", variable)
#define TABLE
#else
#error "no case given"
#endif

#if defined(TABLE)
CFG_TABLE(table, ROW);
#else
static const config_entry table[] = {ROW, CFG_ROW_END};
#endif
int count(void);
int count(void)
{
    return input_config("app.cfg", table, "[case]");
}
#endif
