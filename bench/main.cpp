/*
 * cfgfile_bench: the speed of input_config and update_config on generated
 * files whose wanted section comes last, each next to a reference operation
 * that moves the same bytes through the same system calls and does nothing
 * else.  One run measures every pair, with repetitions interleaved at random
 * so that a noisy machine slows both sides of a ratio alike, and ends with a
 * table of the medians.  --memory reports peak memory instead, --smoke runs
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
        int n = input_config(file->path.c_str(), bench::settings_table, bench::wanted_section);
        if (n != bench::settings_rows) {
            state.SkipWithError("input_config did not read the five rows");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    count_bytes(state, *file);
}

void reference_read_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        std::int64_t lines = bench::reference_read(file->path.c_str());
        if (lines < 0) {
            state.SkipWithError("the reference read failed");
            break;
        }
        benchmark::DoNotOptimize(lines);
    }
    count_bytes(state, *file);
}

void update_config_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        int n = update_config(file->path.c_str(), bench::settings_table, bench::wanted_section);
        if (n != bench::settings_rows) {
            state.SkipWithError("update_config did not write the five rows");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    count_bytes(state, *file);
}

void reference_update_bench(benchmark::State &state, const bench_file *file)
{
    for (auto _ : state) {
        if (!bench::reference_update(file->path.c_str())) {
            state.SkipWithError("the reference update failed");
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

/* "30MB" for the label "30 MB": benchmark names without blanks. */
std::string compact(const std::string &label)
{
    std::string out;
    for (char c : label)
        if (c != ' ') out += c;
    return out;
}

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

struct pair_names {
    const char *operation;
    const char *reference;
};
constexpr pair_names pairs[] = {{"input_config", "reference_read"}, {"update_config", "reference_update"}};

/* The table of medians: each operation's rate and its time as a multiple of
   its reference's, measured in the same run. */
void print_summary(const summary_reporter &report, const std::vector<bench_file> &files)
{
    std::printf("\nSummary: medians over repetitions of one run; MB = 10^6 bytes; "
                "ratio = operation time / reference time\n");
    std::printf("%-14s %-7s %5s %12s %9s   %-16s %12s %9s %7s\n", "operation", "file", "reps", "median",
                "MB/s", "reference", "median", "MB/s", "ratio");
    for (const pair_names &pair : pairs) {
        for (const bench_file &file : files) {
            std::string op = std::string(pair.operation) + "/" + compact(file.label);
            std::string ref = std::string(pair.reference) + "/" + compact(file.label);
            double t = report.median(op), r = report.median(ref);
            if (t <= 0 || r <= 0) continue;
            double mb = static_cast<double>(file.size) / 1e6;
            std::printf("%-14s %-7s %5zu %12s %9.1f   %-16s %12s %9.1f %7.2f\n", pair.operation, file.label.c_str(),
                        report.repetitions(op), format_time(t).c_str(), mb / t, pair.reference,
                        format_time(r).c_str(), mb / r, t / r);
        }
    }
    /* Cost per byte of the largest file against the middle one: 1.00 when the
       cost grows linearly with the size. */
    if (files.size() >= 3) {
        const bench_file &mid = files[files.size() - 2], &big = files.back();
        for (const pair_names &pair : pairs) {
            double t_mid = report.median(std::string(pair.operation) + "/" + compact(mid.label));
            double t_big = report.median(std::string(pair.operation) + "/" + compact(big.label));
            if (t_mid <= 0 || t_big <= 0) continue;
            double per_byte = (t_big / static_cast<double>(big.size)) / (t_mid / static_cast<double>(mid.size));
            std::printf("%s time per byte, %s relative to %s: %.2f (1.00 is linear)\n", pair.operation,
                        big.label.c_str(), mid.label.c_str(), per_byte);
        }
    }
    const bench_file &small = files.front();
    for (const pair_names &pair : pairs) {
        double t = report.median(std::string(pair.operation) + "/" + compact(small.label));
        double r = report.median(std::string(pair.reference) + "/" + compact(small.label));
        if (t > 0 && r > 0)
            std::printf("%s per call on the %s file (%llu bytes): %s (%s: %s)\n", pair.operation,
                        small.label.c_str(), static_cast<unsigned long long>(small.size), format_time(t).c_str(),
                        pair.reference, format_time(r).c_str());
    }
}

void usage(const char *argv0)
{
    std::printf("usage: %s [--smoke] [--memory] [Google Benchmark flags]\n"
                "  (default)  times input_config and update_config on files of 1 KB, 30 MB and\n"
                "             200 MB against their references, then prints a summary table\n"
                "  --memory   reports peak resident memory per operation on the 1 KB and 200 MB files\n"
                "  --smoke    the 1 KB file only, briefly (with --memory: its memory only)\n"
                "  Defaults: --benchmark_repetitions=9 --benchmark_min_time=0.5\n"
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

    std::vector<const bench::file_shape *> shapes{&bench::small_shape};
    if (!smoke) {
        if (!memory) shapes.push_back(&bench::medium_shape);
        shapes.push_back(&bench::large_shape);
    }

    if (!bench::enter_scratch_dir()) return 1;
    std::uint64_t need = 0;
    for (const bench::file_shape *shape : shapes)
        need += 3 * shape->sections * (shape->lines_per_section * 32 + 16);  /* file, temp.$$$, reference.tmp */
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
    if (!has_flag(args, "--benchmark_min_time")) defaults.push_back(smoke ? "--benchmark_min_time=0.02" : "--benchmark_min_time=0.5");
    if (!has_flag(args, "--benchmark_enable_random_interleaving"))
        defaults.push_back("--benchmark_enable_random_interleaving=true");
    for (std::string &d : defaults) args.push_back(d.data());
    int bench_argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&bench_argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(bench_argc, args.data())) return 1;

    for (const bench_file &file : files) {
        std::string size = compact(file.label);
        benchmark::TimeUnit unit = file.size < 1000000 ? benchmark::kMicrosecond : benchmark::kMillisecond;
        benchmark::RegisterBenchmark(("input_config/" + size).c_str(), input_config_bench, &file)
            ->UseRealTime()->Unit(unit);
        benchmark::RegisterBenchmark(("reference_read/" + size).c_str(), reference_read_bench, &file)
            ->UseRealTime()->Unit(unit);
        benchmark::RegisterBenchmark(("update_config/" + size).c_str(), update_config_bench, &file)
            ->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("reference_update/" + size).c_str(), reference_update_bench, &file)
            ->UseRealTime()->Unit(benchmark::kMillisecond);
    }

    summary_reporter report(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                    : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&report);
    std::cout.flush();
    print_summary(report, files);
    benchmark::Shutdown();
    return 0;
}
