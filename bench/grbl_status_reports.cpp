// How fast status reports are parsed and merged, beside how fast a 115200-baud
// serial link can deliver them: the parser must never be what limits the
// machine I/O loop.

#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/machine_state.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace cnc::controller;

int main() {
    // A realistic mix: GRBL 1.1 reports with and without the occasional work
    // offset and overrides, grblHAL reports with more fields, an older
    // comma-separated report, and a few "ok" lines between them.
    const std::vector<std::string> lines = {
        "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>",
        "<Run|MPos:12.345,-67.890,-1.500|Bf:15,127|FS:1200,12000>",
        "<Run|MPos:12.845,-67.390,-1.500|Bf:14,98|FS:1200,12000|Ov:100,100,100>",
        "<Run|MPos:13.345,-66.890,-1.500|Bf:13,71|FS:1200,12000|Pn:Z>",
        "<Hold:0|MPos:13.500,-66.700,-1.500|Bf:12,60|FS:0,12000|A:SF>",
        "<Jog|WPos:100.000,50.000,10.000,0.000|Bf:35,1023|Ln:120|FS:3000,0|WCO:10.000,20.000,-5.000|H:1,7|T:2>",
        "<Run,MPos:5.529,0.560,7.000,WPos:1.529,-5.440,-0.000,Buf:3,RX:15,Ln:42,F:500.>",
        "ok",
        "ok",
        "[GC:G1 G54 G17 G21 G90 G94 M3 M8 T2 F1200 S12000]",
    };
    std::size_t bytes_per_round = 0;
    for (const auto& line : lines) bytes_per_round += line.size() + 2;  // with CR LF

    MachineState state;
    std::size_t parsed = 0;
    std::size_t statuses = 0;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    do {
        for (int round = 0; round < 1000; ++round) {
            for (const auto& line : lines) {
                GrblLine result = parse_grbl_line(line);
                if (std::holds_alternative<StatusLine>(result)) ++statuses;
                apply_reply_line(state, result);
                ++parsed;
            }
        }
        now = std::chrono::steady_clock::now();
    } while (now - start < std::chrono::seconds(2));
    const double seconds = std::chrono::duration<double>(now - start).count();

    const double lines_per_second = parsed / seconds;
    const double statuses_per_second = statuses / seconds;
    // 115200 baud, 8N1: ten bits on the wire per byte.
    const double link_bytes_per_second = 115200.0 / 10.0;
    const double link_lines_per_second = link_bytes_per_second / (double(bytes_per_round) / lines.size());

    std::printf("parsed and merged: %.0f lines/s (%.0f status reports/s), %.2f us per line\n", lines_per_second,
                statuses_per_second, 1e6 / lines_per_second);
    std::printf("115200-baud link delivers at most: %.0f lines/s of this mix (%.0f bytes/s)\n", link_lines_per_second,
                link_bytes_per_second);
    std::printf("headroom: the parser is %.0fx faster than the link\n", lines_per_second / link_lines_per_second);
    std::printf("(final state %s, %zu settings)\n", state.status.state.c_str(), state.settings.size());
    return 0;
}
