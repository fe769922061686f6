// SPDX-License-Identifier: MIT
/*
 * cfgfile_record_cost: what the durable steps of an update cost on the file
 * system of the current directory (Linux only): an extended attribute of a
 * record's sizes set and synced, a small file written in place or cut and
 * appended and synced, a directory synced, and the same steps made durable
 * together by one sync or by syncs overlapping in threads.  Each measurement
 * is repeated, the repetitions of all of them interleaved in rounds so that
 * a busy machine slows them alike, and the medians printed.  Usage:
 * cfgfile_record_cost [rounds] (default 60); it works in a new directory
 * under the current one and removes it.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The "user." prefix is the namespace Linux opens to ordinary processes for regular files, subject
// to file permissions. Every attribute call here uses this one name, so each set on a file
// replaces that file's previous value.
constexpr const char *attribute = "user.cfgfile.update";

// Ends the whole program with status 1 and the text of the current errno, so call it before
// anything else can overwrite errno.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "cfgfile_record_cost: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void check(bool ok, const char *what)
{
    if (!ok) fail(what);
}

// Writes all n bytes at offset at, leaving the descriptor's own position alone. A short write is
// continued: if 60 of 100 bytes go out at 2000, the next call writes 40 at 2060.
void put(int fd, const char *p, std::size_t n, off_t at)
{
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, at);
        // An interrupted call wrote nothing, so the same range is tried again.
        if (w < 0 && errno == EINTR) continue;
        check(w > 0, "pwrite");
        p += w;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Creates or empties the file, fills it and returns the open descriptor, which the caller must
// close. The fsync is part of the job, so a measurement that calls this pays for it and need not
// sync the file again.
int make_file(const char *name, std::size_t size)
{
    int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, name);
    std::string text(size, 'x');
    // Breaks the text into short lines: newlines fall at 0, 31, 62 and so on, 133 of them in 4096
    // bytes.
    for (std::size_t i = 0; i < size; i += 31) text[i] = '\n';
    put(fd, text.data(), text.size(), 0);
    check(::fsync(fd) == 0, "fsync");
    return fd;
}

/* 512-byte units the file holds, its data and an attribute block outside
   the inode together. */
long long blocks_of(int fd)
{
    struct stat st;
    check(::fstat(fd, &st) == 0, "fstat");
    return static_cast<long long>(st.st_blocks);
}

