#pragma once
// What the machine says: the port's bytes cut into lines, and each line's
// effect on the controller (acknowledgements, errors and alarms, the answers
// to the status polling, homing, probe results, the receive-buffer size).
// Runs on the machine I/O thread only.

#include <cnc/controller/controller.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessaline::machine {

// The received-bytes buffer. A device that never sends a line feed cannot
// grow it without end: 64 KiB without one are taken as one line.
class ReceivedLines {
public:
    static constexpr std::size_t kLongestLine = 64 * 1024;

    void append(std::span<const std::uint8_t> bytes);
    // The next line, decoded (invalid UTF-8 as U+FFFD) and without trailing
    // white space; it may be empty. None while no line is complete.
    std::optional<std::string> next_line();
    // Whether next_line has ever cut an over-long line.
    bool cut_a_line() const { return cut_; }
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;  // bytes before it are taken; compacted on append
    bool cut_ = false;
};

// Parses one line and applies it to the controller, then reacts by kind.
void handle_received_line(cnc::controller::Controller& c, const std::string& text, cnc::controller::Now now);

}  // namespace tessaline::machine
