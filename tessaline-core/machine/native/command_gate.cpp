/*
 * Decides from the workflow state and the answered lines whether a named command or a raw text may
 * go now, and words the refusals. Both gates are pure functions of their arguments, so asking
 * again with a newer state is harmless. Names are looked up in two fixed lists first; a name in
 * neither is judged by the workflow alone.
 */
#include "machine/native/command_gate.hpp"

#include <cnc/gcode/unicode_text.hpp>

#include <algorithm>
#include <array>

namespace tessaline::machine {

namespace {

using cnc::controller::WorkflowState;

constexpr std::array<std::string_view, 23> kAlwaysPass{
    "stop",          "pause",          "reset",           "resume",         "feedhold",
    "cyclestart",    "statusreport",   "reset:unlock",    "jog:stop",       "jogCancel",
    "gcode:stop",    "gcode:pause",    "gcode:resume",    "gcode:singleblock", "feeder:start",
    "feeder:stop",   "feedOverride",   "rapidOverride",   "spindleOverride", "autolevel:stop",
    "autolevel:saveToFile", "autolevel:loadFromFile", "autolevel:getProbeState",
};

constexpr std::array<std::string_view, 7> kJobCommands{
    "job:create", "job:update", "job:load", "job:unload", "job:start", "job:startFrom", "autolevel:start",
};

bool listed(auto const& names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }

}  // namespace

std::string_view refusal_text(RefusalReason reason) {
    switch (reason) {
    case RefusalReason::Running: return "A job is running. Pause it before sending commands.";
    case RefusalReason::Moving:
        return "The machine is still finishing the queued moves. Try again once it has stopped.";
    case RefusalReason::JobInProgress: return "A job is in progress. Stop it first.";
    }
    return "A job is running. Pause it before sending commands.";
}

std::optional<RefusalReason> classify_named_command(bool all_acknowledged, WorkflowState workflow, std::string_view name) {
    if (listed(kAlwaysPass, name)) return std::nullopt;
    // Tested before the workflow switch, so a paused job with every line answered still refuses
    // "job:load", while "jog" passes.
    if (listed(kJobCommands, name)) {
        if (workflow == WorkflowState::Idle) return std::nullopt;
        return RefusalReason::JobInProgress;
    }
    switch (workflow) {
    case WorkflowState::Idle: return std::nullopt;
    case WorkflowState::Running: return RefusalReason::Running;
    case WorkflowState::Paused:
        if (all_acknowledged) return std::nullopt;
        return RefusalReason::Moving;
    }
    return std::nullopt;
}

bool is_realtime_command(std::string_view text) {
    if (text.size() == 1) {
        // Where char is signed, a byte such as 0x85 would be negative and fail the comparison with
        // 0x80.
        auto byte = static_cast<unsigned char>(text[0]);
        return byte == 0x18 || byte == '?' || byte == '!' || byte == '~' || byte >= 0x80;
    }
    if (text.size() != 2 || !cnc::gcode::is_valid_utf8(text)) return false;
    auto decoded = cnc::gcode::decode_utf8_at(text, 0);
    // U+0085 arrives as the two bytes C2 85 and passes; "ok" also has two bytes, but its first
    // character decodes to a length of one.
    return decoded.length == 2 && decoded.code_point >= 0x80 && decoded.code_point <= 0xFF;
}

std::optional<RefusalReason> classify_raw_write(bool all_acknowledged, WorkflowState workflow, std::string_view text) {
    // The real-time test comes before the workflow, so "!" gets through even while a program runs.
    if (is_realtime_command(text) || workflow == WorkflowState::Idle) return std::nullopt;
    if (workflow == WorkflowState::Running) return RefusalReason::Running;
    if (all_acknowledged) return std::nullopt;
    return RefusalReason::Moving;
}

}  // namespace tessaline::machine
