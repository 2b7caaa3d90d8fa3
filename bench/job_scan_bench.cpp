// Program file scan (analysis, time estimate and line count in one pass) over
// generated 10 MB and 100 MB programs: MB/s, lines/s and peak memory, beside
// `wc -l` on the same file as the read limit. Each scan runs in a child
// process of its own so that its peak memory is its own; it must stay flat
// as the file grows, since the scan streams.
//
//   job_scan_bench [folder]   (default: the system's temporary folder)

#include <cstdio>
#include <filesystem>

#include "bench_support.hpp"
#include "tessaline/job/program_scan.hpp"

namespace {

using bench::Clock;
using bench::seconds_since;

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
    if (const auto elapsed = bench::wc_lines_seconds(path)) {
        std::printf("  wc -l (read limit):  %8.3f s  %8.1f MB/s\n", *elapsed, megabytes / *elapsed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int failures = bench::for_each_router_program(argc, argv, "scan-bench", [](const auto& path, double size) {
        wc_lines(path, size);
        return scan_in_child(path, size);
    });
    return failures == 0 ? 0 : 1;
}
