// SPDX-License-Identifier: MIT
/* The cfgfile command as a process, in a fresh directory: every verb on
   files shaped like real ones (LF and CR LF, comments, blank lines, a part in
   front of the first header, sections that lack the names), exit statuses,
   what goes to standard output and to standard error, every refused
   argument; two commands setting at once; a set killed at many moments of a
   long update, each time followed by a get and the next set. */
#include "cfgfile.h"
#include "test_util.h"

#if defined(_WIN32)
// The tests below rest on fork, execv, poll, waitpid and SIGKILL, so on Windows this one entry
// stands in for all of them and the whole remainder of the file is compiled out.
SKIPPED_ON_WINDOWS(Command, Verbs, "the command is run through fork and exec")
#else

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>

namespace {

// Filled in by run() only after both pipes have reached their end and the command has been waited
// for, so out and err hold complete outputs, never a first portion.
struct run_result {
    int status;   /* the exit status; -1 when the command did not exit */
    std::string out, err;
};

/* Starts the command with args; its standard output and error go to the
   write ends given (or /dev/null). */
pid_t start(const std::vector<std::string> &args, int out_fd = -1, int err_fd = -1, const char *dir = nullptr)
{
    // The vector is built before the fork, so the child does no allocating between fork and execv.
    // Its pointers lead into the strings of args, which the child has in its own copy of memory;
    // the const_cast is there because execv takes char *const[].
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(CFGFILE_COMMAND));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The child gets a copy of stdio's buffers. Emptying them here leaves it no pending test
    // output of the parent's, and _exit below flushes nothing either.
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input is /dev/null in every run, so a command that read from it would see the
        // end at once instead of waiting on the terminal of whoever runs the tests.
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
        // Changing directory after the fork moves only the child; the test program stays where it
        // is. The exit codes 126 (no such directory) and 127 (execv failed) lie outside the 0 to 3
        // that the tests expect of the command, so a failed start cannot pass for a result.
        if (dir && ::chdir(dir) != 0) ::_exit(126);
        ::execv(CFGFILE_COMMAND, argv.data());
        ::_exit(127);
    }
    // Returns while the command is still running, which lets a test start a second one beside it
    // or kill it. The caller owes each pid one wait_for, which also clears the ended process away.
    return pid;
}

