// SPDX-License-Identifier: MIT
/*
 * The cfgfile command: get, set and check the settings of one [section] of
 * a configuration file from the shell.  Each verb is one call of the
 * library, input_config_with or update_config_with, on a table of string
 * rows made from the arguments, so that the command reads and writes
 * exactly as a program using the library does: the same line rules, the same
 * crash-safe update through "temp.$$$" in the working directory, the same
 * turns with other programs and the same recovery of an interrupted update.
 *
 * Exit status: 0 done; 1 the file, the section or the name was not found, or
 * check found a note; 2 a usage error or a refused argument (nothing is
 * opened); 3 the call failed (errno).
 */
#include "arguments.h"

#include <cfgfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using cfgfile_tool::invocation;
using cfgfile_tool::same_name;
using cfgfile_tool::verb;

enum exit_status { done = 0, not_found = 1, usage_error = 2, call_failed = 3 };

const char usage_text[] =
    "Usage: cfgfile get   FILE SECTION NAME\n"
    "       cfgfile set   [--crlf] [--verbose] FILE SECTION NAME=VALUE...\n"
    "       cfgfile check FILE SECTION [--names a,b,c]\n"
    "       cfgfile --help | --version\n";

const char help_text[] =
    "\n"
    "Reads and changes one [section] of a configuration file through the cfgfile\n"
    "library, as a program using it does: the same rules, the same update that\n"
    "neither loses the file nor a concurrent change.\n"
    "\n"
    "  get    prints the value text of NAME in SECTION (the last line naming it).\n"
    "  set    sets each NAME to VALUE in SECTION, adding the names and the section\n"
    "         where they are missing.  Lines end as the file's own do (LF or CR LF;\n"
    "         CR LF for a new file).  Nothing is printed unless asked.\n"
    "           --crlf     write CR LF line ends, as the library's plain update does\n"
    "           --verbose  say on standard output what was written\n"
    "  check  reports every note on the section, one per line with its line number:\n"
    "         names with blanks or tabs around them (near misses), lines longer\n"
    "         than 253 characters, names given on more than one line.\n"
    "           --names a,b,c  the names the program knows: also reports the\n"
    "                          names of the section that are none of them\n"
    "\n"
    "SECTION is a name (server means the header [server]) or the header text\n"
    "itself ([server]).  A section begins after the first line that starts with\n"
    "the header text, letter case ignored, and ends at the next line starting\n"
    "with '['.  Names are compared with letter case ignored and are never\n"
    "trimmed: \"port = 1\" names \"port \", not \"port\".\n"
    "\n"
    "Refused, with nothing written: a name that is empty, begins with '#', '[',\n"
    "a blank or a tab, or holds '=', CR, LF or a byte 26; the same name twice in\n"
    "one set; a value that holds '=', CR, LF or a byte 26, or that does not fit\n"
    "its line (254 characters with the name, '=' and the line end).\n"
    "\n"
    "set writes the new text into \"temp.$$$\" in the current directory, which\n"
    "must be writable, and copies it over the file in place.\n"
    "\n"
    "Exit status: 0 done; 1 the file, the section or the name was not found\n"
    "(get, check), or check found a note; 2 usage error or a refused argument;\n"
    "3 the call failed (the message gives the reason).\n"
    "\n"
    "The manual page cfgfile(1) says more.\n";

/* ---- messages ------------------------------------------------------------ */

/* One message on standard error: "cfgfile: ", then where, then the reason. */
void message(const std::string &where, const std::string &text)
{
    std::fprintf(stderr, "cfgfile: %s%s%s\n", where.c_str(), where.empty() ? "" : ": ", text.c_str());
}