// One row of the final table. run does the steps once and is timed as a whole; seconds gains one
// entry per round.
struct measurement {
    std::string name;
    std::function<void()> run;
    std::vector<double> seconds;
};

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty, which
// holds because at least one round runs. With the default 60 samples it averages v[29] and v[30].
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for text that is no number, so such an argument ends in the usage message as
    // well.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    // A writable array, because mkdtemp replaces the X's in place. The resulting name is needed
    // again at the end for rmdir.
    char dir_name[] = "record_cost.XXXXXX";
    check(::mkdtemp(dir_name) != nullptr, "mkdtemp");
    check(::chdir(dir_name) == 0, "chdir");
    // Kept open so that the directory itself can be synced, which is what makes created and
    // renamed entries durable.
    int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open .");

    int file = make_file("file.cfg", 4096);    /* the configuration file */
    int other = make_file("other.cfg", 4096);  /* a second file with changes of its own */
    // Shared source of attribute values and temporary file contents. 8192 bytes is the largest
    // amount taken from it, so a longer write needs a larger buffer here.
    std::vector<char> value(8192, 'r');
    // Probes for attribute support before anything is timed. A file system without it is reported
    // and counts as success, with the directory removed; other errors are fatal.
    if (::fsetxattr(file, attribute, value.data(), 16, 0) != 0) {
        if (errno != ENOTSUP && errno != EOPNOTSUPP) fail("fsetxattr");
        std::printf("cfgfile_record_cost: no user extended attributes here; nothing measured\n");
        ::close(file);
        ::close(other);
        ::close(dir);
        for (const char *name : {"file.cfg", "other.cfg"}) ::unlink(name);
        check(::chdir("..") == 0 && ::rmdir(dir_name) == 0, "rmdir");
        return 0;
    }
    unsigned counter = 0;
    /* Each round writes a different byte, so that no write is a no-op. */
    auto next = [&] { return static_cast<char>('a' + counter++ % 26); };

    std::vector<measurement> all;
    // The closures run only in the rounds below, long after they are added. They may refer to
    // main's locals, but loop variables must be captured by value because they are gone by then.
    auto add = [&](std::string name, std::function<void()> run) { all.push_back({std::move(name), std::move(run), {}}); };

    add("fsync of a clean file", [&] { check(::fsync(file) == 0, "fsync"); });
    add("fsync of a clean directory", [&] { check(::fsync(dir) == 0, "fsync dir"); });
    for (std::size_t size : {64, 100, 256, 1024, 2048, 3072, 3700, 3968}) {
        add("setxattr " + std::to_string(size) + " B + fsync", [&, size] {
            value[0] = next();
            check(::fsetxattr(file, attribute, value.data(), size, 0) == 0, "fsetxattr");
            check(::fsync(file) == 0, "fsync");
        });
    }
    add("setxattr 3700 B, no sync", [&] {
        value[0] = next();
        check(::fsetxattr(file, attribute, value.data(), 3700, 0) == 0, "fsetxattr");
    });
    add("setxattr 3700 B + removexattr, no sync", [&] {
        value[0] = next();
        check(::fsetxattr(file, attribute, value.data(), 3700, 0) == 0, "fsetxattr");
        // Removing an absent attribute fails with ENODATA, so the set just before it is required
        // in every round.
        check(::fremovexattr(file, attribute) == 0, "fremovexattr");
    });
    add("setxattr 3700 B, then 16 B, no sync", [&] {
        value[0] = next();
        check(::fsetxattr(file, attribute, value.data(), 3700, 0) == 0, "fsetxattr");
        check(::fsetxattr(file, attribute, value.data(), 16, 0) == 0, "fsetxattr");
    });
    add("setxattr 3700 B, then 3700 B again, no sync", [&] {
        value[0] = next();
        check(::fsetxattr(file, attribute, value.data(), 3700, 0) == 0, "fsetxattr");
        value[0] = next();
        check(::fsetxattr(file, attribute, value.data(), 3700, 0) == 0, "fsetxattr");
    });
    add("setxattr 16 B + removexattr, no sync", [&] {
        value[0] = next();
        check(::fsetxattr(file, attribute, value.data(), 16, 0) == 0, "fsetxattr");
        check(::fremovexattr(file, attribute) == 0, "fremovexattr");
    });
    add("100 B in place + fdatasync", [&] {
        char b[100];
        std::memset(b, next(), sizeof b);
        // Bytes 2000 to 2099 lie inside the 4096-byte file, so its size stays the same and
        // fdatasync has no new length to make durable.
        put(file, b, sizeof b, 2000);
        check(::fdatasync(file) == 0, "fdatasync");
    });
    add("100 B in place + fsync", [&] {
        char b[100];
        std::memset(b, next(), sizeof b);
        put(file, b, sizeof b, 2000);
        check(::fsync(file) == 0, "fsync");
    });
    add("4 KB file cut at 0, 4 KB appended + fsync", [&] {
        std::vector<char> b(4096, next());
        check(::ftruncate(file, 0) == 0, "ftruncate");
        // Brings the file back to 4096 bytes, the size the other measurements on it rely on,
        // whatever order they come in.
        put(file, b.data(), b.size(), 0);
        check(::fsync(file) == 0, "fsync");
    });
    add("4 KB file cut at 0, 4 KB appended + fdatasync", [&] {
        std::vector<char> b(4096, next());
        check(::ftruncate(file, 0) == 0, "ftruncate");
        put(file, b.data(), b.size(), 0);
        check(::fdatasync(file) == 0, "fdatasync");
    });
    add("create 1 KB temp + fsync + unlink", [&] {
        int t = make_file("temp.$$$", 1024);
        ::close(t);
        check(::unlink("temp.$$$") == 0, "unlink");
    });
    add("create 1 KB temp + fsync + fsync dir + unlink", [&] {
        int t = make_file("temp.$$$", 1024);
        check(::fsync(dir) == 0, "fsync dir");
        ::close(t);
        check(::unlink("temp.$$$") == 0, "unlink");
    });
    add("create 1 KB temp + unlink, no sync", [&] {
        // Opened directly because make_file would sync. O_EXCL makes the open fail if the name
        // still exists, so each user of "temp.$$$" must unlink it before finishing.
        int t = ::open("temp.$$$", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        check(t >= 0, "open temp");
        put(t, value.data(), 1024, 0);
        ::close(t);
        check(::unlink("temp.$$$") == 0, "unlink");
    });
    std::vector<int> sketches;
    std::vector<std::string> names = {"file.cfg", "other.cfg", "save.tmp", "temp.$$$"};
    /* Whole updates sketched with the calls alone, beside the way a careful
       program saves the same file. */
    for (std::size_t size : {std::size_t(1024), std::size_t(65536), std::size_t(1 << 20)}) {
        std::string label = size < 65536 ? "1 KB" : size < (1 << 20) ? "64 KB" : "1 MB";
        std::string name = "sketch-" + std::to_string(size) + ".cfg";
        int fd = make_file(name.c_str(), size);
        std::string saved = "saved-" + name;
        sketches.push_back(fd);
        names.push_back(name);
        names.push_back(saved);
        add("careful save, " + label + " (temp, fsync, rename, fsync dir)", [&, size, saved] {
            // make_file has synced the contents before the rename, so the new name never refers to
            // data that is not yet on disk. The directory sync afterwards makes the rename itself
            // durable.
            int t = make_file("save.tmp", size);
            ::close(t);
            check(::rename("save.tmp", saved.c_str()) == 0, "rename");
            check(::fsync(dir) == 0, "fsync dir");
        });
        add("record 300 B + fsync, 100 B in place + fsync, record removed, " + label, [&, fd, size] {
            char b[100];
            std::memset(b, next(), sizeof b);
            value[0] = b[0];
            check(::fsetxattr(fd, attribute, value.data(), 300, 0) == 0, "fsetxattr");
            // The record must be durable before the data it covers is touched; merging this sync
            // with the next would lose that order. The later removal is left unsynced.
            check(::fsync(fd) == 0, "fsync");
            put(fd, b, sizeof b, static_cast<off_t>(size / 2));
            check(::fsync(fd) == 0, "fsync");
            check(::fremovexattr(fd, attribute) == 0, "fremovexattr");
        });
        add("record 300 B + fsync, cut at the block, rest appended + fsync, record removed, " + label,
            [&, fd, size] {
                // Half the size rounded down to a 4096-byte block is the cut. For 1024 that is 0
                // and all 1024 bytes are rewritten; for 65536 it is 32768, with 32768 appended.
                // Either way the file regains its full size.
                std::vector<char> b(size - size / 2 / 4096 * 4096, next());
                value[0] = b[0];
                check(::fsetxattr(fd, attribute, value.data(), 300, 0) == 0, "fsetxattr");
                check(::fsync(fd) == 0, "fsync");
                check(::ftruncate(fd, static_cast<off_t>(size / 2 / 4096 * 4096)) == 0, "ftruncate");
                put(fd, b.data(), b.size(), static_cast<off_t>(size / 2 / 4096 * 4096));
                check(::fsync(fd) == 0, "fsync");
                check(::fremovexattr(fd, attribute) == 0, "fremovexattr");
            });
        if (size < 65536) continue;
        add("half in temp + record, 3 fsyncs, half in place + fsync, removed, " + label, [&, fd, size] {
            std::vector<char> b(size / 2, next());
            value[0] = b[0];
            check(::fsetxattr(fd, attribute, value.data(), 200, 0) == 0, "fsetxattr");
            int t = ::open("temp.$$$", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            check(t >= 0, "open temp");
            put(t, b.data(), b.size(), 0);
            // The saved half, its directory entry and the record all have to be durable before the
            // file's second half is overwritten.
            check(::fsync(t) == 0 && ::fsync(dir) == 0 && ::fsync(fd) == 0, "fsync");
            put(fd, b.data(), b.size(), static_cast<off_t>(size / 2));
            check(::fsync(fd) == 0, "fsync");
            check(::fremovexattr(fd, attribute) == 0, "fremovexattr");
            ::close(t);
            check(::unlink("temp.$$$") == 0, "unlink");
        });
    }
    /* The long way's three syncs: "temp.$$$", its directory, the record. */
    auto dirty_three = [&](int &t) {
        t = ::open("temp.$$$", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        check(t >= 0, "open temp");
        put(t, value.data(), 8192, 0);
        value[0] = next();
        check(::fsetxattr(file, attribute, value.data(), 200, 0) == 0, "fsetxattr");
    };
    auto clean_three = [&](int t) {
        ::close(t);
        check(::unlink("temp.$$$") == 0, "unlink");
    };
    add("temp 8 KB + record: 3 fsyncs one after the other", [&] {
        int t;
        dirty_three(t);
        check(::fsync(t) == 0 && ::fsync(dir) == 0 && ::fsync(file) == 0, "fsync");
        clean_three(t);
    });
    add("temp 8 KB + record: 3 fsyncs in 3 threads", [&] {
        int t;
        dirty_three(t);
        bool ok[3] = {false, false, false};
        // Two syncs run in new threads and the third in this one, so the time includes starting
        // and joining the threads. Both joins must come before ok is read and before t is closed.
        std::thread a([&] { ok[0] = ::fsync(t) == 0; });
        std::thread b([&] { ok[1] = ::fsync(dir) == 0; });
        ok[2] = ::fsync(file) == 0;
        a.join();
        b.join();
        check(ok[0] && ok[1] && ok[2], "fsync");
        clean_three(t);
    });
    add("two files changed: 2 fsyncs one after the other", [&] {
        char b[100];
        std::memset(b, next(), sizeof b);
        put(file, b, sizeof b, 100);
        put(other, b, sizeof b, 100);
        check(::fsync(file) == 0 && ::fsync(other) == 0, "fsync");
    });
    add("setxattr 3700 B + 100 B in place, one fsync", [&] {
        char b[100];
        std::memset(b, next(), sizeof b);
        value[0] = b[0];
        check(::fsetxattr(file, attribute, value.data(), 3700, 0) == 0, "fsetxattr");
        put(file, b, sizeof b, 2000);
        check(::fsync(file) == 0, "fsync");
    });

    /* Where the attribute lives: beside the inode, or in a block of its own
       that the file's block count shows. */
    check(::fremovexattr(file, attribute) == 0 || errno == ENODATA, "fremovexattr");
    long long bare = blocks_of(file);
    std::printf("attribute size -> 512-byte units beyond the data (%lld):", bare);
    for (std::size_t size : {16, 32, 64, 80, 96, 128, 256, 1024, 3700, 3968}) {
        check(::fsetxattr(file, attribute, value.data(), size, 0) == 0, "fsetxattr");
        // Prints the growth over the bare count; 8 units would be one 4096-byte block, 0 means the
        // attribute took no extra space. Removing it again keeps each size independent of the
        // last.
        std::printf(" %zu:%lld", size, blocks_of(file) - bare);
        check(::fremovexattr(file, attribute) == 0, "fremovexattr");
    }
    std::printf("\n");

    // Indices are shuffled instead of the measurements, so the table prints in the order they were
    // added.
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A fixed seed, so runs of the same build go through the same sequence of orders.
    std::mt19937 shuffle_with(19);
    for (int r = 0; r < rounds; ++r) {
        std::shuffle(order.begin(), order.end(), shuffle_with);
        for (std::size_t i : order) {
            // Everything inside run counts, including filling buffers and cleaning up; storing the
            // sample does not.
            auto t0 = std::chrono::steady_clock::now();
            all[i].run();
            auto t1 = std::chrono::steady_clock::now();
            all[i].seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
    }
    std::printf("medians of %d interleaved rounds, microseconds\n", rounds);
    for (const measurement &m : all) std::printf("%10.1f  %s\n", median(m.seconds) * 1e6, m.name.c_str());

    ::close(file);
    ::close(other);
    ::close(dir);
    for (int fd : sketches) ::close(fd);
    // Results are ignored because some names, such as "save.tmp", are normally gone already. A
    // file added to the directory must be listed in names, since rmdir refuses a directory that is
    // not empty.
    for (const std::string &name : names) ::unlink(name.c_str());
    // dir_name is relative to the starting directory, so the program has to step back out before
    // removing it.
    check(::chdir("..") == 0, "chdir ..");
    check(::rmdir(dir_name) == 0, "rmdir");
    return 0;
}
