// SPDX-License-Identifier: MIT
/*
 * Reads the cfgfile command's arguments and refuses, before any file is
 * opened, every name and value that the file could not give back: a line is
 * read in pieces of at most 254 characters, a name ends at '=', CR or LF, a
 * line that begins with '#' or '[' is no entry line, names are compared
 * untrimmed, and a byte 26 ends the file's data.
 */
#include "arguments.h"

#include <cstring>

namespace cfgfile_tool {

namespace {

/* Most characters one read of a line delivers, its line end included. */
constexpr std::size_t max_piece = 254;
constexpr char ctrl_z = 26;

/* ASCII-only case folding, as the library compares names. */
char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

/* text in double quotes, with the bytes that would upset a terminal or a
   log shown as escapes. */
std::string quoted(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '"' || c == '\\') (out += '\\') += c;
        else if (u < 32 || u == 127) ((out += "\\x") += hex[u >> 4]) += hex[u & 15];
        else out += c;
    }
    return out + "\"";
}

/* Why text cannot stand in a line as a name, or "" when it can. */
std::string name_fault(const std::string &name)
{
    if (name.empty()) return "a name is empty";
    const std::string q = "the name " + quoted(name);
    switch (name[0]) {
    case '#': return q + " begins with '#': a line that begins with it is a comment";
    case '[': return q + " begins with '[': a line that begins with it is a section header";
    case ' ':
    case '\t': return q + " begins with a blank or a tab: names are not trimmed, so no line would name it";
    default: break;
    }
    if (name.find('=') != std::string::npos) return q + " holds '=', which ends a name";
    if (name.find_first_of("\r\n") != std::string::npos) return q + " holds a line end";
    if (name.find(ctrl_z) != std::string::npos) return q + " holds a byte 26 (Ctrl-Z), which ends the file's data";
    return "";
}

/* Why value cannot be written for name so that it reads back, or "". */
std::string value_fault(const std::string &name, const std::string &value)
{
    if (name.size() + 2 > max_piece)
        return "the name " + quoted(name) + " has " + std::to_string(name.size()) +
               " characters: with '=' and the line end its line would not fit into one read of 254";
    const std::string q = "the value of " + quoted(name);
    if (value.find('=') != std::string::npos) return q + " holds '=': it would read back cut off there";
    if (value.find_first_of("\r\n") != std::string::npos) return q + " holds a line end";
    if (value.find(ctrl_z) != std::string::npos) return q + " holds a byte 26 (Ctrl-Z), which ends the file's data";
    std::size_t room = value_room(name);
    if (value.size() > room)
        return q + " has " + std::to_string(value.size()) + " characters; its line holds at most " +
               std::to_string(room) + " (254 with the name, '=' and the line end)";
    return "";
}

/* The header text SECTION stands for: a name means its header in brackets,
   a text that begins with '[' is the header text itself.  Empty when it is
   no text a line can begin with, why saying so. */
std::string header_text(const std::string &section, std::string &why)
{
    if (section.empty()) {
        why = "the section is empty: give its name (server) or its header ([server])";
        return "";
    }
    std::string header = section[0] == '[' ? section : "[" + section + "]";
    if (header.find_first_of("\r\n") != std::string::npos) {
        why = "the section " + quoted(section) + " holds a line end";
        return "";
    }
    if (header.find(ctrl_z) != std::string::npos) {
        why = "the section " + quoted(section) + " holds a byte 26 (Ctrl-Z), which ends the file's data";
        return "";
    }
    if (header.size() > max_piece) {
        why = "the section header " + quoted(header) + " has " + std::to_string(header.size()) +
              " characters; a line is read in pieces of at most 254";
        return "";
    }
    return header;
}

bool refuse(refusal &why, bool usage, std::string message)
{
    why.usage = usage;
    why.message = std::move(message);
    return false;
}

/* Splits list at commas. */
std::vector<std::string> split_names(const std::string &list)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

} // namespace