/* "file" or "file:line", the place a message is about. */
std::string place(const std::string &file, int line)
{
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

/* ---- notes --------------------------------------------------------------- */

struct note_copy {
    int kind;
    int line;
    std::string name;
    std::string message;
};

/* The notes of one call, copied out: the library's pointers live only as
   long as the call of collect. */
struct note_list {
    std::vector<note_copy> notes;
    bool lost = false;   /* memory ran out while copying one */

    bool has(int kind) const
    {
        for (const note_copy &n : notes)
            if (n.kind == kind) return true;
        return false;
    }
};

/* Nothing may be thrown back into the library. */
void collect(void *context, const cfgfile_note *note)
{
    note_list &list = *static_cast<note_list *>(context);
    try {
        list.notes.push_back({note->kind, note->line, note->name ? note->name : "",
                              note->message ? note->message : ""});
    } catch (const std::bad_alloc &) {
        list.lost = true;
    }
}

cfgfile_options options_for(note_list &list)
{
    cfgfile_options o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.note = collect;
    o.context = &list;
    return o;
}

/* Where a note is about: the file, with its line where the note has one
   and its message does not begin by naming it, or with the section for a
   note on no line. */
std::string note_place(const invocation &a, const note_copy &n)
{
    if (n.line <= 0) return a.file + ": " + a.section;
    const std::string named = "line " + std::to_string(n.line);
    if (n.message.compare(0, named.size(), named) == 0 &&
        (n.message.size() == named.size() || n.message[named.size()] == ' ' || n.message[named.size()] == ':'))
        return a.file;
    return place(a.file, n.line);
}

/* The near misses and repeats of the names a get or a set was given, as
   warnings on standard error: a line that looks as if it set one of them
   but does not, or a name that stands on two lines.  The other notes on
   the section are check's to tell. */
void warn(const invocation &a, const note_list &list, const std::vector<std::string> &names)
{
    for (const note_copy &n : list.notes) {
        if (n.kind != CFGFILE_NOTE_NEAR_MISS && n.kind != CFGFILE_NOTE_REPEATED) continue;
        for (const std::string &name : names)
            if (same_name(n.name, name)) {
                message(note_place(a, n), n.message);
                break;
            }
    }
}

/* A call returned -1: the library's note that names the file and the step
   that failed, then the errno text.  The note comes first because the file
   at fault may be "temp.$$$" in the working directory rather than the file
   given: "app.cfg: Permission denied" would send the reader to app.cfg. */
int report_failure(const invocation &a, const note_list &list, int err)
{
    std::string reason;
    for (const note_copy &n : list.notes)
        if (n.kind == CFGFILE_NOTE_FAILED) reason += n.message + ": ";
    reason += std::strerror(err);
    message(a.file, reason);
    return call_failed;
}

/* ---- the verbs ----------------------------------------------------------- */

/* One read of the section into table's rows, its notes into list; false
   with the exit status in status when the call failed (a missing file is
   "not found"). */
bool read_section(const invocation &a, const config_entry *table, note_list &list, unsigned char *found,
                  int &status)
{
    cfgfile_options o = options_for(list);
    o.found = found;
    errno = 0;
    if (input_config_with(a.file.c_str(), table, a.section.c_str(), &o) >= 0) return true;
    int err = errno;
    if (err == ENOENT) {
        message(a.file, "file not found");
        status = not_found;
    } else {
        status = report_failure(a, list, err);
    }
    return false;
}


int run_get(const invocation &a)
{
    /* A value text holds at most 252 characters. */
    char value[256] = "";
    const config_entry table[] = {
        {a.name.c_str(), CFG_STRING, value, sizeof value},
        {nullptr, 0, nullptr, 0},
    };
    unsigned char found[1] = {0};
    note_list list;
    int status = done;
    if (!read_section(a, table, list, found, status)) return status;
    warn(a, list, {a.name});
    if (list.has(CFGFILE_NOTE_NO_SECTION)) {
        message(a.file, "section " + a.section + " not found");
        return not_found;
    }
    if (!found[0]) {
        message(a.file, a.section + ": " + a.name + " not found");
        return not_found;
    }
    std::printf("%s\n", value);
    return done;
}

int run_set(const invocation &a)
{
    /* The values are written from copies the rows may point at; each
       row's size is its text's, so the library writes the whole text. */
    std::vector<std::string> values;
    std::vector<config_entry> table;
    values.reserve(a.assignments.size());
    for (const cfgfile_tool::assignment &s : a.assignments) values.push_back(s.value);
    for (std::size_t i = 0; i < a.assignments.size(); ++i)
        table.push_back({a.assignments[i].name.c_str(), CFG_STRING, &values[i][0], values[i].size() + 1});
    table.push_back({nullptr, 0, nullptr, 0});
    std::vector<unsigned char> found(a.assignments.size(), 0);

    note_list list;
    cfgfile_options o = options_for(list);
    o.found = found.data();
    o.add_missing = 1;
    o.line_ends = a.crlf ? CFGFILE_LINE_ENDS_CRLF : CFGFILE_LINE_ENDS_KEEP;
    errno = 0;
    int n = update_config_with(a.file.c_str(), table.data(), a.section.c_str(), &o);
    int err = errno;
    if (n < 0) return report_failure(a, list, err);

    /* A near miss now stands beside the line set: the file holds both. */
    std::vector<std::string> names;
    for (const cfgfile_tool::assignment &s : a.assignments) names.push_back(s.name);
    warn(a, list, names);
    int status = done;
    for (std::size_t i = 0; i < found.size(); ++i)
        if (!found[i]) {
            message(a.file, a.section + ": " + a.assignments[i].name + " was not written");
            status = call_failed;
        }
    if (a.verbose) {
        for (const note_copy &note : list.notes)
            if (note.kind == CFGFILE_NOTE_NO_SECTION) message(note_place(a, note), note.message);
        for (std::size_t i = 0; i < found.size(); ++i)
            if (found[i])
                std::printf("%s: %s: %s=%s\n", a.file.c_str(), a.section.c_str(), a.assignments[i].name.c_str(),
                            a.assignments[i].value.c_str());
        std::printf("%s: %s: %d %s written%s\n", a.file.c_str(), a.section.c_str(), n, n == 1 ? "line" : "lines",
                    list.has(CFGFILE_NOTE_NO_SECTION) ? ", the section appended" : "");
    }
    return status;
}

/* Removes the blanks and tabs around text. */
std::string trimmed(const std::string &text)
{
    std::size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

int run_check(const invocation &a)
{
    std::vector<std::string> names = a.names;
    note_list list;
    if (!a.have_names) {
        /* Without a list, the names are the section's own: a first read
           with no rows hears of every line with a name text, and the
           names stripped of blanks and tabs become the rows, so that the
           second read reports each name with blanks around it as a near
           miss of that row. */
        int status = done;
        if (!read_section(a, nullptr, list, nullptr, status)) return status;
        for (const note_copy &note : list.notes) {
            if (note.kind != CFGFILE_NOTE_UNKNOWN) continue;
            std::string name = trimmed(note.name);
            bool have = name.empty();
            for (const std::string &known : names) have = have || same_name(known, name);
            if (!have) names.push_back(name);
        }
        list = note_list();
    }

    /* Every row reads into the same scratch text: only the notes count. */
    char scratch[256];
    std::vector<config_entry> table;
    for (const std::string &name : names) table.push_back({name.c_str(), CFG_STRING, scratch, sizeof scratch});
    table.push_back({nullptr, 0, nullptr, 0});
    int status = done;
    if (!read_section(a, table.data(), list, nullptr, status)) return status;
    for (const note_copy &note : list.notes)
        std::printf("%s: %s\n", note_place(a, note).c_str(), note.message.c_str());
    if (list.lost) {
        message(a.file, "out of memory: notes were lost");
        return call_failed;
    }
    return list.notes.empty() ? done : not_found;
}

} // namespace

int main(int argc, char **argv)
{
    invocation a;
    cfgfile_tool::refusal why;
    if (!cfgfile_tool::parse_arguments(argc, argv, a, why)) {
        message("", why.message);
        if (why.usage) std::fprintf(stderr, "%sTry 'cfgfile --help' for more.\n", usage_text);
        return usage_error;
    }
    int status = done;
    try {
        switch (a.what) {
        case verb::help: std::fputs(usage_text, stdout), std::fputs(help_text, stdout); break;
        case verb::version: std::printf("cfgfile %s\n", CFGFILE_VERSION_STRING); break;
        case verb::get: status = run_get(a); break;
        case verb::set: status = run_set(a); break;
        case verb::check: status = run_check(a); break;
        }
    } catch (const std::bad_alloc &) {
        message(a.file, "out of memory");
        return call_failed;
    }
    /* Output that never arrived is a failure, not a success. */
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        message("standard output", std::strerror(errno));
        return call_failed;
    }
    return status;
}
