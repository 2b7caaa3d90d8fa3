#pragma once
// The machine's side of the controller for tests: a harness that plays the
// owner (reply routing, deadlines, the completion check) with an injected
// clock, and a scripted fake GRBL that takes the written bytes into a
// receive buffer of its size, answers each line it processes from a table
// and fails the test when the buffer would overflow.

#include "cnc/controller/commands.hpp"
#include "cnc/controller/controller.hpp"
#include "cnc/controller/machine_state.hpp"
#include "support.hpp"

#include <tessaline/testing/byte_streams.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cnc::controller::testing {

inline ProgramSourceHandle program(std::string text, std::uint64_t size = 0) {
    return ProgramSourceHandle{tessaline::testing::MemorySource(std::move(text)).opener(), size};
}

inline std::string text_of_block(const std::vector<std::uint8_t>& block) { return {block.begin(), block.end()}; }

template <class E>
std::vector<E> events_of(const std::deque<ControllerEvent>& events) {
    std::vector<E> found;
    for (const auto& event : events) {
        if (const auto* e = std::get_if<E>(&event)) found.push_back(*e);
    }
    return found;
}

// Owner of one controller: an injected clock, reply routing and the
// deadlines, as the machine I/O loop drives them.
struct Harness {
    Controller c = new_machine_controller(ToolChangePause{});
    Now now{10'000, 1'700'000'000'000};

    explicit Harness(ToolChangeOptions options = ToolChangePause{}) {
        c = new_machine_controller(std::move(options));
        c.link_started(now);
    }

    void handle(ControllerCommand command) { controller_handle(c, std::move(command), now); }

    // The blocks written since the last call, as texts.
    std::vector<std::string> take_output() {
        std::vector<std::string> blocks;
        for (auto& block : c.output) blocks.push_back(text_of_block(block));
        c.output.clear();
        return blocks;
    }
    std::deque<ControllerEvent> take_events() {
        std::deque<ControllerEvent> events;
        events.swap(c.events);
        return events;
    }

    // One line from the machine, handled as the owner handles it.
    void receive(std::string_view text) {
        GrblLine line = parse_grbl_line(text);
        if (const auto* status = std::get_if<StatusLine>(&line)) {
            if (c.workflow == WorkflowState::Idle && status->report->rx_bytes && *status->report->rx_bytes > 0) {
                c.flow_control->on_rx_buffer_report(static_cast<std::uint64_t>(*status->report->rx_bytes));
            }
            if (status->report->planner_blocks) {
                c.planner_size_estimate = std::max(c.planner_size_estimate, *status->report->planner_blocks);
            }
        }
        apply_reply_line(c.machine, line);
        std::visit(
            [&](const auto& kind) {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, OkLine>) {
                    acknowledge_reply(c, std::nullopt, now.unix_ms);
                } else if constexpr (std::is_same_v<T, ErrorLine>) {
                    acknowledge_reply(c, std::string(text), now.unix_ms, kind.code);
                } else if constexpr (std::is_same_v<T, WelcomeLine>) {
                    on_greeting(c, now.monotonic_ms);
                } else if constexpr (std::is_same_v<T, StatusLine>) {
                    on_controller_ready(c);
                    c.poll.answered_since_report = false;
                    follow_machine_path(c);
                } else if constexpr (std::is_same_v<T, ParametersLine>) {
                    if (c.probing) {
                        if (auto point = probe_point(kind.value)) c.probing->positions.push_back(*point);
                    }
                }
            },
            line);
    }

    // The first status report: the controller becomes ready and asks for the
    // settings, and the machine answers that, so nothing is left in flight.
    void become_ready(std::string_view status) {
        receive(status);
        take_output();
        receive("ok");
    }

    void advance(std::uint64_t ms) {
        now.monotonic_ms += ms;
        now.unix_ms += ms;
        run_due_deadlines(c, now.monotonic_ms);
        check_program_finished(c, now);
    }
};

// A GRBL-like machine on the other end: written bytes go into its receive
// buffer; real-time bytes are taken out at once; step() processes the oldest
// whole line and answers it.
class FakeGrbl {
public:
    explicit FakeGrbl(Harness& harness, std::size_t rx_size = 128) : harness_(harness), rx_size_(rx_size) {}

    // Replies for lines, by exact text; anything else is answered "ok".
    std::map<std::string, std::string, std::less<>> replies;
    // As grblHAL: after an error every following line but an empty or a "$"
    // line gets the same error, until an empty or a "$" line.
    bool error_state = false;

    // Moves the controller's output into the machine.
    void take_output() {
        for (auto& block : harness_.c.output) {
            std::string text = text_of_block(block);
            if (text.size() == 1 && !is_line_byte(text[0])) {
                realtime.push_back(static_cast<std::uint8_t>(text[0]));
                continue;
            }
            rx_ += text;
            max_rx = std::max(max_rx, rx_.size());
            EXPECT_LE(rx_.size(), rx_size_) << "receive buffer overflow";
        }
        harness_.c.output.clear();
    }

    // Processes one line; false when no whole line is waiting.
    bool step() {
        take_output();
        auto end = rx_.find('\n');
        if (end == std::string::npos) return false;
        std::string line = rx_.substr(0, end);
        rx_.erase(0, end + 1);
        lines.push_back(line);
        if (line.empty() || line.starts_with('$')) refusing_.clear();
        auto reply = replies.find(line);
        std::string answer = !refusing_.empty() ? refusing_ : reply == replies.end() ? "ok" : reply->second;
        if (error_state && answer.starts_with("error:")) refusing_ = answer;
        if (answer == "ok" && !line.empty()) answered_ok.push_back(line);
        harness_.receive(answer);
        return true;
    }

    // Processes every line until nothing more arrives.
    void run(std::size_t limit = 100000) {
        while (limit-- && step()) {
        }
        take_output();
    }

    std::size_t buffered() const { return rx_.size(); }

    std::vector<std::string> lines;         // every line processed, in order
    std::vector<std::string> answered_ok;   // the lines but empty ones answered "ok", in order
    std::vector<std::uint8_t> realtime;     // every real-time byte
    std::size_t max_rx = 0;

private:
    static bool is_line_byte(char c) {
        auto b = static_cast<unsigned char>(c);
        return !(b == 0x18 || b == '!' || b == '?' || b == '~' || b >= 0x80);
    }

    Harness& harness_;
    std::size_t rx_size_;
    std::string rx_;
    std::string refusing_;  // the error of grblHAL's error state, or empty
};

}  // namespace cnc::controller::testing