// Gives the exit status, 0 to 255, of a command that ended by itself, -1 for one ended by a
// signal, and -2 when waitpid itself fails. A set ended by SIGKILL therefore yields -1, which the
// kill test accepts beside 0.
int wait_for(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs the command to its end and collects both outputs. */
run_result run(const std::vector<std::string> &args, const char *dir = nullptr)
{
    // In each pair, index 0 is the end the test reads and index 1 the end the command writes to.
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    // After the start the parent has to close its own copies of the write ends. A pipe reports its
    // end only when no writer is left, so with one still open here the loop below would wait for
    // ever.
    pid_t pid = start(args, out[1], err[1], dir);
    ::close(out[1]);
    ::close(err[1]);
    run_result r{0, "", ""};
    // Both pipes are watched together. Reading one to its end first could hang: a command that
    // fills the other pipe blocks in its write and then never closes the first.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *to[2] = {&r.out, &r.err};
    int open_ends = 2;
    while (open_ends > 0) {
        if (::poll(fds, 2, -1) < 0) {
            // A signal that arrives during the wait is no failure; the poll is simply started
            // again.
            if (errno == EINTR) continue;
            std::abort();
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable because a closed pipe may report it without POLLIN; the
            // read then returns 0 and leads to the closing branch. Asking for POLLIN alone would
            // leave that end open and the loop spinning.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // A return of 0 (the end) and one below 0 (an error) both finish this pipe, so the
            // count of open ends falls in either case and the loop comes to a stop.
            if (n > 0) {
                to[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores an entry whose descriptor is negative, so the finished pipe stays
                // in the array without waking the loop again.
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
    // Waiting comes after the reading: a command with more output than a pipe holds could not exit
    // before someone had read it.
    r.status = wait_for(pid);
    return r;
}

std::string lf_to_crlf(const std::string &s) { return test::crlf(s); }

/* A file as people keep them: a part in front of the first header, comments,
   blank lines, a header in other letter case, a section with no entries. */
const std::string app_lf =
    "# settings of app\n"
    "port=1\n"
    "\n"
    "[Server]\n"
    "# where it listens\n"
    "host=example.com\n"
    "PORT=9000\n"
    "motd=  hello, world \n"
    "\n"
    "# the end of the server's part\n"
    "[empty]\n"
    "[client]\n"
    "port=2\n";

// One row of a table for run_cases. The marks "-", "=" and "F" are compared as whole strings. "-"
// with "=" together demand that the command did not create the file.
struct Case {
    const char *what;
    std::string before;               /* the file's bytes; "-" for no file */
    std::vector<std::string> args;    /* "F" stands for the file's name */
    int status;
    std::string out;
    std::string err;
    std::string after;                /* the file's bytes after; "=" for unchanged */
};

// A relative name, used by the test and the command alike in the scratch directory. The messages
// repeat the name as it was given, which is why the expected texts say "app.cfg: " without a path.
const char *const file_name = "app.cfg";

// Only an argument that is exactly "F" is replaced; one that merely contains the letter goes
// through as it is.
std::vector<std::string> with_file(const std::vector<std::string> &args)
{
    std::vector<std::string> out;
    for (const std::string &a : args) out.push_back(a == "F" ? file_name : a);
    return out;
}

// Each row gets its own scratch directory, so no row sees the file of the one before and their
// order does not matter. The checks are EXPECT, not ASSERT: one run reports all mismatches of a
// row and still goes on to the next, with the trace naming the row.
void run_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        if (c.before != "-") test::write_file(file_name, c.before);
        run_result r = run(with_file(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Three outcomes: a file that was absent must still be absent, an unchanged file must
        // equal its former bytes, and otherwise the bytes must equal the ones the row gives. The
        // first needs its own branch, as there is nothing to read.
        if (c.after == "=" && c.before == "-") {
            EXPECT_FALSE(test::exists(file_name));
        } else if (c.after == "=") {
            EXPECT_EQ(test::read_file(file_name), c.before);
        } else {
            EXPECT_EQ(test::read_file(file_name), c.after);
        }
        // Holds for refusals, reads and successful updates alike: the working file of an update
        // must be gone once the command has ended.
        EXPECT_FALSE(test::exists("temp.$$$"));
    }
}

// In the rows below this text follows errors in the shape of the command line (verb, option,
// number of arguments, an assignment without '='). Errors in what an argument holds, such as an
// empty section or a value with a line end, give their one message without it.
const std::string usage =
    "Usage: cfgfile get   FILE SECTION NAME\n"
    "       cfgfile set   [--crlf] [--verbose] FILE SECTION NAME=VALUE...\n"
    "       cfgfile check FILE SECTION [--names a,b,c]\n"
    "       cfgfile --help | --version\n"
    "Try 'cfgfile --help' for more.\n";

TEST(Command, RefusesArgumentsWithoutTouchingTheFile)
{
    // The rows below go one past each limit. longest + "v" is 252 characters, so "n=", the value
    // and the line end come to 255, over the 254 of one read. A header of 253 letters with its two
    // brackets is 255 too, and so is a name of 253 with '=' and the line end.
    const std::string longest(251, 'v');   /* with "n=" and the line end: 254 */
    // Every row expects status 2, an empty standard output and the file as it was. An assignment
    // is split at its first '=': "url=a=b" is the name url with the value "a=b", so the value is
    // refused, whereas the "a=b" given to get is a name as a whole.
    const std::vector<Case> cases = {
        {"no command", app_lf, {}, 2, "", "cfgfile: no command given\n" + usage, "="},
        {"unknown command", app_lf, {"put", "F", "s", "n"}, 2, "",
         "cfgfile: unknown command \"put\" (get, set or check)\n" + usage, "="},
        {"unknown option", app_lf, {"--frob"}, 2, "", "cfgfile: unknown option \"--frob\"\n" + usage, "="},
        {"an option of another verb", app_lf, {"get", "--crlf", "F", "server", "host"}, 2, "",
         "cfgfile: unknown option \"--crlf\" for get\n" + usage, "="},
        {"get: too few", app_lf, {"get", "F", "server"}, 2, "",
         "cfgfile: too few arguments: get FILE SECTION NAME\n" + usage, "="},
        {"get: too many", app_lf, {"get", "F", "server", "host", "port"}, 2, "",
         "cfgfile: too many arguments: get FILE SECTION NAME\n" + usage, "="},
        {"set: no assignment", app_lf, {"set", "F", "server"}, 2, "",
         "cfgfile: too few arguments: set FILE SECTION NAME=VALUE...\n" + usage, "="},
        {"set: no '='", app_lf, {"set", "F", "server", "port"}, 2, "",
         "cfgfile: NAME=VALUE expected, not \"port\"\n" + usage, "="},
        {"check: too many", app_lf, {"check", "F", "server", "host"}, 2, "",
         "cfgfile: too many arguments: check FILE SECTION [--names a,b,c]\n" + usage, "="},
        {"check: --names without its list", app_lf, {"check", "F", "server", "--names"}, 2, "",
         "cfgfile: --names needs a list of names (--names host,port)\n" + usage, "="},
        {"an empty file name", "-", {"set", "", "server", "a=1"}, 2, "", "cfgfile: the file name is empty\n", "="},
        {"an empty section", app_lf, {"set", "F", "", "a=1"}, 2, "",
         "cfgfile: app.cfg: the section is empty: give its name (server) or its header ([server])\n", "="},
        {"a section with a line end", app_lf, {"set", "F", "a\nb", "a=1"}, 2, "",
         "cfgfile: app.cfg: the section \"a\\nb\" holds a line end\n", "="},
        {"a section with a byte 26", app_lf, {"get", "F", "a\x1a", "a"}, 2, "",
         "cfgfile: app.cfg: the section \"a\\x1a\" holds a byte 26 (Ctrl-Z), which ends the file's data\n", "="},
        {"a header longer than a line read", app_lf, {"set", "F", std::string(253, 's'), "a=1"}, 2, "",
         "cfgfile: app.cfg: the section header \"[" + std::string(253, 's') +
             "]\" has 255 characters; a line is read in pieces of at most 254\n",
         "="},
        {"an empty name", app_lf, {"set", "F", "server", "=1"}, 2, "", "cfgfile: app.cfg: a name is empty\n", "="},
        {"a name beginning with '#'", app_lf, {"set", "F", "server", "#port=1"}, 2, "",
         "cfgfile: app.cfg: the name \"#port\" begins with '#': a line that begins with it is a comment\n", "="},
        {"a name beginning with '['", app_lf, {"get", "F", "server", "[port"}, 2, "",
         "cfgfile: app.cfg: the name \"[port\" begins with '[': a line that begins with it is a section header\n",
         "="},
        {"a name beginning with a blank", app_lf, {"set", "F", "server", " port=1"}, 2, "",
         "cfgfile: app.cfg: the name \" port\" begins with a blank or a tab: names are not trimmed, so no line "
         "would name it\n",
         "="},
        {"a name beginning with a tab", app_lf, {"check", "F", "server", "--names", "host,\tport"}, 2, "",
         "cfgfile: app.cfg: --names: the name \"\\tport\" begins with a blank or a tab: names are not trimmed, so "
         "no line would name it\n",
         "="},
        {"a name holding '='", app_lf, {"get", "F", "server", "a=b"}, 2, "",
         "cfgfile: app.cfg: the name \"a=b\" holds '=', which ends a name\n", "="},
        {"a name holding CR", app_lf, {"set", "F", "server", "a\rb=1"}, 2, "",
         "cfgfile: app.cfg: the name \"a\\rb\" holds a line end\n", "="},
        {"a name holding LF", app_lf, {"set", "F", "server", "a\nb=1"}, 2, "",
         "cfgfile: app.cfg: the name \"a\\nb\" holds a line end\n", "="},
        {"a name holding a byte 26", app_lf, {"set", "F", "server", "a\x1a=1"}, 2, "",
         "cfgfile: app.cfg: the name \"a\\x1a\" holds a byte 26 (Ctrl-Z), which ends the file's data\n", "="},
        {"an empty name in --names", app_lf, {"check", "F", "server", "--names=host,,port"}, 2, "",
         "cfgfile: app.cfg: --names: a name is empty\n", "="},
        {"a name twice in --names", app_lf, {"check", "F", "server", "--names=host,HOST"}, 2, "",
         "cfgfile: app.cfg: --names: the name \"HOST\" is given twice\n", "="},
        {"the same name twice", app_lf, {"set", "F", "server", "port=1", "host=h", "port=2"}, 2, "",
         "cfgfile: app.cfg: the name \"port\" is set twice: names are compared with letter case ignored\n", "="},
        {"the same name twice in other letters", "-", {"set", "F", "server", "Port=1", "pORT=2"}, 2, "",
         "cfgfile: app.cfg: the name \"pORT\" is set twice (as \"Port\"): names are compared with letter case "
         "ignored\n",
         "="},
        {"a value holding '='", app_lf, {"set", "F", "server", "url=a=b"}, 2, "",
         "cfgfile: app.cfg: the value of \"url\" holds '=': it would read back cut off there\n", "="},
        {"a value holding CR", app_lf, {"set", "F", "server", "a=1\r"}, 2, "",
         "cfgfile: app.cfg: the value of \"a\" holds a line end\n", "="},
        {"a value holding LF", "-", {"set", "F", "server", "a=1\n2"}, 2, "",
         "cfgfile: app.cfg: the value of \"a\" holds a line end\n", "="},
        {"a value holding a byte 26", app_lf, {"set", "F", "server", "a=\x1a"}, 2, "",
         "cfgfile: app.cfg: the value of \"a\" holds a byte 26 (Ctrl-Z), which ends the file's data\n", "="},
        {"a value one longer than its line allows", app_lf, {"set", "F", "server", "n=" + longest + "v"}, 2, "",
         "cfgfile: app.cfg: the value of \"n\" has 252 characters; its line holds at most 251 (254 with the name, "
         "'=' and the line end)\n",
         "="},
        {"a name too long for any value", app_lf, {"set", "F", "server", std::string(253, 'n') + "="}, 2, "",
         "cfgfile: app.cfg: the name \"" + std::string(253, 'n') +
             "\" has 253 characters: with '=' and the line end its line would not fit into one read of 254\n",
         "="},
        {"a refusal after good assignments writes none of them", app_lf,
         {"set", "F", "server", "host=h", "port=1", "bad=a=b"}, 2, "",
         "cfgfile: app.cfg: the value of \"bad\" holds '=': it would read back cut off there\n", "="},
    };
    run_cases(cases);
}

TEST(Command, HelpAndVersion)
{
    // No scratch directory is made in this test, because none of its calls should get as far as a
    // configuration file.
    for (const char *arg : {"--help", "-h"}) {
        run_result r = run({arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The literal has exactly 30 characters, so only the start of the help text is pinned down
        // and the rest may be reworded, apart from the phrases searched for below.
        EXPECT_EQ(r.out.compare(0, 30, "Usage: cfgfile get   FILE SECT"), 0) << r.out;
        EXPECT_NE(r.out.find("Exit status: 0 done"), std::string::npos);
    }
    // Help wins over the verb: this set has neither a section nor an assignment and would
    // otherwise be refused with status 2.
    run_result r = run({"set", "app.cfg", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--crlf"), std::string::npos);
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("cfgfile ") + CFGFILE_VERSION_STRING + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(Command, Get)
{
    const std::string app_crlf = lf_to_crlf(app_lf);
    // The value goes out with a single LF whatever line ends the file uses, and status 1 with a
    // message on standard error means not found. port occurs three times in the file: asking for
    // it in [SERVER] must give 9000, not the 1 in front of the first header or the 2 of [client].
    const std::vector<Case> cases = {
        {"LF file", app_lf, {"get", "F", "server", "host"}, 0, "example.com\n", "", "="},
        {"CR LF file", app_crlf, {"get", "F", "server", "host"}, 0, "example.com\n", "", "="},
        {"the header given as such", app_crlf, {"get", "F", "[SERVER]", "port"}, 0, "9000\n", "", "="},
        {"a name in other letters, blanks of the value kept", app_lf, {"get", "F", "server", "MOTD"}, 0,
         "  hello, world \n", "", "="},
        {"another section", app_crlf, {"get", "F", "client", "port"}, 0, "2\n", "", "="},
        {"a name of another section only", app_lf, {"get", "F", "client", "host"}, 1, "",
         "cfgfile: app.cfg: [client]: host not found\n", "="},
        {"a section without entries", app_lf, {"get", "F", "empty", "host"}, 1, "",
         "cfgfile: app.cfg: [empty]: host not found\n", "="},
        {"a missing section", app_lf, {"get", "F", "nosuch", "host"}, 1, "",
         "cfgfile: app.cfg: section [nosuch] not found\n", "="},
        {"a missing file", "-", {"get", "F", "server", "host"}, 1, "", "cfgfile: app.cfg: file not found\n", "="},
        {"a comment naming the name is no entry", "[s]\n#k=1\n", {"get", "F", "s", "k"}, 1, "",
         "cfgfile: app.cfg: [s]: k not found\n", "="},
        {"an empty value", "[s]\nk=\n", {"get", "F", "s", "k"}, 0, "\n", "", "="},
        {"a name alone is an empty value", "[s]\r\nk\r\n", {"get", "F", "s", "k"}, 0, "\n", "", "="},
        {"a last line without its line end", "[s]\nk=v", {"get", "F", "s", "k"}, 0, "v\n", "", "="},
    };
    run_cases(cases);
}

TEST(Command, Set)
{
    const std::string app_crlf = lf_to_crlf(app_lf);
    // Differs from app_lf in one line, PORT=9001. The file's spelling of the name stays although
    // the argument says port, and the port=1 in front of the first header and the port=2 of
    // [client] are left alone.
    const std::string server_set_lf =
        "# settings of app\n"
        "port=1\n"
        "\n"
        "[Server]\n"
        "# where it listens\n"
        "host=example.com\n"
        "PORT=9001\n"
        "motd=  hello, world \n"
        "\n"
        "# the end of the server's part\n"
        "[empty]\n"
        "[client]\n"
        "port=2\n";
    // host is replaced where it stands; timeout and user, which the section lacks, follow its last
    // entry in the order of the arguments. They go in front of the blank line and the comment, so
    // the closing remark of the section stays at its end.
    const std::string added_lf =
        "# settings of app\n"
        "port=1\n"
        "\n"
        "[Server]\n"
        "# where it listens\n"
        "host=localhost\n"
        "PORT=9000\n"
        "motd=  hello, world \n"
        "timeout=2.5\n"
        "user=\n"
        "\n"
        "# the end of the server's part\n"
        "[empty]\n"
        "[client]\n"
        "port=2\n";
    // An existing file keeps its line ends unless --crlf turns all of them into CR LF; a new file
    // gets CR LF without being asked. A last line that lacked its line end gains one, else the
    // added j=3 would run into it. With -v the lines show the name as given (port), while the file
    // keeps PORT.
    const std::vector<Case> cases = {
        {"a found line, LF kept", app_lf, {"set", "F", "server", "port=9001"}, 0, "", "", server_set_lf},
        {"a found line, CR LF kept", app_crlf, {"set", "F", "server", "port=9001"}, 0, "", "",
         lf_to_crlf(server_set_lf)},
        {"--crlf writes CR LF everywhere", app_lf, {"set", "--crlf", "F", "server", "port=9001"}, 0, "", "",
         lf_to_crlf(server_set_lf)},
        {"names missing in a found section are added behind its last entry", app_lf,
         {"set", "F", "[server]", "timeout=2.5", "host=localhost", "user="}, 0, "", "", added_lf},
        {"a section without entries gets them behind its header", app_lf, {"set", "F", "empty", "a=1"}, 0, "",
         "",
         "# settings of app\nport=1\n\n[Server]\n# where it listens\nhost=example.com\nPORT=9000\n"
         "motd=  hello, world \n\n# the end of the server's part\n[empty]\na=1\n[client]\nport=2\n"},
        {"a missing section is appended", app_crlf, {"set", "F", "new", "b=two words ", "a=1"}, 0, "", "",
         app_crlf + "[new]\r\nb=two words \r\na=1\r\n"},
        {"a missing file is made with CR LF", "-", {"set", "F", "server", "port=8080"}, 0, "", "",
         "[server]\r\nport=8080\r\n"},
        {"an LF file without a last line end", "[s]\nk=1", {"set", "F", "s", "k=2", "j=3"}, 0, "", "",
         "[s]\nk=2\nj=3\n"},
        {"the longest value", "[s]\n", {"set", "F", "s", "n=" + std::string(251, 'v')}, 0, "", "",
         "[s]\nn=" + std::string(251, 'v') + "\n"},
        {"--verbose", app_lf, {"set", "-v", "F", "server", "port=9001", "new=x"}, 0,
         "app.cfg: [server]: port=9001\napp.cfg: [server]: new=x\napp.cfg: [server]: 2 lines written\n", "",
         "# settings of app\nport=1\n\n[Server]\n# where it listens\nhost=example.com\nPORT=9001\n"
         "motd=  hello, world \nnew=x\n\n# the end of the server's part\n[empty]\n[client]\nport=2\n"},
        {"-- ends the options", "-", {"set", "--", "F", "s", "--crlf=1"}, 0, "", "", "[s]\r\n--crlf=1\r\n"},
    };
    run_cases(cases);
}

/* Lines of output: each begins with its place and holds a word that tells
   its note from the others (the texts themselves are the library's). */
struct note_line {
    std::string begins;
    // An empty string here matches any line, since find("") succeeds at position 0; rows use it
    // when the beginning says enough.
    std::string holds;
};

// Compares number, order and beginnings of the lines. An empty text has no lines and so matches an
// empty list, which is how rows demand silence. The result carries a message, so a failure shows
// the line concerned rather than just false.
testing::AssertionResult notes_are(const std::string &text, const std::vector<note_line> &want)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // Each line has to be finished: "a\nb" fails here, while "a\nb\n" gives the two lines a
        // and b.
        if (end == std::string::npos) return testing::AssertionFailure() << "no line end after " << text.substr(at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // This check has to come before the loop, which uses one index for both lists.
    if (lines.size() != want.size())
        return testing::AssertionFailure() << lines.size() << " lines, not " << want.size() << ":\n" << text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, want[i].begins.size(), want[i].begins) != 0 ||
            lines[i].find(want[i].holds) == std::string::npos)
            return testing::AssertionFailure() << "line " << i + 1 << " is \"" << lines[i] << "\", not \""
                                               << want[i].begins << "...\" holding \"" << want[i].holds << "\"";
    return testing::AssertionSuccess();
}

/* A file a person edited: blanks around '=', a tab in front of a name, a
   misspelt name, a name given twice, a line too long for one read. */
const std::string hand_lf = "# app\n"
                            "[server]\n"
                            "host = example.com\n"
                            "\tport=9000\n"
                            "hsot=example.org\n"
                            "\n"
                            "timeout=1\n"
                            "timeout=2\n"
                            "path=/" + std::string(260, 'p') + "\n"
                            "[client]\n"
                            "host=h\n";

// The counterpart of Case for outputs whose wording is not fixed here: out and err are patterns
// for notes_are instead of exact texts. It has no field for the file afterwards, because the loop
// below compares that for check alone.
struct check_case {
    const char *what;
    std::string file;
    std::vector<std::string> args;
    int status;
    std::vector<note_line> out;
    std::vector<note_line> err;
};

TEST(Command, CheckAndTheNotesOfGetAndSet)
{
    const std::string hand_crlf = lf_to_crlf(hand_lf);
    const std::vector<note_line> all_notes = {
        {"app.cfg: line 3", "host"},   /* near misses, without a list too */
        {"app.cfg: line 4", "port"},
        {"app.cfg: line 8", "timeout"},   /* repeated */
        {"app.cfg: line 9", "253"},       /* long */
    };
    const std::vector<check_case> cases = {
        {"a clean section", app_lf, {"check", "F", "server"}, 0, {}, {}},
        {"a clean section in CR LF", lf_to_crlf(app_lf), {"check", "F", "client", "--names", "port"}, 0, {}, {}},
        {"a section without entries", app_lf, {"check", "F", "empty"}, 0, {}, {}},
        {"the hand-edited section", hand_lf, {"check", "F", "server"}, 1, all_notes, {}},
        {"the hand-edited section in CR LF", hand_crlf, {"check", "F", "[SERVER]"}, 1, all_notes, {}},
        {"with --names: the unknown ones too", hand_lf, {"check", "F", "server", "--names=host,port,timeout"}, 1,
         {{"app.cfg: line 3", "host"},
          {"app.cfg: line 4", "port"},
          {"app.cfg: line 5", "hsot"},
          {"app.cfg: line 8", "timeout"},
          {"app.cfg: line 9", "path"},    /* unknown, */
          {"app.cfg: line 9", "253"},     /* long, */
          {"app.cfg: line 9", "pppp"}},   /* and its tail unknown */
         {}},
        {"a missing section", app_lf, {"check", "F", "nosuch"}, 1, {{"app.cfg: [nosuch]: ", "section"}}, {}},
        {"a missing file", "-", {"check", "F", "server"}, 1, {}, {{"cfgfile: app.cfg: file not found", ""}}},
        {"get warns of the near miss it does not read", hand_lf, {"get", "F", "server", "host"}, 1, {},
         {{"cfgfile: app.cfg: line 3", "host"}, {"cfgfile: app.cfg: [server]: host not found", ""}}},
        {"get warns of the repeated name and gives the last", hand_crlf, {"get", "F", "server", "timeout"}, 0,
         {{"2", ""}}, {{"cfgfile: app.cfg: line 8", "timeout"}}},
        {"set says the file now holds both", hand_lf, {"set", "F", "server", "port=1"}, 0, {},
         {{"cfgfile: app.cfg: line 4", "both"}}},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        if (c.file != "-") test::write_file(file_name, c.file);
        run_result r = run(with_file(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(notes_are(r.out, c.out));
        EXPECT_TRUE(notes_are(r.err, c.err));
        // Only check is held to leaving the bytes alone, as the set row is meant to change them. A
        // row with "-" has no file to compare.
        if (c.args[0] == "check" && c.file != "-") {
            EXPECT_EQ(test::read_file(file_name), c.file);
        }
    }
}

/* Exit status 3: the call failed, with the reason. */
TEST(Command, FailedCalls)
{
    // All steps share this directory and build on each other: adir comes first, then app.cfg, and
    // each temp.$$$ directory is removed before the next step, which would otherwise fail for the
    // wrong reason.
    test::scratch_dir dir;
    // A directory in the file's place makes the open fail for all three verbs, which separates
    // status 3 from the 1 that means not found.
    ASSERT_EQ(::mkdir("adir", 0700), 0);
    run_result r = run({"get", "adir", "s", "k"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cfgfile: adir: open failed on the configuration file adir: EISDIR (errno 21): Is a directory\n");
    r = run({"set", "adir", "s", "k=1"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "cfgfile: adir: open failed on the configuration file adir: EISDIR (errno 21): Is a directory\n");
    r = run({"check", "adir", "s"});
    EXPECT_EQ(r.status, 3);

    /* A directory where "temp.$$$" would be made: the update is refused and
       the file stays as it was. */
    test::write_file(file_name, app_lf);
    ASSERT_EQ(::mkdir("temp.$$$", 0700), 0);
    r = run({"set", file_name, "server", "port=1"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // Only the 17 characters of "cfgfile: app.cfg:" are compared here; the full text contains the
    // working directory and is checked in the next step.
    EXPECT_EQ(r.err.compare(0, 17, "cfgfile: app.cfg:"), 0) << r.err;
    EXPECT_EQ(test::read_file(file_name), app_lf);
    ::rmdir("temp.$$$");

    /* The library's note leads, so the message points at the file at fault
       before the errno text: here "temp.$$$" in the working directory, not
       the configuration file. */
    char cwd_text[4096];
    // The command inherits this working directory and names it in its message, so the expected
    // text is built from what the system reports here.
    ASSERT_NE(::getcwd(cwd_text, sizeof cwd_text), nullptr);
    const std::string cwd = cwd_text;
    // mkdir takes the name so that the command's attempt to create temp.$$$ meets an existing
    // entry, hence EEXIST.
    ASSERT_EQ(::mkdir("temp.$$$", 0700), 0);
    r = run({"set", file_name, "server", "port=1"});
    EXPECT_EQ(r.err, "cfgfile: app.cfg: open failed on \"temp.$$$\" in the working directory " + cwd +
                         ": EEXIST (errno 17): File exists\n");
    ::rmdir("temp.$$$");
#if defined(__linux__)
    // The path has to be absolute because the command runs in /proc, where app.cfg would not be
    // found by its bare name. New files cannot be made in /proc, so creating temp.$$$ fails there
    // although the configuration file itself can be reached.
    const std::string path = cwd + "/" + file_name;
    r = run({"set", path, "server", "port=1"}, "/proc");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "cfgfile: " + path +
                         ": open failed on \"temp.$$$\" in the working directory /proc: ENOENT (errno 2): No "
                         "such file or directory\n");
    EXPECT_EQ(test::read_file(file_name), app_lf);
#endif

    /* Output that cannot be written is a failure. */
    int full = ::open("/dev/full", O_WRONLY);
    // On /dev/full every write fails for lack of space. Where the system has no such device the
    // open fails and this step is skipped.
    if (full >= 0) {
        // Only standard error goes through a pipe, so a plain read loop is enough and no poll is
        // needed. As in run(), the parent's write end must be closed before reading.
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        pid_t pid = start({"get", file_name, "server", "host"}, full, err[1]);
        ::close(err[1]);
        ::close(full);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(err[0]);
        // The value is found, yet the status has to be 3: a caller that saw 0 would take the lost
        // output for an answer.
        EXPECT_EQ(wait_for(pid), 3);
        EXPECT_EQ(text, "cfgfile: standard output: No space left on device\n");
    }
}

/* What set writes, get reads back, whatever the value holds that a value
   may hold. */
TEST(Command, SetThenGetGivesTheValueBack)
{
    // '#' and '[' mean something only at the start of a line, and here they stand behind "k=".
    // Blanks at either end and bytes above 127 must come back unchanged. With 250 characters the
    // line is 2 + 250 + 1 = 253, one below the limit.
    const std::string values[] = {
        "", " ", "\t", "#not a comment", "[not a header]", "  both ends  ", "\xc3\xa9t\xc3\xa9", "a;b # c",
        std::string(250, 'x'),
    };
    // One file serves all values, so each set replaces the value before it, by turns shorter and
    // longer.
    test::scratch_dir dir;
    test::write_file(file_name, "[s]\nk=old\n");
    for (const std::string &v : values) {
        SCOPED_TRACE(v);
        run_result r = run({"set", file_name, "s", "k=" + v});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run({"get", file_name, "s", "k"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, v + "\n");
    }
}

/* Texts too long for a diff: equal, or where they first differ. */
testing::AssertionResult same_text(const std::string &got, const std::string &want)
{
    if (got == want) return testing::AssertionSuccess();
    // Stops at the first differing byte, or at the end of the shorter text when that is a
    // beginning of the longer one.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // Shows 40 bytes ahead of the difference: with at = 100 the excerpts cover bytes 60 to 139.
    // The test for at < 40 keeps the unsigned subtraction from wrapping round. As from is never
    // beyond either text's end, substr cannot throw.
    std::size_t from = at < 40 ? 0 : at - 40;
    return testing::AssertionFailure() << "the file holds " << got.size() << " bytes, not " << want.size()
                                       << "; from byte " << from << " it holds \"" << got.substr(from, 80)
                                       << "\", not \"" << want.substr(from, 80) << "\"";
}

/* A file's bytes, read in blocks: the long files below are read after
   every step, also in the sanitizers' builds. */
std::string slurp(const char *name)
{
    std::string out;
    FILE *f = std::fopen(name, "rb");
    // A file that cannot be opened reads as empty; same_text then reports 0 bytes, so the
    // comparison still fails visibly.
    if (!f) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

/* The file's bytes for the concurrency and kill tests: a section [server]
   at the top, then a long section, so that an update takes a while. */
std::string long_file(const std::string &port, const std::string &host)
{
    // Built at the first call and kept, as the 120000 lines come to about 4 million bytes and the
    // tests ask for the text again and again.
    static const std::string data = [] {
        std::string text = "[data]\n";
        for (int i = 0; i < 120000; ++i)
            text += "key" + std::to_string(i) + "=some value of line " + std::to_string(i) + "\n";
        return text;
    }();
    // Serves both as the file to start from and as the exact text expected after an update, so a
    // change anywhere in the long section is noticed as well.
    return "[server]\nport=" + port + "\nhost=" + host + "\n" + data;
}

TEST(Command, TwoSetsAtOnceLoseNeitherChange)
{
    test::scratch_dir dir;
    ASSERT_EQ(::mkdir("other", 0700), 0);
    // Absolute, because in odd rounds one command runs in "other" and must still reach the same
    // file.
    const std::string path = dir.path() + "/" + file_name;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both values are put back first. If one command worked from a copy read before the other
        // had written, port=0 or host=h0 would reappear in the result; in round 1 the file must
        // end with port=1001 and host=host1.
        test::write_file(file_name, long_file("0", "h0"));
        const std::string port = std::to_string(1000 + round), host = "host" + std::to_string(round);
        /* Odd rounds run the two in different working directories: they
           then take turns on the file alone. */
        pid_t a = start({"set", path, "server", "port=" + port});
        // In even rounds both commands share the working directory and with it the name temp.$$$;
        // in odd rounds each has its own.
        pid_t b = start({"set", path, "server", "host=" + host}, -1, -1, round % 2 ? "other" : nullptr);
        // Both must succeed: the command that comes second has to wait for its turn rather than
        // give up.
        EXPECT_EQ(wait_for(a), 0);
        EXPECT_EQ(wait_for(b), 0);
        EXPECT_TRUE(same_text(slurp(file_name), long_file(port, host)));
    }
}

TEST(Command, SetKilledAtAnyMomentLeavesTheOldOrTheNewValue)
{
    test::scratch_dir dir;
    using steady = std::chrono::steady_clock;
    /* An undisturbed update, to learn how long one takes. */
    test::write_file(file_name, long_file("1", "h"));
    long update_ns = 0;
    for (int i = 0; i < 3; ++i) {
        auto t0 = steady::now();
        ASSERT_EQ(run({"set", file_name, "server", "port=" + std::to_string(2 + i)}).status, 0);
        long ns = static_cast<long>(std::chrono::nanoseconds(steady::now() - t0).count());
        // The shortest of the three runs is kept, so that one slowed by other work on the machine
        // does not stretch the delays below.
        update_ns = i == 0 ? ns : std::min(update_ns, ns);
    }
    // The three runs wrote port=2, 3 and 4, so 4 is the value the first round starts from.
    ASSERT_TRUE(same_text(slurp(file_name), long_file("4", "h")));

    /* The values alternate in length, so that the rest of the file moves. */
    const int rounds = 30;
    std::string now = "4";
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Even rounds write 40 to 68 nines, odd rounds just the round's number. Neither can equal
        // the value in the file, which is 4 at first and an x with a number later, so the old and
        // the new value can always be told apart.
        const std::string next = round % 2 ? std::to_string(round) : std::string(40 + round, '9');
        pid_t pid = start({"set", file_name, "server", "port=" + next});
        // Spreads the kills over the whole update: no delay in round 0, half its time in round 13,
        // all of it in round 26 and about 1.12 times that in round 29. The last few thus aim at a
        // set that has just finished.
        std::this_thread::sleep_for(std::chrono::nanoseconds(update_ns * round / (rounds - 4)));
        ::kill(pid, SIGKILL);
        // The wait must follow the kill. Until it is waited for, a command that has already ended
        // keeps its pid, so the signal cannot reach some other process. The status is 0 if it
        // finished in time and -1 if it was killed.
        int status = wait_for(pid);
        EXPECT_TRUE(status == -1 || status == 0) << status;
        // This get runs straight after the kill, before another set has tidied up, so the file
        // must be readable as the killed command left it.
        run_result r = run({"get", file_name, "server", "port"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == now + "\n" || r.out == next + "\n") << r.out;
        (r.out == now + "\n" ? old_seen : new_seen) += 1;
        /* The next set finishes or drops what the killed one left, and
           updates. */
        const std::string after = "x" + std::to_string(round);
        // Comparing the full text afterwards shows that the long section came through as well, not
        // just the port line.
        r = run({"set", file_name, "server", "port=" + after});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_text(slurp(file_name), long_file(after, "h")));
        EXPECT_FALSE(test::exists("temp.$$$"));
        now = after;
        // After a failure the state of the file is uncertain, and further rounds would only repeat
        // the same complaint.
        if (testing::Test::HasFailure()) break;
    }
    // The counts are printed, not checked: how many kills came before the change took effect
    // depends on the machine's timing.
    std::printf("[   info   ] a set takes %.1f ms; after the kills %d old, %d new\n", update_ns / 1e6, old_seen,
                new_seen);
}

} // namespace

#endif
