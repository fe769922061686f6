// SPDX-License-Identifier: MIT
/*
 * The --memory mode: the peak resident memory of one input_config or
 * update_config on each file.  Each measurement runs the operation in a
 * grandchild: a child forks it, waits for it and reads
 * getrusage(RUSAGE_CHILDREN).  That figure is a maximum over every child
 * waited for, so a fresh child per measurement keeps one operation's peak
 * apart from the others'.  A forked process starts with its parent's resident
 * pages, so the same measurement of a process that does nothing is reported
 * as the baseline.
 */
#include "workload.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

enum class operation { none, read, update };

/* Runs op once; true when it handled the five rows. */
bool run(operation op, const bench_file &file)
{
    const char *path = file.path.c_str(), *section = file.section.c_str();
    switch (op) {
    case operation::none: return true;
    case operation::read: return input_config(path, settings_table, section) == settings_rows;
    case operation::update: return update_config(path, settings_table, section) == settings_rows;
    }
    return false;
}

/* Waits for pid, retrying EINTR; true when it exited with status 0. */
bool reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Peak resident KiB of a grandchild that ran op, or -1.  The children leave
   by _exit, so that they never run the parent's exit handlers, which remove
   the scratch directory. */
long peak_kib(operation op, const bench_file &file)
{
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (child == 0) {
        ::close(fds[0]);
        long peak = -1;
        pid_t worker = ::fork();
        if (worker == 0) ::_exit(run(op, file) ? 0 : 1);
        if (worker > 0 && reap(worker)) {
            struct rusage usage;
            if (::getrusage(RUSAGE_CHILDREN, &usage) == 0) peak = usage.ru_maxrss;
        }
        bool sent = ::write(fds[1], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    long peak = -1;
    ssize_t got;
    do {
        got = ::read(fds[0], &peak, sizeof peak);
    } while (got < 0 && errno == EINTR);
    ::close(fds[0]);
    if (!reap(child) || got != static_cast<ssize_t>(sizeof peak)) return -1;
    return peak;
}

} // namespace

int report_memory(const std::vector<bench_file> &files)
{
    long baseline = peak_kib(operation::none, files.front());
    if (baseline < 0) {
        std::fprintf(stderr, "cfgfile_bench: the baseline measurement failed\n");
        return 1;
    }
    std::printf("\nPeak resident memory (ru_maxrss of a fresh child per operation, KiB)\n");
    std::printf("%-16s %-8s %12s %16s\n", "operation", "file", "peak KiB", "above baseline");
    std::printf("%-16s %-8s %12ld %16ld\n", "none (baseline)", "-", baseline, 0L);

    struct row {
        const char *name;
        operation op;
    };
    const row rows[] = {{"input_config", operation::read}, {"update_config", operation::update}};
    int status = 0;
    for (const row &r : rows) {
        long first = -1, last = -1;
        for (const bench_file &file : files) {
            long peak = peak_kib(r.op, file);
            if (peak < 0) {
                std::printf("%-16s %-8s %12s\n", r.name, file.label.c_str(), "failed");
                status = 1;
                continue;
            }
            std::printf("%-16s %-8s %12ld %16ld\n", r.name, file.label.c_str(), peak, peak - baseline);
            if (first < 0) first = peak;
            last = peak;
        }
        if (files.size() > 1 && first >= 0 && last >= 0) {
            std::printf("%-16s %s - %s: %+ld KiB\n", r.name, files.back().label.c_str(), files.front().label.c_str(),
                        last - first);
        }
    }
    return status;
}

} // namespace bench
