#pragma once
// The machine I/O thread's tick, every 250 ms while a link is open: changes
// of the sender, feeder and settings become events (at most four a second,
// only when something changed), and the controller is kept talking ("?",
// "$G", a controller that never greeted is asked every 2 s). A change of the
// machine state leaves as soon as its report is read, at most once in each
// quarter second. Runs on the machine I/O thread only.

#include <cnc/controller/controller.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::machine {

inline constexpr std::uint64_t kStatusTickMs = 250;
inline constexpr std::uint64_t kStatusQueryLostMs = 5000;
inline constexpr std::uint64_t kParserQueryIntervalMs = 500;
inline constexpr std::uint64_t kParserQueryLostMs = 10000;
inline constexpr std::uint64_t kNotReadyPollMs = 2000;
// A running program whose machine has neither moved nor acknowledged a line
// for this long is told in the log.
inline constexpr std::uint64_t kRunStallWarnMs = 30000;

// What the tick saw last of a running program's progress.
struct RunStallWatch {
    std::optional<std::uint64_t> since;  // monotonic ms of the last progress seen
    std::uint64_t received = 0;
    std::optional<std::vector<std::string>> position;
    bool warned = false;
};

// What the tick last emitted beyond what the controller keeps itself.
struct PublishedCopies {
    std::optional<cnc::controller::ParserState> parser_state;
    // The quarter second (time / 250 ms) the last state event left in, and
    // when a change held back since may leave: the next one's start.
    std::optional<std::uint64_t> state_slot;
    std::optional<std::uint64_t> state_due;
    RunStallWatch stall{};
};

// No query sent or outstanding, nothing to swallow, no not-ready deadline;
// the idle watch is left alone.
void clear_status_polling(cnc::controller::PollState& poll);

// Queues the sender's status (and the run's progress) when it, or the line
// the machine executes, differs from the last one sent. The tick sends it,
// and so does every status report as it is read: the line a report places
// the machine on reaches the apps with that report, not a tick later.
void publish_sender_change(cnc::controller::Controller& c);

// Queues the state event when the status report or the parser state differs
// from the last one sent. A change read in the same quarter second as the
// last event waits for the next quarter second (`state_due`), so the apps
// still hear at most one a tick however fast the reports come.
void publish_state_change(cnc::controller::Controller& c, PublishedCopies& published, cnc::controller::Now now);

// A change held back by publish_state_change, at its quarter second: sent,
// unless a status report asked for in this quarter second is still to come,
// which then carries it.
void publish_held_state(cnc::controller::Controller& c, PublishedCopies& published, cnc::controller::Now now);

// WARN "{program}: the machine has neither moved nor acknowledged a line for
// {} s ..." once a running program has made no progress for
// kRunStallWarnMs, and INFO when it goes on after it. A hold or a door is
// the operator's and is not watched.
void watch_run_stall(const cnc::controller::Controller& c, RunStallWatch& watch, cnc::controller::Now now);

void status_tick(cnc::controller::Controller& c, PublishedCopies& published, cnc::controller::Now now);

}  // namespace tessaline::machine
