// How closely the simulator port delivers a motion's reply to its simulated
// end time in real time: a reader that waits on the port, as the port reader
// thread does, receives each dwell's "ok"; the figures are how late it came.
//
//   simulator_timing [count]

#include "machine/simulator/simulator_port.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void run(double speed_factor, int count) {
    auto transport = tessaline::simulator::open_simulator_port("simulator", speed_factor);
    auto halves = cnc::controller::split(std::move(*transport));
    auto& reader = *halves->reader;
    auto& writer = *halves->writer;
    std::uint8_t buffer[256];
    (void)reader.read(buffer);  // the welcome

    const double dwell = 0.05;  // simulated seconds
    const auto expected = std::chrono::duration<double>(dwell / speed_factor);
    std::vector<double> late_ms;
    for (int i = 0; i < count; ++i) {
        const std::string line = "G4 P" + std::to_string(dwell) + "\n";
        const auto start = Clock::now();
        (void)writer.write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
        std::string got;
        while (got.find("ok\r\n") == std::string::npos) {
            auto n = reader.read(buffer);
            if (n) got.append(reinterpret_cast<const char*>(buffer), *n);
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        late_ms.push_back((took - expected).count() * 1000.0);
    }
    std::sort(late_ms.begin(), late_ms.end());
    double sum = 0;
    for (double v : late_ms) sum += v;
    std::printf("speed factor %5.1f: dwell %.1f ms real, reply late by mean %.3f ms, median %.3f ms, max %.3f ms (%d dwells)\n",
                speed_factor, expected.count() * 1000.0, sum / late_ms.size(), late_ms[late_ms.size() / 2],
                late_ms.back(), count);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    for (double factor : {1.0, 10.0}) run(factor, count);
}
