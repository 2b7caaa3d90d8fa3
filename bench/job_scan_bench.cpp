// Program file scan (analysis, time estimate and line count in one pass) over
// generated 10 MB and 100 MB programs: MB/s, lines/s and peak memory, beside
// `wc -l` on the same file as the read limit. Each scan runs in a child
// process of its own so that its peak memory is its own; it must stay flat
// as the file grows, since the scan streams.
//
//   job_scan_bench [folder]   (default: the system's temporary folder)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "tessaline/job/program_scan.hpp"

namespace {

using bench::Clock;
using bench::seconds_since;

// A router program of mixed moves: rapids, feeds, arcs, tool changes,
// comments and a few blank lines.
void generate(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "(generated benchmark program)\nG21 G90 G17\nT1 M6\nM3 S12000\nG0 X0 Y0 Z5\n";
    bench::write_router_moves(out, bytes);
    out << "M5\nM30\n";
}

int scan_in_child(const std::filesystem::path& path, double megabytes) {
    return bench::in_child(
        [&] {
            const auto start = Clock::now();
            auto scan = tessaline::job::scan_program_file(path, tessaline::job::EstimateSettings{});
            const double elapsed = seconds_since(start);
            if (!scan) {
                std::fprintf(stderr, "scan failed: %s\n", scan.error().message().c_str());
                return 1;
            }
            std::printf("  scan_program_file: %8.3f s  %8.1f MB/s  %10.0f lines/s  (%llu lines, estimate %.0f s)\n",
                        elapsed, megabytes / elapsed, double(scan->lines) / elapsed,
                        static_cast<unsigned long long>(scan->lines), scan->estimate.total_seconds());
            return 0;
        },
        "  peak memory of the scan");
}

void wc_lines(const std::filesystem::path& path, double megabytes) {
    const auto start = Clock::now();
    const std::string command = "wc -l < '" + path.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) return;
    const double elapsed = seconds_since(start);
    std::printf("  wc -l (read limit):  %8.3f s  %8.1f MB/s\n", elapsed, megabytes / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1])
                                                  : std::filesystem::temp_directory_path();
    int failures = 0;
    for (std::size_t megabytes : {10u, 100u}) {
        const auto path = folder / ("tessaline-scan-bench-" + std::to_string(getpid()) + "-" +
                                    std::to_string(megabytes) + "mb.gcode");
        generate(path, megabytes * 1000 * 1000);
        const double size = double(std::filesystem::file_size(path)) / 1e6;
        std::printf("%.1f MB program\n", size);
        wc_lines(path, size);
        failures += scan_in_child(path, size);
        std::filesystem::remove(path);
    }
    return failures == 0 ? 0 : 1;
}
