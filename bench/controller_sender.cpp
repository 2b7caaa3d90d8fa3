// Throughput of the program sender: a 1,000,000-line program streamed through
// the whole controller path (read, expand, character counting, output and
// events, reply parsing and routing)
//   1. against a controller that answers "ok" at once: lines per second;
//   2. over a simulated 115200-baud serial link (10 bits a byte, both ways)
//      to a controller with a 128-byte receive buffer that executes each
//      line as soon as it has arrived: the share of the link's byte rate the
//      sender achieves.
//
// Usage: controller_sender [lines, default 1000000]

#include "cnc/controller/commands.hpp"
#include "cnc/controller/controller.hpp"
#include "cnc/gcode/js.hpp"

#include <tessaline/testing/byte_streams.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace cnc::controller;
using Clock = std::chrono::steady_clock;

using tessaline::testing::MemorySource;

std::string generate_program(std::size_t lines) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-200, 200);
    auto number = [&] { return cnc::gcode::format_compact_number(coordinate(random), 3); };
    std::string program = "G21 G90 G17\n";
    for (std::size_t i = 1; i < lines; ++i) {
        switch (random() % 4) {
        case 0: program += "G0 X" + number() + " Y" + number() + "\n"; break;
        case 1: program += "G1 X" + number() + " Y" + number() + " F1200\n"; break;
        case 2: program += "G1 Z" + number() + " (plunge)\n"; break;
        default: program += "G2 X" + number() + " Y" + number() + " I" + number() + " J0\n"; break;
        }
    }
    return program;
}

Controller loaded_controller(const std::string& text) {
    Controller c = new_machine_controller(ToolChangePause{});
    c.link_started(Now{});
    controller_handle(
        c, command::LoadProgram{"bench.nc", {}, ProgramSourceHandle{MemorySource(text).opener(), text.size()}}, Now{});
    c.events.clear();
    return c;
}

bool finished(const Controller& c) { return c.sender.finish_time != 0; }

void answer_at_once(const std::string& text) {
    Controller c = loaded_controller(text);
    auto start = Clock::now();
    controller_handle(c, command::StartProgram{}, Now{1, 1});
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    std::uint64_t outstanding = 0;
    while (!finished(c)) {
        for (const auto& block : c.output) {
            bytes += block.size();
            ++outstanding;
        }
        c.output.clear();
        c.events.clear();
        if (outstanding == 0) break;
        --outstanding;
        ++lines;
        GrblLine reply = parse_grbl_line("ok");
        apply_reply_line(c.machine, reply);
        acknowledge_reply(c, std::nullopt, 2);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("instant controller: %llu lines, %.1f MB in %.3f s: %.0f lines/s, %.1f MB/s\n",
                static_cast<unsigned long long>(c.sender.received), bytes / 1e6, seconds, c.sender.received / seconds,
                bytes / 1e6 / seconds);
}

void serial_link(const std::string& text, double baud) {
    const double byte_time = 10.0 / baud;  // start bit, 8 data bits, stop bit
    const double ok_time = 4 * byte_time;  // "ok\r\n"
    Controller c = loaded_controller(text);
    auto start = Clock::now();
    double now = 0;
    double tx_free = 0;
    double reply_free = 0;
    std::uint64_t bytes = 0;
    std::deque<double> replies;  // arrival times of the "ok"s, in order
    controller_handle(c, command::StartProgram{}, Now{1, 1});
    while (true) {
        for (const auto& block : c.output) {
            double begin = std::max(now, tx_free);
            tx_free = begin + block.size() * byte_time;
            bytes += block.size();
            // The controller executes the line once its last byte is in and
            // answers on the return line.
            reply_free = std::max(tx_free, reply_free) + ok_time;
            replies.push_back(reply_free);
        }
        c.output.clear();
        c.events.clear();
        if (replies.empty() || finished(c)) break;
        now = replies.front();
        replies.pop_front();
        acknowledge_reply(c, std::nullopt, static_cast<std::uint64_t>(now * 1000) + 1);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double limit = baud / 10;
    std::printf("%.0f-baud link: %llu lines, %.1f MB in %.0f s of link time: %.0f bytes/s of %.0f, %.2f %% of the link "
                "(simulated in %.3f s)\n",
                baud, static_cast<unsigned long long>(c.sender.received), bytes / 1e6, tx_free, bytes / tx_free, limit,
                100 * bytes / tx_free / limit, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::string text = generate_program(lines);
    std::printf("program: %zu lines, %.1f MB\n", lines, text.size() / 1e6);
    answer_at_once(text);
    serial_link(text, 115200);
    return 0;
}
