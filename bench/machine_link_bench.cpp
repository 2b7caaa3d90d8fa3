// The machine service's link to a serial machine, started as the service
// starts it but with the service's inbox held here: the simulator behind its
// pseudo-terminal bridge (testing/tessaline-simulator-pty), opened as a serial
// port, the program streamed through MachineLink, the I/O thread, the serial
// transport and the pty.
//   1. The bridge held to 115200 baud (11,520 bytes a second each way): the
//      poll latency ("?" written to its report posted, median and p99) beside
//      the report's wire time, and program bytes acknowledged per second as a
//      share of the line's rate, beside the same paced bridge's raw rate (a
//      burst of "$$" answered).
//   2. The bridge unpaced: the peak memory of this process after streaming
//      each size of generated program in turn (flat: the program is never
//      held in memory), beside the bridge's raw rate. The simulator, not the
//      link, sets the pace here (some 50 kB/s): 100 MB takes over half an hour.
//   3. The paced bridge again, 3,002 short lines without motion (the run of a
//      laser raster or a 3D carving): bytes acknowledged per second by the
//      link beside a reference character-counting sender (one thread, one
//      poll() on the terminal, the same 120-byte window, the same "?" every
//      250 ms and "$G" every 500 ms), each on a fresh bridge, in turns, and
//      the link's share of the reference's rate.
//   4. The same short lines on scripted firmware (bench/paced_firmware.hpp)
//      on a line paced at 115200 baud whose main loop takes the firmware's
//      time to parse and plan each line, GRBL 1.1h with its 128-byte receive
//      buffer (window 120), grblHAL with 1024 bytes (window 1015) and FluidNC
//      with 128 (window 120): the link beside the reference sender with the
//      same window and polling, interleaved pairs, each one's share of the
//      line, and the "ok" to next byte times of both (the time the line
//      stands idle after an "ok" while the sender has room).
//
// Usage: machine_link_bench [paced kB, default 100] [MB ..., default 10]
//        machine_link_bench short-lines [rounds, default 5]   (part 3 alone)
//        machine_link_bench firmware [pairs, default 6]       (part 4 alone)

#include "machine/native/port_open.hpp"
#include "paced_firmware.hpp"
#include "machine/native/port_provider.hpp"
#include "platform/child_process.hpp"

#include <cnc/controller/commands.hpp>
#include <cnc/controller/program_reader.hpp>
#include <tessaline/testing/byte_streams.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace cc = cnc::controller;
namespace tm = tessaline::machine;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The bridge as a child; it ends when its standard input closes.
struct Bridge {
    tessaline::platform::StartedChild child;
    std::string path;

    Bridge(const std::filesystem::path& program, std::vector<std::string> args) {
        auto started = tessaline::platform::start_child({program, std::move(args), {}});
        if (!started) std::abort();
        child = *started;
        char c = 0;
        while (::read(child.stdout_fd, &c, 1) == 1 && c != '\n') path += c;
    }
    ~Bridge() {
        ::close(child.stdin_fd);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        for (int fd : {child.stdout_fd, child.stderr_fd}) ::close(fd);
    }
};

// Generated program lines, never held whole: memory stays flat however long.
class GeneratedReader final : public cnc::io::ByteReader {
public:
    explicit GeneratedReader(std::uint64_t bytes) : left_(bytes) {}
    cnc::io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::size_t n = 0;
        while (n < buffer.size() && left_ > 0) {
            const std::string_view line =
                (line_++ % 2) ? "G1 X-20.000 Y-10.000 F9000\n" : "G1 X-10.000 Y-20.000 F9000\n";
            std::size_t take = std::min<std::uint64_t>({line.size() - offset_, buffer.size() - n, left_});
            std::memcpy(buffer.data() + n, line.data() + offset_, take);
            n += take;
            left_ -= take;
            offset_ += take;
            if (offset_ == line.size()) offset_ = 0;
            else --line_;
        }
        return n;
    }

private:
    std::uint64_t left_;
    std::uint64_t line_ = 0;
    std::size_t offset_ = 0;
};

cnc::io::ReaderOpener generated_program(std::uint64_t bytes) {
    return [bytes]() -> cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> {
        return std::make_unique<GeneratedReader>(bytes);
    };
}

// The "?" and "$G" a sender wrote of its own while it streamed.
struct Polls {
    std::uint64_t status = 0;
    std::uint64_t parser = 0;
};

// The link over the bridge and the reports it posts, queued as the
// service's inbox would queue them.
struct Link {
    tessaline::QueueReceiver<tm::message::ControllerEvent> received;
    tm::LinkBundle bundle;

