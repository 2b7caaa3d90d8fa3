#pragma once
// Pieces the job benchmarks share: the generated router program they read and
// the child process that keeps each measured run's peak memory its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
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
