// The machine service's program-reading tasks over generated 10 MB and 100 MB
// programs: the run-time estimate, the program analysis and resume planning at
// the program's last line, each in MB/s with its peak memory, beside `wc -l`
// on the same file as the read limit. Each task runs in a child process of
// its own so that its peak memory is its own; it must stay flat as the file
// grows, since every task streams.
//
//   machine_tasks_bench [folder]   (default: the system's temporary folder)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "machine/estimate/estimate_tasks.hpp"
#include "machine/resume/resume_planning.hpp"

namespace {

using bench::Clock;
using bench::seconds_since;
using tessaline::machine::StoredProgram;

void generate(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "(generated benchmark program)\nG21 G90 G17\nT1 M6\nM3 S12000\nG0 X0 Y0 Z5\n";
    bench::write_router_moves(out, bytes);
    out << "M5\nM30\n";
}

std::uint64_t count_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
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
    const auto start = Clock::now();
    const std::string command = "wc -l < '" + path.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) return;
    report("wc -l (read limit):", seconds_since(start), megabytes, "the same file");
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1])
                                                  : std::filesystem::temp_directory_path();
    int failures = 0;
    for (std::size_t megabytes : {10u, 100u}) {
        const auto path = folder / ("tessaline-machine-bench-" + std::to_string(getpid()) + "-" +
                                    std::to_string(megabytes) + "mb.gcode");
        generate(path, megabytes * 1000 * 1000);
        const double size = double(std::filesystem::file_size(path)) / 1e6;
        const StoredProgram program{path, std::string(64, '0')};
        const std::uint64_t last_line = count_lines(path);
        std::printf("%.1f MB program\n", size);
        wc_lines(path, size);
        failures += estimate_in_child(program, size);
        failures += analysis_in_child(program, size);
        failures += resume_in_child(program, last_line, size);
        std::filesystem::remove(path);
    }
    return failures == 0 ? 0 : 1;
}
