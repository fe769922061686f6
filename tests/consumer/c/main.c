/* SPDX-License-Identifier: MIT */
/* A C99 program built against an installed or embedded cfgfile, the way a
   user builds one: it reads a section of a file that holds other sections
   and comments, updates it, and checks the values and the bytes written.
   Run it in an empty directory; it exits non-zero on the first mismatch. */
#include <cfgfile.h>

#include <stdio.h>
#include <string.h>

static const char original[] =
    "# written by the consumer test\r\n"
    "[other]\r\n"
    "port=1\r\n"
    "[net]\r\n"
    "Port=8080\r\n"
    "# kept as it is\r\n"
    "verbose=true\r\n"
    "mask=0xff\n"              /* a lone LF is read as a line end too */
    "host=edge host\r\n"
    "[last]\r\n";

static const char updated[] =
    "# written by the consumer test\r\n"
    "[other]\r\n"
    "port=1\r\n"
    "[net]\r\n"
    "Port=8081\r\n"            /* the name keeps the file's letters */
    "# kept as it is\r\n"
    "verbose=FALSE\r\n"
    "mask=100\r\n"
    "host=edge host 2\r\n"
    "[last]\r\n";

static int16_t verbose = 0;
static int32_t port = 0;
static uint16_t mask = 0;
static char host[32] = "";

static const config_entry table[] = {
    {"verbose", CFG_BOOL, &verbose, 0},
    {"port", CFG_LONG, &port, 0},
    {"mask", CFG_HEX_SHORT, &mask, 0},
    {"host", CFG_STRING, host, sizeof host},
    {NULL, 0, NULL, 0},
};

static int failures = 0;

/* Reports a failed expectation and counts it. */
static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "c consumer: %s\n", what);
        ++failures;
    }
}

/* Writes n bytes to path; returns 0 on success. */
static int write_file(const char *path, const char *bytes, size_t n)
{
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    size_t written = fwrite(bytes, 1, n, f);
    return (fclose(f) == 0 && written == n) ? 0 : -1;
}

/* Whether the file at path holds exactly the n bytes given. */
static int file_is(const char *path, const char *bytes, size_t n)
{
    static char buf[1024];
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    size_t got = fread(buf, 1, sizeof buf, f);
    fclose(f);
    return got == n && memcmp(buf, bytes, n) == 0;
}

/* Whether a file of that name can be opened. */
static int exists(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f) fclose(f);
    return f != NULL;
}

int main(void)
{
    if (write_file("net.cfg", original, sizeof original - 1) != 0) {
        perror("net.cfg");
        return 1;
    }

    expect(input_config("net.cfg", table, "[net]") == 4, "input_config does not count 4 assignments");
    expect(port == 8080, "port is not 8080");
    expect(verbose == 1, "verbose is not TRUE");
    expect(mask == 0xff, "mask is not 0xff");
    expect(strcmp(host, "edge host") == 0, "host is not \"edge host\"");

    port += 1;
    verbose = 0;
    mask = 0x100;
    strcat(host, " 2");
    expect(update_config("net.cfg", table, "[net]") == 4, "update_config does not write 4 lines");
    expect(file_is("net.cfg", updated, sizeof updated - 1), "net.cfg after the update is not as expected");
    expect(!exists("temp.$$$"), "temp.$$$ is left behind");

    expect(copy_file("copy.cfg", "net.cfg") == (int64_t)(sizeof updated - 1), "copy_file does not count the bytes");
    expect(file_is("copy.cfg", updated, sizeof updated - 1), "copy.cfg differs from net.cfg");
    expect(input_config("missing.cfg", table, "[net]") == -1, "a missing file does not give -1");
    expect(strcmp(bool_names[0], "ERROR") == 0 && strcmp(bool_names[2], "TRUE") == 0, "bool_names is wrong");

    if (failures) return 1;
    puts("c consumer: ok");
    return 0;
}
