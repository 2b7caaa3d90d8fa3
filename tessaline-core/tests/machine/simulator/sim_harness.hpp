#pragma once
// Drives a simulated machine by its byte stream, as a controller's peer would,
// and hands back what it answered.

#include "machine/simulator/realtime.hpp"
#include "machine/simulator/simulated_grbl.hpp"
#include "machine/simulator/simulator_port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaline::simulator::testing {

class SimHarness {
public:
    SimulatedGrbl grbl = opening_machine();

    // The welcome is read as the port is opened.
    SimHarness() { grbl.reply_buffer.clear(); }

    // Writes the bytes and returns every reply byte that came of them.
    std::string send(std::string_view bytes) {
        handle_realtime_bytes(grbl, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        return take();
    }
    std::string run(double seconds) {
        advance_clock(grbl, seconds);
        return take();
    }
    std::string take() {
        std::string replies = std::move(grbl.reply_buffer);
        grbl.reply_buffer.clear();
        return replies;
    }
    std::string status() {
        std::string report = send("?");
        EXPECT_TRUE(report.ends_with(">\r\n")) << report;
        return report.substr(0, report.size() - 2);
    }
    // The answer's lines, each of which must end with CR LF.
    static std::vector<std::string> lines(std::string_view replies) {
        std::vector<std::string> result;
        while (!replies.empty()) {
            auto end = replies.find("\r\n");
            if (end == std::string_view::npos) {
                ADD_FAILURE() << "reply without CR LF: " << replies;
                break;
            }
            result.emplace_back(replies.substr(0, end));
            replies.remove_prefix(end + 2);
        }
        return result;
    }
    std::vector<std::string> send_lines(std::string_view bytes) { return lines(send(bytes)); }
};

}  // namespace tessaline::simulator::testing