bool same_name(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::size_t value_room(const std::string &name)
{
    return name.size() + 2 <= max_piece ? max_piece - 2 - name.size() : 0;
}

bool parse_arguments(int argc, const char *const *argv, invocation &out, refusal &why)
{
    out = invocation();
    if (argc < 2) return refuse(why, true, "no command given");
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        out.what = verb::help;
        return true;
    }
    if (first == "--version") {
        out.what = verb::version;
        return true;
    }
    if (first == "get") out.what = verb::get;
    else if (first == "set") out.what = verb::set;
    else if (first == "check") out.what = verb::check;
    else if (!first.empty() && first[0] == '-') return refuse(why, true, "unknown option " + quoted(first));
    else return refuse(why, true, "unknown command " + quoted(first) + " (get, set or check)");

    /* Options stand anywhere before "--"; every other argument is a
       positional one. */
    std::vector<std::string> positional;
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
        } else if (arg == "--help" || arg == "-h") {
            out = invocation();
            out.what = verb::help;
            return true;
        } else if (out.what == verb::set && arg == "--crlf") {
            out.crlf = true;
        } else if (out.what == verb::set && (arg == "--verbose" || arg == "-v")) {
            out.verbose = true;
        } else if (out.what == verb::check && (arg == "--names" || arg.compare(0, 8, "--names=") == 0)) {
            std::string list;
            if (arg == "--names") {
                if (i + 1 >= argc) return refuse(why, true, "--names needs a list of names (--names host,port)");
                list = argv[++i];
            } else {
                list = arg.substr(8);
            }
            for (std::string &n : split_names(list)) out.names.push_back(std::move(n));
            out.have_names = true;
        } else {
            return refuse(why, true, "unknown option " + quoted(arg) + " for " + first);
        }
    }

    std::size_t want = out.what == verb::get ? 3 : 2;
    if (positional.size() < want || (out.what != verb::set && positional.size() > want)) {
        const char *form = out.what == verb::get   ? "get FILE SECTION NAME"
                           : out.what == verb::set ? "set FILE SECTION NAME=VALUE..."
                                                   : "check FILE SECTION [--names a,b,c]";
        return refuse(why, true,
                      std::string(positional.size() < want ? "too few" : "too many") + " arguments: " + form);
    }
    if (out.what == verb::set && positional.size() == 2)
        return refuse(why, true, "too few arguments: set FILE SECTION NAME=VALUE...");

    out.file = positional[0];
    if (out.file.empty()) return refuse(why, false, "the file name is empty");
    const std::string at = out.file + ": ";
    std::string fault;
    out.section = header_text(positional[1], fault);
    if (out.section.empty()) return refuse(why, false, at + fault);

    switch (out.what) {
    case verb::get:
        out.name = positional[2];
        fault = name_fault(out.name);
        if (!fault.empty()) return refuse(why, false, at + fault);
        break;
    case verb::set:
        for (std::size_t i = 2; i < positional.size(); ++i) {
            const std::string &arg = positional[i];
            std::size_t eq = arg.find('=');
            if (eq == std::string::npos)
                return refuse(why, true, "NAME=VALUE expected, not " + quoted(arg));
            assignment a{arg.substr(0, eq), arg.substr(eq + 1)};
            fault = name_fault(a.name);
            if (fault.empty()) fault = value_fault(a.name, a.value);
            if (!fault.empty()) return refuse(why, false, at + fault);
            for (const assignment &earlier : out.assignments)
                if (same_name(earlier.name, a.name))
                    return refuse(why, false, at + "the name " + quoted(a.name) + " is set twice" +
                                                  (earlier.name == a.name ? "" : " (as " + quoted(earlier.name) + ")") +
                                                  ": names are compared with letter case ignored");
            out.assignments.push_back(std::move(a));
        }
        break;
    case verb::check:
        for (std::size_t i = 0; i < out.names.size(); ++i) {
            fault = name_fault(out.names[i]);
            if (!fault.empty()) return refuse(why, false, at + "--names: " + fault);
            for (std::size_t j = 0; j < i; ++j)
                if (same_name(out.names[j], out.names[i]))
                    return refuse(why, false, at + "--names: the name " + quoted(out.names[i]) + " is given twice");
        }
        break;
    default: break;
    }
    return true;
}

} // namespace cfgfile_tool
