/* SPDX-License-Identifier: MIT */
/* One-row programs for the C11 row macros, compiled but never run.  Each
   test defines one case, CASE_<name>: CASE_plain must compile without a
   diagnostic as C89 and C99, every other case must be rejected as C11 with
   the message the test expects.  Each wrong row compiles without a warning
   when written by hand, and breaks at run time as its comment says. */
#include <cfgfile.h>

#if defined(CASE_plain)
/* Before C11 the header is what it always was: plain rows, no row macros.
   (The checked rows' good case is c11_rows_test.c.) */
#if defined(CFG_ROW_LONG) || defined(CFG_ROW_STRING) || defined(CFG_ROW_END) || defined(CFG_ROW_CHECK_)
#error "the row macros are visible before C11"
#endif
static int32_t port = 8080;
static char host[64] = "localhost";
static const config_entry table[] = {
    {"port", CFG_LONG, &port, 0},
    {"host", CFG_STRING, host, sizeof host},
    {NULL, 0, NULL, 0}
};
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
#else
#error "no case given"
#endif

static const config_entry table[] = {ROW, CFG_ROW_END};
int count(void);
int count(void)
{
    return input_config("app.cfg", table, "[case]");
}
#endif
