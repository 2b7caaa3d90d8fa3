#pragma once
// The machine I/O thread's tick, every 250 ms while a link is open: changes
// of the controller state become events (at most four a second, only when
// something changed), and the controller is kept talking ("?", "$G", a
// controller that never greeted is asked every 2 s). Runs on the machine I/O
// thread only.

#include <cnc/controller/controller.hpp>

#include <cstdint>
#include <optional>

namespace tessaline::machine {

inline constexpr std::uint64_t kStatusTickMs = 250;
inline constexpr std::uint64_t kStatusQueryLostMs = 5000;
inline constexpr std::uint64_t kParserQueryIntervalMs = 500;
inline constexpr std::uint64_t kParserQueryLostMs = 10000;
inline constexpr std::uint64_t kNotReadyPollMs = 2000;

// What the tick last emitted beyond what the controller keeps itself.
struct PublishedCopies {
    std::optional<cnc::controller::ParserState> parser_state;
};

// No query sent or outstanding, nothing to swallow, no not-ready deadline;
// the idle watch is left alone.
void clear_status_polling(cnc::controller::PollState& poll);

void status_tick(cnc::controller::Controller& c, PublishedCopies& published, cnc::controller::Now now);

}  // namespace tessaline::machine