    explicit Link(const std::string& path) {
        auto [sender, receiver] = tessaline::unbounded_queue<tm::message::ControllerEvent>();
        tm::LinkInbox inbox = [sender = std::move(sender)](tm::message::ControllerEvent event) {
            static_cast<void>(sender.try_send(std::move(event)));
        };
        received = std::move(receiver);
        auto provider = tm::serial_port_provider();
        auto opened = (*provider.open)(path, tm::PortOpenOptions{"Grbl", 115200, false, std::nullopt});
        if (!opened) std::abort();
        auto started = tm::start_machine_link(tm::LinkStart{path, std::move(*opened), cc::ToolChangePause{}, inbox, 1});
        if (!started) std::abort();
        bundle = std::move(*started);
    }
    ~Link() {
        bundle.link->close();
        bundle.link->wait_ended(std::chrono::seconds(10));
    }
    // The next event the I/O thread posts; a link that ends is a failed run.
    cc::ControllerEvent next_event() {
        for (;;) {
            auto message = received.recv_for(std::chrono::seconds(1));
            if (!message) {
                if (message.error().kind == tessaline::RecvErrorKind::Closed) std::abort();
                continue;
            }
            auto* posted = &*message;
            if (std::holds_alternative<tm::update::Closed>(posted->update)) std::abort();
            if (auto* event = std::get_if<tm::update::Event>(&posted->update)) return std::move(event->event);
        }
    }
    // The first posted event of kind E that `found` accepts.
    template <typename E>
    E wait(bool (*found)(const E&) = [](const E&) { return true; }) {
        for (;;) {
            auto event = next_event();
            if (auto* e = std::get_if<E>(&event); e && found(*e)) return std::move(*e);
        }
    }
    // Forgets what was posted so far.
    void drain() {
        while (received.try_recv()) {
        }
    }
    void send(cc::ControllerCommand command) {
        tm::ControllerRequest request;
        request.commands.push_back(std::move(command));
        bundle.link->send_command(std::move(request));
    }
    // Seconds from the start to the program's completion.
    double stream(std::uint64_t bytes) {
        send(cc::command::LoadProgram{"bench.nc", {}, cc::ProgramSourceHandle{generated_program(bytes), bytes}});
        wait<cc::event::ProgramLoaded>();
        auto start = Clock::now();
        send(cc::command::StartProgram{});
        wait<cc::event::ProgramCompleted>();
        return seconds_since(start);
    }
    // The program's bytes written and the seconds from the start to the
    // "ok" of its last line (not to its completion, which waits for the
    // machine to rest). The "ok" that ends each "$G" answer is the I/O
    // thread's own and is not counted.
    std::pair<std::uint64_t, double> stream_until_acknowledged(const std::string& text, std::uint64_t lines,
                                                               Polls* polls = nullptr) {
        send(cc::command::LoadProgram{
            "short.nc", {}, cc::ProgramSourceHandle{tessaline::testing::MemorySource(text).opener(), text.size()}});
        wait<cc::event::ProgramLoaded>();
        auto start = Clock::now();
        send(cc::command::StartProgram{});
        std::uint64_t bytes = 0;
        std::uint64_t acknowledged = 0;
        bool swallow = false;
        while (acknowledged < lines) {
            auto event = next_event();
            if (auto* written = std::get_if<cc::event::DataWritten>(&event)) {
                if (written->origin == cc::WriteOrigin::Sender) bytes += written->bytes.size();
                const std::string_view own(reinterpret_cast<const char*>(written->bytes.data()), written->bytes.size());
                if (polls && written->origin == cc::WriteOrigin::Controller) {
                    if (own == "?") ++polls->status;
                    if (own == "$G\n") ++polls->parser;
                }
            } else if (auto* line = std::get_if<cc::event::LineReceived>(&event)) {
                if (line->text.starts_with("[GC:")) swallow = true;
                if (line->text != "ok") continue;
                if (swallow) swallow = false;
                else ++acknowledged;
            }
        }
        return {bytes, seconds_since(start)};
    }
};

