#pragma once
// The feeder's state: short runs of lines (macros, tool-change and probing
// sequences, settings commands, app commands) sent one line at a time, each
// waiting for the machine's reply to the one before. The pump and the macro
// expansion work on the whole controller and live beside it
// (controller.hpp).

#include "cnc/controller/sender.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cnc::controller {

struct ReplyTo {
    bool wanted = false;
    std::uint64_t id = 0;
    friend bool operator==(const ReplyTo&, const ReplyTo&) = default;
};

// What happens when the machine answers the last line of a feeder run.
struct PendingReply {
    enum class Kind : std::uint8_t { None, SettingsWrite, PlainReply, ProbingStep };
    Kind kind = Kind::None;
    ReplyTo reply;  // the request (settings write, plain reply)

    static PendingReply none() { return {}; }
    static PendingReply plain(ReplyTo reply) { return {Kind::PlainReply, reply}; }
    static PendingReply plain_if_wanted(ReplyTo reply) { return reply.wanted ? plain(reply) : none(); }
    static PendingReply settings_write(ReplyTo reply) { return {Kind::SettingsWrite, reply}; }
    static PendingReply probing_step() { return {Kind::ProbingStep, {}}; }
    friend bool operator==(const PendingReply&, const PendingReply&) = default;
};

struct FeedItem {
    PendingReply reply;
    std::string line;  // as queued: untrimmed, without line end
    std::uint64_t run = 0;
    // Who queued it (an app's socket), empty for the server's own lines.
    std::string owner{};
};

// A fed line that went out and waits for the machine's reply. Replies come
// back in the order the lines went out, so they are matched first in, first
// out; only the one that ends its run completes the run's request.
struct InFlightLine {
    PendingReply reply;
    std::uint64_t run = 0;
    bool last_of_run = false;
    // Written by the controller for itself: its answer is nobody's reply.
    bool own_query = false;
    // An own query's line, to ask again when it is refused as busy; empty
    // for lines that are never asked again (a line end, a homing cycle). A
    // settings write's line, which the write's answer names.
    std::string query;
};

// What the machine made of a settings write's lines so far: a controller
// may refuse one and take the others, before it and after it.
struct SettingsWriteLines {
    std::uint64_t run = 0;
    std::vector<std::string> written;
    std::vector<std::pair<std::string, std::string>> refused;  // the line and its error
};

struct Feeder {
    std::deque<FeedItem> queue;
    std::optional<HoldReason> hold_reason;
    bool pending = false;
};

struct FeederSnapshot {
    std::optional<HoldReason> hold_reason;
    std::uint64_t queue = 0;
    bool hold = false;
    bool pending = false;
    friend bool operator==(const FeederSnapshot&, const FeederSnapshot&) = default;
};

FeederSnapshot feeder_status(const Feeder& feeder);
void feeder_hold(Feeder& feeder, HoldReason reason);

}  // namespace cnc::controller
