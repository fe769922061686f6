/* SPDX-License-Identifier: MIT */
/*
 * The command line of the cfgfile command, read into one record, and the
 * rules every argument must pass before a file is touched.  A refused
 * argument is told back as a message; nothing here reads or writes a file.
 */
#ifndef CFGFILE_TOOLS_ARGUMENTS_H
#define CFGFILE_TOOLS_ARGUMENTS_H

#include <string>
#include <vector>

namespace cfgfile_tool {

enum class verb { help, version, get, set, check };

struct assignment {
    std::string name;
    std::string value;
};

struct invocation {
    verb what = verb::help;
    std::string file;
    std::string section;                  /* the header text, brackets included */
    std::string name;                     /* get */
    std::vector<assignment> assignments;  /* set */
    bool crlf = false;                    /* set: CR LF line ends, not the file's own */
    bool verbose = false;                 /* set: report what was written */
    bool have_names = false;              /* check: --names was given */
    std::vector<std::string> names;       /* check */
};

/* Why a command line was refused: a usage error (a missing or unknown
   argument, answered with the usage lines) or an argument that would not
   survive the trip through the file. */
struct refusal {
    bool usage = false;
    std::string message;   /* one line, no "cfgfile: " in front */
};

/* Reads argv into out; false with why when the command line is refused. */
bool parse_arguments(int argc, const char *const *argv, invocation &out, refusal &why);

/* Two names name the same row: equal but for ASCII letter case. */
bool same_name(const std::string &a, const std::string &b);

/* The longest value text a line "name=value" and its line end hold in one
   read of at most 254 characters; 0 when even "name=" does not fit. */
std::size_t value_room(const std::string &name);

} // namespace cfgfile_tool

#endif