// "?" written through the link to the status report posted back, in ms; the
// I/O thread's own polls answer some of them early. Also the report's size.
std::pair<std::vector<double>, std::size_t> poll_latency(Link& link, int samples) {
    std::vector<double> times;
    std::size_t report = 0;
    for (int i = 0; i < samples; ++i) {
        link.drain();
        auto start = Clock::now();
        link.send(cc::command::Realtime{cc::RealtimeKind::StatusReport});
        auto line = link.wait<cc::event::LineReceived>([](const cc::event::LineReceived& e) { return e.text.starts_with('<'); });
        times.push_back(seconds_since(start) * 1000);
        report = line.text.size() + 2;  // and its line end
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ranges::sort(times);
    return {times, report};
}

// The bridge's own rate: a burst of "$$", each answered with every setting.
double raw_rate(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the greeting
    ::tcflush(fd, TCIFLUSH);
    constexpr int kAsks = 20;
    std::string asks;
    for (int i = 0; i < kAsks; ++i) asks += "$$\n";
    auto start = Clock::now();
    if (::write(fd, asks.data(), asks.size()) != static_cast<ssize_t>(asks.size())) std::abort();
    std::string got;
    char buffer[4096];
    int oks = 0;
    while (oks < kAsks) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) std::abort();
        got.append(buffer, static_cast<std::size_t>(n));
        oks = 0;
        for (std::size_t at = 0; (at = got.find("ok\r\n", at)) != std::string::npos; at += 4) ++oks;
    }
    double rate = static_cast<double>(got.size()) / seconds_since(start);
    ::close(fd);
    return rate;
}

// Short lines without motion: modal words, spindle and coolant, feeds.
std::vector<std::string> short_lines(std::size_t count) {
    static constexpr std::string_view kCycle[] = {"G90 G21", "M3 S1000", "G94 F500", "M5", "S800", "G17 G90", "M9", "F1200"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) lines.emplace_back(kCycle[i % std::size(kCycle)]);
    return lines;
}

// A plain character-counting sender: one thread, one poll() on the terminal,
// each line written once the window holds it (the link's rule: its size and
// newline plus what is unacknowledged stay below 120), "?" every 250 ms while
// none is outstanding, "$G" every 500 ms while none is outstanding and the
// "ok" ending its answer swallowed. Returns the bytes sent and the seconds
// from the first write to the last line's "ok". Without `parser_polls` it
// never asks "$G", as the link asks grblHAL nothing but "?" while a program
// runs (the firmware refuses a "$" line then).
std::pair<std::uint64_t, double> reference_stream(const std::string& path, const std::vector<std::string>& lines,
                                                  std::uint64_t window = 120, std::size_t until_acknowledged = 0,
                                                  std::function<void()> greet = {}, bool parser_polls = true,
                                                  Polls* polls = nullptr) {
    const std::uint64_t kWindow = window;
    const std::size_t wanted = until_acknowledged ? until_acknowledged : lines.size();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) std::abort();
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    if (greet) greet();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the greeting
    ::tcflush(fd, TCIFLUSH);

    auto write_text = [fd](std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, 10);
                continue;
            }
            if (n <= 0) std::abort();
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    std::deque<std::uint64_t> in_flight;
    std::uint64_t in_flight_total = 0;
    std::size_t next = 0;
    std::size_t acknowledged = 0;
    std::uint64_t bytes = 0;
    bool status_outstanding = false;
    bool parser_outstanding = false;
    bool swallow = false;
    std::string received;
    const auto start = Clock::now();
    auto next_status = start + std::chrono::milliseconds(250);
    auto next_parser = start + std::chrono::milliseconds(500);
    while (acknowledged < wanted) {
        while (next < lines.size() && lines[next].size() + 1 + in_flight_total < kWindow) {
            std::string text = lines[next++] + "\n";
            write_text(text);
            in_flight.push_back(text.size());
            in_flight_total += text.size();
            bytes += text.size();
        }
        auto now = Clock::now();
        if (now >= next_status) {
            while (next_status <= now) next_status += std::chrono::milliseconds(250);
            if (!status_outstanding) {
                status_outstanding = true;
                write_text("?");
                if (polls) ++polls->status;
            }
        }
        if (parser_polls && now >= next_parser) {
            while (next_parser <= now) next_parser += std::chrono::milliseconds(500);
            if (!parser_outstanding && !swallow) {
                parser_outstanding = true;
                write_text("$G\n");
                if (polls) ++polls->parser;
            }
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            (parser_polls ? std::min(next_status, next_parser) : next_status) - now);
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(std::max<long long>(wait.count(), 0)) + 1) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        received.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = received.find('\n')) != std::string::npos; received.erase(0, end + 1)) {
            std::string_view line(received.data(), end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.starts_with('<')) {
                status_outstanding = false;
            } else if (line.starts_with("[GC:")) {
                parser_outstanding = false;
                swallow = true;
            } else if (line == "ok" || line.starts_with("error:")) {
                if (swallow) {
                    swallow = false;
                } else if (!in_flight.empty()) {
                    in_flight_total -= in_flight.front();
                    in_flight.pop_front();
                    ++acknowledged;
                }
            }
        }
    }
    double seconds = seconds_since(start);
    ::close(fd);
    return {bytes, seconds};
}

