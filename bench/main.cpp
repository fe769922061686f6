// SPDX-License-Identifier: MIT
/*
 * cfgfile_bench: the speed of input_config and update_config on generated
 * files, each next to reference operations in the same run: for a read the
 * plainest line loop (read(2) and memchr) and a bare read(2) of the file,
 * and inih's ini_parse when the benchmark is built with it; for an update
 * the same I/O done plainly, and the way a careful program saves a file
 * (a temporary file synced and renamed over it, the directory synced).  An
 * update is timed changing one value and saving unchanged values.  Repetitions are interleaved at random so that
 * a noisy machine slows both sides of a ratio alike, and the run ends with
 * tables of the medians.  --memory reports peak memory instead, --smoke runs
 * the 1 KB file briefly; Google Benchmark's own flags pass through.
 */
#include "workload.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(CFGFILE_BENCH_INIH)
#include <ini.h>
#endif

namespace {

using bench::bench_file;

/* The bytes of the file, as a rate counter, so that Google Benchmark's own
   output shows bytes per second. */
void count_bytes(benchmark::State &state, const bench_file &file)
{
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(file.size) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void input_config_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        int n = input_config(file->path.c_str(), bench::settings_table, file->section.c_str());
        if (n != bench::settings_rows) {
            state.SkipWithError("input_config did not read the five rows");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    count_bytes(state, *file);
}

void line_loop_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        std::int64_t lines = bench::reference_read(file->path.c_str());
        if (lines < 0) {
            state.SkipWithError("the line loop failed");
            break;
        }
        benchmark::DoNotOptimize(lines);
    }
    count_bytes(state, *file);
}

void bare_read_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        std::int64_t bytes = bench::bare_read(file->path.c_str());
        if (bytes < 0) {
            state.SkipWithError("the bare read failed");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
    count_bytes(state, *file);
}

#if defined(CFGFILE_BENCH_INIH)
/* What a program does with inih to read the same rows: compare each pair's
   section and name with the wanted ones. */
struct inih_target {
    const char *section;
    int found;
};

int inih_handler(void *user, const char *section, const char *name, const char *value)
{
    auto *target = static_cast<inih_target *>(user);
    if (std::strcmp(section, target->section) != 0) return 1;
    for (const config_entry *row = bench::settings_table; row->value; ++row) {
        if (strcasecmp(name, row->name) == 0) {
            benchmark::DoNotOptimize(value);
            ++target->found;
        }
    }
    return 1;
}

void inih_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        inih_target target{file->inih_section.c_str(), 0};
        if (ini_parse(file->path.c_str(), inih_handler, &target) < 0 || target.found != bench::settings_rows) {
            state.SkipWithError("inih did not read the five rows");
            break;
        }
    }
    count_bytes(state, *file);
}
#endif

/* One update of the file's section; false, with the benchmark stopped,
   when it did not write the five rows. */
bool update_once(benchmark::State &state, const bench_file &file)
{
    int n = update_config(file.path.c_str(), bench::settings_table, file.section.c_str());
    if (n != bench::settings_rows) {
        state.SkipWithError("update_config did not write the five rows");
        return false;
    }
    benchmark::DoNotOptimize(n);
    return true;
}

void update_config_bench(benchmark::State &state, const bench_file *file)
{
    int value = 12;
    for (auto _ : state) {
        /* Each update changes one byte, as a program saving a setting does. */
        value = 25 - value;
        bench::set_retries(value);
        if (!update_once(state, *file)) break;
    }
    bench::set_retries(12);
    count_bytes(state, *file);
}

/* A program that read its settings and saves them unchanged, on exit. */
void update_unchanged_bench(benchmark::State &state, const bench_file *file)
{
    if (input_config(file->path.c_str(), bench::settings_table, file->section.c_str()) != bench::settings_rows) {
        state.SkipWithError("input_config did not read the five rows");
        return;
    }
    for (auto _ : state) {
        if (!update_once(state, *file)) break;
    }
    bench::set_retries(12);
    count_bytes(state, *file);
}

