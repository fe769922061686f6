/* One-row programs for the C11 row macros, compiled but never run.  Each
   test defines one case, CASE_<name>: CASE_good must compile without a
   diagnostic in every C standard, every other case must be rejected with
   the message the test expects.  Each wrong row compiles without a warning
   when written by hand, and breaks at run time as its comment says. */
#include <cfgfile.h>

#if defined(CASE_good)
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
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
static const config_entry table[] = {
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
    CFG_ROW_END
};
/* Rows over automatic variables and members. */
int fill(void);
int fill(void)
{
    struct { int32_t port; char name[16]; } local = {1, "x"};
    config_entry rows[] = {
        CFG_ROW_LONG("port", local.port),
        CFG_ROW_STRING("name", local.name),
        CFG_ROW_END
    };
    return input_config("app.cfg", rows, "[local]") + input_config("app.cfg", table, NULL);
}
#else
/* Before C11 the header is what it always was: no row macros. */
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
int fill(void);
int fill(void)
{
    return input_config("app.cfg", table, "[server]");
}
#endif

#else
#include <stdbool.h>

#if defined(CASE_long_at_int16)          /* 100000 reads -31072; 2 bytes behind it overwritten */
static int16_t variable;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_long_at_long)         /* "-1" reads back as 4294967295 */
static long variable;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_long_at_const)        /* a write into read-only storage */
static const int32_t variable = 1;
#define ROW CFG_ROW_LONG("setting", variable)
#elif defined(CASE_bool_at_bool)         /* 1 byte behind it overwritten */
static bool variable;
#define ROW CFG_ROW_BOOL("setting", variable)
#elif defined(CASE_bool_at_int)          /* -1, then FALSE: -65536, still true */
static int variable;
#define ROW CFG_ROW_BOOL("setting", variable)
#elif defined(CASE_double_at_float)      /* 4 bytes behind it overwritten */
static float variable;
#define ROW CFG_ROW_DOUBLE("setting", variable)
#elif defined(CASE_float_at_double)      /* half of the double written */
static double variable;
#define ROW CFG_ROW_FLOAT("setting", variable)
#elif defined(CASE_char_at_char)         /* plain char: its sign is the compiler's choice */
static char variable;
#define ROW CFG_ROW_CHAR("setting", variable)
#elif defined(CASE_short_at_unsigned)    /* an unsigned variable under a signed code */
static uint16_t variable;
#define ROW CFG_ROW_SHORT("setting", variable)
#elif defined(CASE_hex_at_signed)        /* a signed variable under an unsigned code */
static int16_t variable;
#define ROW CFG_ROW_HEX_SHORT("setting", variable)
#elif defined(CASE_octal_long_at_wide)   /* 4 of its 8 bytes written */
static unsigned long long variable;
#define ROW CFG_ROW_OCT_LONG("setting", variable)
#elif defined(CASE_string_at_pointer)    /* no size: a long value overruns what it points at */
static char *variable;
#define ROW CFG_ROW_STRING("setting", variable)
#elif defined(CASE_string_at_const)      /* a write into read-only storage */
static const char variable[8] = "";
#define ROW CFG_ROW_STRING("setting", variable)
#elif defined(CASE_string_at_bytes)      /* not a char array */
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