// Part 3: the link and the reference in turns, each on a fresh paced bridge.
void compare_short_lines(const std::filesystem::path& bridge, int rounds) {
    constexpr std::size_t kLines = 3002;
    const auto program = short_lines(kLines);
    std::string text;
    for (const auto& line : program) text += line + "\n";
    // What the link sends after them: every program ends by waiting for the
    // planner, a half-second dwell.
    auto sent = program;
    sent.emplace_back("G4 P0.5");
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        double reference_rate = 0;
        auto run_reference = [&] {
            Bridge paced(bridge, {"--baud", "115200", "--speed-factor", "1000"});
            auto [bytes, seconds] = reference_stream(paced.path, sent);
            reference_rate = bytes / seconds;
        };
        double link_rate = 0;
        auto run_link = [&] {
            Bridge paced(bridge, {"--baud", "115200", "--speed-factor", "1000"});
            Link link(paced.path);
            link.wait<cc::event::Ready>();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the start-up queries' answers
            link.drain();
            auto [bytes, seconds] = link.stream_until_acknowledged(text, sent.size());
            link_rate = bytes / seconds;
        };
        // Each goes first in every other round, so that neither always
        // meets the machine's load first.
        if (round % 2) {
            run_reference();
            run_link();
        } else {
            run_link();
            run_reference();
        }
        ratios.push_back(link_rate / reference_rate);
        std::printf("short lines, round %d: link %.0f B/s, reference sender %.0f B/s (%.1f %% and %.1f %% of 11520): "
                    "link / reference %.3f\n",
                    round, link_rate, reference_rate, 100 * link_rate / 11520, 100 * reference_rate / 11520,
                    link_rate / reference_rate);
        std::fflush(stdout);
    }
    std::ranges::sort(ratios);
    std::printf("short lines: %zu lines, link / reference median %.3f (lowest %.3f, highest %.3f)\n", kLines,
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p / 100 * static_cast<double>(values.size())))];
}

// Part 4: the link and the reference on scripted firmware of each kind (a
// fresh one per run) on a paced line, in interleaved pairs, the reference
// with the link's window and the link's polls for that firmware: bytes per
// second to the last program line's "ok" (the final dwell left out), the
// polls each wrote meanwhile, and the time from each "ok" on the line to the
// host's next byte, median, p90 and p99.
void compare_on_firmware(int pairs) {
    constexpr std::size_t kLines = 3002;
    const auto program = short_lines(kLines);
    std::string text;
    for (const auto& line : program) text += line + "\n";
    auto sent = program;
    sent.emplace_back("G4 P0.5");
    for (auto kind : {bench::Firmware::Grbl, bench::Firmware::GrblHal, bench::Firmware::FluidNC}) {
        const char* name = bench::firmware_name(kind);
        const std::uint64_t window = kind == bench::Firmware::GrblHal ? 1015 : 120;
        // The link asks grblHAL nothing but "?" while a program runs.
        const bool parser_polls = kind != bench::Firmware::GrblHal;
        std::vector<double> ratios;
        std::vector<double> link_gaps;
        std::vector<double> reference_gaps;
        std::vector<double> link_shares;
        std::vector<double> reference_shares;
        Polls link_polls;
        Polls reference_polls;
        for (int pair = 1; pair <= pairs; ++pair) {
            double reference_rate = 0;
            auto run_reference = [&] {
                bench::PacedFirmware firmware(kind);
                auto [bytes, seconds] = reference_stream(firmware.path(), sent, window, kLines, [&] {
                    firmware.greet();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    firmware.measure();
                }, parser_polls, &reference_polls);
                auto gaps = firmware.gaps_ms();
                reference_gaps.insert(reference_gaps.end(), gaps.begin(), gaps.end());
                reference_rate = bytes / seconds;
                if (firmware.overflowed()) std::printf("  the reference overflowed the receive buffer\n");
            };
            double link_rate = 0;
            auto run_link = [&] {
                bench::PacedFirmware firmware(kind);
                Link link(firmware.path());
                firmware.greet();
                link.wait<cc::event::Ready>();
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the start-up queries' answers
                link.drain();
                firmware.measure();
                auto [bytes, seconds] = link.stream_until_acknowledged(text, kLines, &link_polls);
                auto gaps = firmware.gaps_ms();
                link_gaps.insert(link_gaps.end(), gaps.begin(), gaps.end());
                link_rate = bytes / seconds;
                if (firmware.overflowed()) std::printf("  the link overflowed the receive buffer\n");
            };
            if (pair % 2) {
                run_reference();
                run_link();
            } else {
                run_link();
                run_reference();
            }
            ratios.push_back(link_rate / reference_rate);
            link_shares.push_back(link_rate / 11520);
            reference_shares.push_back(reference_rate / 11520);
            std::printf("%s, pair %d: link %.0f B/s (%.3f of the line), reference %.0f B/s (%.3f): link / reference %.3f\n",
                        name, pair, link_rate, link_rate / 11520, reference_rate, reference_rate / 11520,
                        link_rate / reference_rate);
            std::fflush(stdout);
        }
        std::ranges::sort(ratios);
        std::printf("%s: window %llu, %zu lines, link / reference median %.3f (lowest %.3f, highest %.3f); "
                    "share of the line: link median %.3f, reference median %.3f\n",
                    name, static_cast<unsigned long long>(window), kLines, ratios[ratios.size() / 2], ratios.front(),
                    ratios.back(), percentile(link_shares, 50), percentile(reference_shares, 50));
        std::printf("%s: polls while streaming: link %llu \"?\" and %llu \"$G\", reference %llu \"?\" and %llu \"$G\"\n",
                    name, static_cast<unsigned long long>(link_polls.status),
                    static_cast<unsigned long long>(link_polls.parser),
                    static_cast<unsigned long long>(reference_polls.status),
                    static_cast<unsigned long long>(reference_polls.parser));
        std::printf("%s: \"ok\" to next byte: link median %.2f ms, p90 %.2f ms, p99 %.2f ms, p99.9 %.2f ms; "
                    "reference median %.2f ms, p90 %.2f ms, p99 %.2f ms, p99.9 %.2f ms; p99 link / reference %.2f\n",
                    name, percentile(link_gaps, 50), percentile(link_gaps, 90), percentile(link_gaps, 99),
                    percentile(link_gaps, 99.9), percentile(reference_gaps, 50), percentile(reference_gaps, 90),
                    percentile(reference_gaps, 99), percentile(reference_gaps, 99.9),
                    percentile(link_gaps, 99) / std::max(percentile(reference_gaps, 99), 1e-3));
        std::fflush(stdout);
    }
}