void careful_save_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        if (!bench::careful_save(file->path.c_str())) {
            state.SkipWithError("the careful save failed");
            break;
        }
    }
    count_bytes(state, *file);
}

void plain_io_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        if (!bench::reference_update(file->path.c_str())) {
            state.SkipWithError("the plain I/O failed");
            break;
        }
    }
    count_bytes(state, *file);
}

/* Keeps the wall-clock time per iteration of every repetition, by benchmark
   name, while the console shows Google Benchmark's usual output. */
class summary_reporter : public benchmark::ConsoleReporter {
public:
    explicit summary_reporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                           static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /* Median seconds per call of the named benchmark; 0 when it has no
       successful repetition. */
    double median(const std::string &name) const
    {
        auto it = seconds_.find(name);
        if (it == seconds_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::size_t repetitions(const std::string &name) const
    {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second.size();
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
};

std::string format_time(double seconds)
{
    char text[32];
    if (seconds < 1e-3)
        std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    else if (seconds < 1)
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

std::string name_of(const char *operation, const bench_file &file)
{
    return std::string(operation) + "/" + file.shape->file;
}

/* "1.23" for the ratio t / r, "-" where either was not measured. */
std::string ratio(double t, double r)
{
    if (t <= 0 || r <= 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", t / r);
    return text;
}

/* The tables of medians: each operation's rate and its time as a multiple of
   each reference's, measured in the same run. */
void print_summary(const summary_reporter &report, const std::vector<bench_file> &files)
{
    std::printf("\nSummary: medians over the repetitions of one run; MB = 10^6 bytes; "
                "ratio = input_config time / reference time\n");
    std::printf("%-18s %10s %5s %12s %9s   %10s %7s   %10s %7s   %10s %7s\n", "input_config", "bytes", "reps",
                "median", "MB/s", "line loop", "ratio", "read()", "ratio", "inih", "ratio");
    for (const bench_file &file : files) {
        if (!file.shape->read) continue;
        double t = report.median(name_of("input_config", file));
        if (t <= 0) continue;
        double loop = report.median(name_of("line_loop", file));
        double bare = report.median(name_of("read", file));
        double inih = report.median(name_of("inih", file));
        std::printf("%-18s %10llu %5zu %12s %9.1f   %10s %7s   %10s %7s   %10s %7s\n", file.label.c_str(),
                    static_cast<unsigned long long>(file.size), report.repetitions(name_of("input_config", file)),
                    format_time(t).c_str(), static_cast<double>(file.size) / 1e6 / t,
                    loop > 0 ? format_time(loop).c_str() : "-", ratio(t, loop).c_str(),
                    bare > 0 ? format_time(bare).c_str() : "-", ratio(t, bare).c_str(),
                    inih > 0 ? format_time(inih).c_str() : "-", ratio(t, inih).c_str());
    }
    std::printf("\nupdate_config: \"changed\" changes one value, \"unchanged\" saves the values the file "
                "holds; ratio = update time / reference time\n");
    std::printf("%-18s %10s %5s %10s %10s %10s   %7s %7s   %7s %7s\n", "update_config", "bytes", "reps",
                "changed", "plain I/O", "careful", "/plain", "/care", "unchanged", "/care");
    for (const bench_file &file : files) {
        double t = report.median(name_of("update_config", file));
        if (t <= 0) continue;
        double plain = report.median(name_of("plain_io", file));
        double careful = report.median(name_of("careful_save", file));
        double same = report.median(name_of("update_unchanged", file));
        std::printf("%-18s %10llu %5zu %10s %10s %10s   %7s %7s   %9s %7s\n", file.label.c_str(),
                    static_cast<unsigned long long>(file.size), report.repetitions(name_of("update_config", file)),
                    format_time(t).c_str(), plain > 0 ? format_time(plain).c_str() : "-",
                    careful > 0 ? format_time(careful).c_str() : "-", ratio(t, plain).c_str(),
                    ratio(t, careful).c_str(), same > 0 ? format_time(same).c_str() : "-",
                    ratio(same, careful).c_str());
    }
}

void usage(const char *argv0)
{
    std::printf("usage: %s [--smoke] [--memory] [Google Benchmark flags]\n"
                "  (default)  times input_config and update_config on every generated file against\n"
                "             their references, then prints the summary tables\n"
                "  --memory   reports peak resident memory per operation on the 1 KB and 200 MB files\n"
                "  --smoke    the 1 KB file only, briefly (with --memory: its memory only)\n"
                "  Defaults: --benchmark_repetitions=9 --benchmark_min_time=0.3\n"
                "            --benchmark_enable_random_interleaving=true (smoke: 3 and 0.02)\n"
                "  Files are generated under a new directory in $TMPDIR or /tmp, removed at exit.\n",
                argv0);
}

bool has_flag(const std::vector<char *> &args, const char *prefix)
{
    for (char *a : args)
        if (std::strncmp(a, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    bool smoke = false, memory = false;
    std::vector<char *> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (std::strcmp(argv[i], "--memory") == 0) {
            memory = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(argv[0]);
            return 0;
        } else {
            args.push_back(argv[i]);
        }
    }

    std::vector<const bench::file_shape *> shapes;
    if (smoke) {
        shapes.push_back(&bench::small_shape());
    } else if (memory) {
        shapes = {&bench::small_shape(), &bench::large_shape()};
    } else {
        for (const bench::file_shape &shape : bench::shapes) shapes.push_back(&shape);
    }

    if (!bench::enter_scratch_dir()) return 1;
    std::uint64_t need = 0;
    for (const bench::file_shape *shape : shapes) {
        std::uint64_t bytes = shape->bytes + shape->sections * (shape->lines_per_section * 32 + 16);
        need += (shape->update ? 3 : 1) * bytes;   /* the file, temp.$$$, reference.tmp */
    }
    if (!bench::has_room(need)) return 1;

    std::vector<bench_file> files(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i)
        if (!bench::generate(*shapes[i], files[i])) return 1;

    /* Measured before this process uses the library: the children start with
       its resident pages, and buffers it had touched would hide theirs. */
    if (memory) return bench::report_memory(files);

    for (const bench_file &file : files) {
        if (!bench::check_file(file)) return 1;
        /* Reading it once more leaves the whole file in the page cache. */
        if (bench::reference_read(file.path.c_str()) < 0) return 1;
    }

    std::vector<std::string> defaults;
    if (!has_flag(args, "--benchmark_repetitions")) defaults.push_back(smoke ? "--benchmark_repetitions=3" : "--benchmark_repetitions=9");
    if (!has_flag(args, "--benchmark_min_time")) defaults.push_back(smoke ? "--benchmark_min_time=0.02" : "--benchmark_min_time=0.3");
    if (!has_flag(args, "--benchmark_enable_random_interleaving"))
        defaults.push_back("--benchmark_enable_random_interleaving=true");
    for (std::string &d : defaults) args.push_back(d.data());
    int bench_argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&bench_argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(bench_argc, args.data())) return 1;

    for (const bench_file &file : files) {
        benchmark::TimeUnit unit = file.size < 1000000 ? benchmark::kMicrosecond : benchmark::kMillisecond;
        auto add = [&](const char *operation, void (*fn)(benchmark::State &, const bench_file *),
                       benchmark::TimeUnit u) {
            benchmark::RegisterBenchmark(name_of(operation, file).c_str(), fn, &file)->UseRealTime()->Unit(u);
        };
        if (file.shape->read) {
            add("input_config", input_config_bench, unit);
            add("line_loop", line_loop_bench, unit);
            add("read", bare_read_bench, unit);
#if defined(CFGFILE_BENCH_INIH)
            add("inih", inih_bench, unit);
#endif
        }
        if (file.shape->update) {
            add("update_config", update_config_bench, benchmark::kMillisecond);
            add("update_unchanged", update_unchanged_bench, benchmark::kMillisecond);
            add("plain_io", plain_io_bench, benchmark::kMillisecond);
            add("careful_save", careful_save_bench, benchmark::kMillisecond);
        }
    }

    summary_reporter report(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                    : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&report);
    std::cout.flush();
    print_summary(report, files);
    benchmark::Shutdown();
    return 0;
}
