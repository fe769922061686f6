// SPDX-License-Identifier: MIT
/* End-to-end runs of the demonstration program, as a process in a fresh
   directory: its whole output, its exit status and the bytes of test.cfg. */
#include "test_util.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace {

// Each test starts the program named by CFGFILE_DEMO in a fresh scratch directory, after placing a
// test.cfg there if it needs one. run_demo() collects the whole output and exit status in a
// run_result. The expected output is pieced together from report() blocks and the two result
// lines, so a single changed character fails the comparison.
struct run_result {
    std::string out;
    int status;
};

#if defined(_WIN32)
/* The program's console output: stdout is in text mode on Windows, so its
   lines end in CR LF there; they are compared as lines. */
run_result run_demo()
{
    std::fflush(stdout);
    std::string command = std::string("\"") + CFGFILE_DEMO + "\"";
    FILE *p = ::_popen(command.c_str(), "rb");
    if (!p) std::abort();
    std::string raw, out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) raw.append(buf, n);
    int status = ::_pclose(p);
    // Drops a CR only when an LF follows directly: "a\r\nb" becomes "a\nb", while a lone CR stays
    // and shows up in the comparison.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
    }
    return {out, status};
}
#else
// The child's stdout becomes the pipe's write end. The parent has to close its own copy of that
// end, or read() would never report end of file. It drains the pipe before waitpid(), since a
// child blocked on a full pipe would never exit. Status 127 means that execl() failed, -1 that the
// child did not exit normally.
run_result run_demo()
{
    std::string out;
    std::fflush(stdout);
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        ::execl(CFGFILE_DEMO, CFGFILE_DEMO, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
#endif

std::string report(const char *title, const char *t1, const char *t2, const char *t3, const char *t4, const std::string &t5)
{
    return std::string(title) + ":\ntest1 = " + t1 + "\ntest2 = " + t2 + "\ntest3 = " + t3 + "\ntest4 = " + t4 +
           "\ntest5 = \"" + t5 + "\"\n\n";
}

const std::string defaults = report("Defaults", "TRUE", "FALSE", "-37", "100000", "Default string");
const std::string unchanged = report("Options are now", "TRUE", "FALSE", "-37", "100000", "Default string");
const std::string reset = report("Options are now", "TRUE", "FALSE", "-37", "100000", "Default value");
// With the CR LF pairs the lines take 9 + 12 + 13 + 11 + 14 + 21 = 80 bytes, the size checked
// below.
const std::string written =
    "[TEST2]\r\ntest1=TRUE\r\ntest2=FALSE\r\ntest3=-37\r\ntest4=100000\r\ntest5=Default value\r\n";

TEST(Demo, FirstAndSecondRun)
{
    test::scratch_dir dir;
    run_result first = run_demo();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, defaults + "input_config() returned -1\n" + unchanged + "update_config() returned 5\n" + reset);
    EXPECT_EQ(test::read_file("test.cfg"), written);
    EXPECT_EQ(written.size(), 80u);
    EXPECT_FALSE(test::exists("temp.$$$"));

    run_result second = run_demo();
    EXPECT_EQ(second.status, 0);
    // The file now exists but holds only [TEST2], so the read gives 0 instead of -1 and the values
    // stay at their defaults. The update still counts 5, and the bytes come out the same.
    EXPECT_EQ(second.out, defaults + "input_config() returned 0\n" + unchanged + "update_config() returned 5\n" + reset);
    EXPECT_EQ(test::read_file("test.cfg"), written);
}

TEST(Demo, TheExampleFile)
{
    test::scratch_dir dir;
    const std::string example = test::fixture("example.cfg");
    test::write_file("test.cfg", example);
    run_result r = run_demo();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaults + "input_config() returned 4\n" +
                         report("Options are now", "FALSE", "FALSE", "12", "-5", "Hello, world") +
                         "update_config() returned 1\n" + reset);
    // Only the test2 line may differ after the update, so the expected file is the example with
    // those 10 characters replaced.
    std::string want = example;
    want.replace(want.find("test2=TRUE"), 10, "test2=FALSE");
    EXPECT_EQ(test::read_file("test.cfg"), want);
}

TEST(Demo, ALongStringIsCutToItsBuffer)
{
    test::scratch_dir dir;
    std::string value;
    for (int i = 0; i < 200; ++i) value += static_cast<char>('a' + i % 26);
    test::write_file("test.cfg", "[TEST1]\r\ntest5=" + value + "\r\n");
    run_result r = run_demo();
    EXPECT_EQ(r.status, 0);
    // Of the 200 characters the first 79 are expected back.
    EXPECT_EQ(r.out, defaults + "input_config() returned 1\n" +
                         report("Options are now", "TRUE", "FALSE", "-37", "100000", value.substr(0, 79)) +
                         "update_config() returned 5\n" + reset);
}

} // namespace