double peak_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    const auto bridge =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "testing" / "tessaline-simulator-pty";
    if (argc > 1 && std::string_view(argv[1]) == "firmware") {
        compare_on_firmware(argc > 2 ? std::max(1, std::atoi(argv[2])) : 6);
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "short-lines") {
        compare_short_lines(bridge, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
        return 0;
    }
    const std::uint64_t paced_kb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    std::vector<std::uint64_t> sizes_mb{10};
    if (argc > 2) sizes_mb.clear();
    for (int i = 2; i < argc; ++i) sizes_mb.push_back(std::strtoull(argv[i], nullptr, 10));

    {
        Bridge raw(bridge, {"--baud", "115200", "--speed-factor", "1000"});
        std::printf("115200-baud bridge: raw rate %.0f B/s of 11520\n", raw_rate(raw.path));
    }
    {
        Bridge paced(bridge, {"--baud", "115200", "--speed-factor", "1000"});
        Link link(paced.path);
        link.wait<cc::event::Ready>();
        const std::uint64_t bytes = paced_kb * 1000;
        auto [times, report] = poll_latency(link, 200);
        std::printf("115200-baud bridge: poll \"?\" to report posted: median %.2f ms, p99 %.2f ms "
                    "(the %zu-byte report's wire time %.2f ms)\n",
                    times[times.size() / 2], times[times.size() * 99 / 100], report, (report + 1) * 1000.0 / 11520);
        double seconds = link.stream(bytes);
        std::printf("115200-baud bridge: %.0f kB acknowledged in %.2f s: %.0f B/s, %.1f %% of 11520\n", bytes / 1e3, seconds,
                    bytes / seconds, 100 * bytes / seconds / 11520);
    }
    compare_short_lines(bridge, 3);
    {
        Bridge raw(bridge, {"--speed-factor", "1000000"});
        std::printf("unpaced bridge: raw rate %.0f B/s\n", raw_rate(raw.path));
    }
    {
        Bridge fast(bridge, {"--speed-factor", "1000000"});
        Link link(fast.path);
        link.wait<cc::event::Ready>();
        std::printf("unpaced bridge: peak memory %.1f MB before streaming\n", peak_mb());
        for (auto mb : sizes_mb) {
            double seconds = link.stream(mb * 1000000);
            std::printf("unpaced bridge: %llu MB streamed in %.1f s (%.0f B/s), peak memory %.1f MB\n",
                        static_cast<unsigned long long>(mb), seconds, mb * 1e6 / seconds, peak_mb());
        }
    }
}
