// The machine service's program-reading tasks over generated 10 MB and 100 MB
// programs: the run-time estimate, the program analysis and resume planning at
// the program's last line, each in MB/s with its peak memory, beside `wc -l`
// on the same file as the read limit. Each task runs in a child process of
// its own so that its peak memory is its own; it must stay flat as the file
// grows, since every task streams.
//
//   machine_tasks_bench [folder]   (default: the system's temporary folder)

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "machine/estimate/estimate_tasks.hpp"
#include "machine/resume/resume_planning.hpp"

namespace {

using bench::Clock;
using bench::seconds_since;
using tessaline::machine::StoredProgram;

// On the stack: a heap buffer left behind in this process would count in
// every child's peak memory.
std::uint64_t count_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 64 * 1024> buffer;
    std::uint64_t lines = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
    }
    return lines;
}

void report(const char* task, double elapsed, double megabytes, const std::string& detail) {
    std::printf("  %-26s %8.3f s  %8.1f MB/s  (%s)\n", task, elapsed, megabytes / elapsed, detail.c_str());
}

int estimate_in_child(const StoredProgram& program, double megabytes) {
    return bench::in_child(
        [&] {
            const auto start = Clock::now();
            const auto ready = tessaline::machine::estimate_program_time(1, program, {});
            const double elapsed = seconds_since(start);
            if (!ready.estimate) return 1;
            report("estimate_program_time:", elapsed, megabytes,
                   "estimate " + std::to_string(static_cast<long>(ready.estimate->total_seconds())) + " s");
            return 0;
        },
        "  peak memory of the estimate");
}

int analysis_in_child(const StoredProgram& program, double megabytes) {
    return bench::in_child(
        [&] {
            const auto start = Clock::now();
            const auto analysed = tessaline::machine::analyse_program(program, {});
            const double elapsed = seconds_since(start);
            if (!analysed) {
                std::fprintf(stderr, "%s\n", analysed.error().c_str());
                return 1;
            }
            report("analyse_program_file:", elapsed, megabytes,
                   std::to_string(analysed->scan.lines) + " lines");
            return 0;
        },
        "  peak memory of the analysis");
}

int resume_in_child(const StoredProgram& program, std::uint64_t last_line, double megabytes) {
    return bench::in_child(
        [&] {
            tessaline::machine::ResumeQuery query;
            query.program = program;
            query.line = last_line;
            query.job = {"bench", 1};
            const auto start = Clock::now();
            const auto plan = tessaline::machine::read_run_provenance(query);
            const double elapsed = seconds_since(start);
            if (!plan) {
                std::fprintf(stderr, "no plan\n");
                return 1;
            }
            report("read_run_provenance:", elapsed, megabytes,
                   "line " + std::to_string(plan->line) + ", " + std::to_string(plan->preamble.size()) +
                       " preamble lines");
            return 0;
        },
        "  peak memory of resume planning");
}

void wc_lines(const std::filesystem::path& path, double megabytes) {
    if (const auto elapsed = bench::wc_lines_seconds(path)) report("wc -l (read limit):", *elapsed, megabytes, "the same file");
}

}  // namespace

int main(int argc, char** argv) {
    const int failures = bench::for_each_router_program(argc, argv, "machine-bench", [](const auto& path, double size) {
        const StoredProgram program{path, std::string(64, '0')};
        const std::uint64_t last_line = count_lines(path);
        wc_lines(path, size);
        return estimate_in_child(program, size) + analysis_in_child(program, size) +
               resume_in_child(program, last_line, size);
    });
    return failures == 0 ? 0 : 1;
}
