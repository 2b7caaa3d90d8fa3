#pragma once
// Pieces the job benchmarks share: the generated router program they read and
// the child process that keeps each measured run's peak memory its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mixed router moves within 60 x 60 mm (rapids, feeds, arcs, comments and a
// few blank lines) until at least `bytes` are written.
inline void write_router_moves(std::ostream& out, std::size_t bytes) {
    std::size_t written = 0;
    for (std::size_t i = 0; written < bytes; ++i) {
        const double x = double(i % 500) * 0.1;
        const double y = double((i / 500) % 500) * 0.1;
        char line[160];
        switch (i % 8) {
            case 0: std::snprintf(line, sizeof line, "G0 X%.3f Y%.3f\n", x, y); break;
            case 1: std::snprintf(line, sizeof line, "G1 Z-1.000 F300\n"); break;
            case 2: std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1200\n", x + 5, y); break;
            case 3: std::snprintf(line, sizeof line, "G2 X%.3f Y%.3f I2.5 J0\n", x + 10, y); break;
            case 4: std::snprintf(line, sizeof line, "G3 X%.3f Y%.3f R5.0\n", x + 5, y + 5); break;
            case 5: std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f ; back\n", x, y + 5); break;
            case 6: std::snprintf(line, sizeof line, "\n"); break;
            default: std::snprintf(line, sizeof line, "G0 Z5.000 (lift)\n"); break;
        }
        out << line;
        written += std::char_traits<char>::length(line);
    }
}

// A router program of mixed moves: a header with a tool change and the
// spindle start, the moves, then the spindle stop and the program end.
inline void write_router_program(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "(generated benchmark program)\nG21 G90 G17\nT1 M6\nM3 S12000\nG0 X0 Y0 Z5\n";
    write_router_moves(out, bytes);
    out << "M5\nM30\n";
}

// Writes a router program of 10 MB, then one of 100 MB, in the folder given
// as the program's argument (else the system's temporary folder), hands each
// to `body` with its size in MB and removes it. The sum of body's results.
inline int for_each_router_program(int argc, char** argv, const std::string& name,
                                   const std::function<int(const std::filesystem::path&, double)>& body) {
    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1])
                                                  : std::filesystem::temp_directory_path();
    int failures = 0;
    for (std::size_t megabytes : {10u, 100u}) {
        const auto path = folder / ("tessaline-" + name + "-" + std::to_string(getpid()) + "-" +
                                    std::to_string(megabytes) + "mb.gcode");
        write_router_program(path, megabytes * 1000 * 1000);
        const double size = double(std::filesystem::file_size(path)) / 1e6;
        std::printf("%.1f MB program\n", size);
        failures += body(path, size);
        std::filesystem::remove(path);
    }
    return failures;
}

// The seconds that `wc -l` takes over the file, the read limit the figures
// are set beside; none when it cannot run.
inline std::optional<double> wc_lines_seconds(const std::filesystem::path& path) {
    const auto start = Clock::now();
    const std::string command = "wc -l < '" + path.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return seconds_since(start);
}

// Runs `body` in a child process and prints its peak memory after `label`.
inline int in_child(const std::function<int()>& body, const char* label) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int code = body();
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    std::printf("%s: %ld KiB\n", label, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace bench
