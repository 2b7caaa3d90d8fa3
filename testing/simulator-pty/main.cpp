// Test fixture: serves a fresh simulated machine on a pseudo-terminal, so that
// tests can open it by path and drive it exactly as they drive a serial
// machine. It prints the terminal's path as its first line of output, then
// relays bytes both ways until its standard input closes (the test ended or
// died) or it is terminated. With --baud N the bytes go no faster each way
// than a serial line at N baud carries them (N/10 bytes a second: a start
// bit, eight data bits and a stop bit).
//
//   tessaline-simulator-pty [--speed-factor FACTOR] [--baud N]

#include "machine/simulator/simulator_port.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using cnc::io::IoErrorKind;

bool write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Holds each direction to the line's byte rate. An idle line banks no time:
// the bytes after a pause leave no faster than the rate either.
class LinePace {
public:
    explicit LinePace(double bytes_per_second) : bytes_per_second_(bytes_per_second) {}

    // The most to write at once, so that bytes leave evenly (1 ms worth, a
    // dozen bytes at 115200 baud): a machine hears a line's bytes as they
    // come, so the line's end must not wait for the bytes behind it.
    std::size_t piece(std::size_t wanted) const {
        if (bytes_per_second_ <= 0) return wanted;
        return std::clamp<std::size_t>(static_cast<std::size_t>(bytes_per_second_ / 1000), 1, wanted);
    }
    // Waits for the line to have carried `bytes` after what it carries now,
    // so that they arrive no sooner than on the wire.
    void carry(std::size_t bytes) {
        if (bytes_per_second_ <= 0) return;
        using Clock = std::chrono::steady_clock;
        next_ = std::max(next_, Clock::now()) +
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(bytes) / bytes_per_second_));
        std::this_thread::sleep_until(next_);
    }

private:
    double bytes_per_second_;  // 0: unpaced
    std::chrono::steady_clock::time_point next_{};
};

bool write_paced(int fd, const std::uint8_t* data, std::size_t size, LinePace& pace) {
    while (size > 0) {
        std::size_t piece = pace.piece(size);
        pace.carry(piece);
        if (!write_fully(fd, data, piece)) return false;
        data += piece;
        size -= piece;
    }
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tessaline-simulator-pty: cannot %s: %s\n", what, std::strerror(errno));
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    double speed_factor = 1.0;
    double bytes_per_second = 0;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--speed-factor" && i + 1 < argc) {
            speed_factor = std::strtod(argv[++i], nullptr);
        } else if (argument == "--baud" && i + 1 < argc && std::strtod(argv[i + 1], nullptr) > 0) {
            bytes_per_second = std::strtod(argv[++i], nullptr) / 10;
        } else {
            std::fprintf(stderr, "usage: tessaline-simulator-pty [--speed-factor FACTOR] [--baud N]\n");
            return 2;
        }
    }

    int master = -1;
    int slave = -1;
    char path[256] = {};
    if (::openpty(&master, &slave, path, nullptr, nullptr) != 0) fail("open a pseudo-terminal");
    // Raw from the start: no echo of the machine's replies back into it. The
    // bridge keeps its own handle to the slave so that a client closing the
    // terminal does not hang it up for the next one.
    termios raw{};
    if (::tcgetattr(slave, &raw) != 0) fail("read the terminal settings");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave, TCSANOW, &raw) != 0) fail("set the terminal raw");

    auto transport = tessaline::simulator::open_simulator_port("simulator", speed_factor);
    if (!transport) fail("open the simulator");
    auto halves = cnc::controller::split(std::move(*transport));
    if (!halves) fail("split the simulator port");

    std::thread replies([reader = std::move(halves->reader), master, bytes_per_second] {
        LinePace pace(bytes_per_second);
        std::uint8_t buffer[1024];
        for (;;) {
            auto n = reader->read(buffer);
            if (!n) {
                if (n.error().kind == IoErrorKind::TimedOut) continue;
                std::_Exit(3);
            }
            if (!write_paced(master, buffer, *n, pace)) std::_Exit(0);
        }
    });
    std::thread requests([writer = std::move(halves->writer), master, bytes_per_second] {
        LinePace pace(bytes_per_second);
        std::uint8_t buffer[1024];
        for (;;) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EIO) {
                // No client has the terminal open at this moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (n <= 0) std::_Exit(0);
            std::span<const std::uint8_t> bytes{buffer, static_cast<std::size_t>(n)};
            while (!bytes.empty()) {
                auto piece = bytes.first(pace.piece(bytes.size()));
                pace.carry(piece.size());
                if (!writer->write_all(piece)) std::_Exit(3);
                bytes = bytes.subspan(piece.size());
            }
        }
    });

    std::printf("%s\n", path);
    std::fflush(stdout);
    char ignored[64];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, ignored, sizeof ignored);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        std::_Exit(0);
    }
}
