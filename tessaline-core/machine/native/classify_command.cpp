#include "machine/native/classify_command.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace tessaline::machine {

namespace {

constexpr std::array<std::string_view, 23> kAlwaysAllowed = {
    "stop",
    "pause",
    "reset",
    "resume",
    "feedhold",
    "cyclestart",
    "statusreport",
    "reset:unlock",
    "jog:stop",
    "jogCancel",
    "gcode:stop",
    "gcode:pause",
    "gcode:resume",
    "gcode:singleblock",
    "feeder:start",
    "feeder:stop",
    "feedOverride",
    "rapidOverride",
    "spindleOverride",
    "autolevel:stop",
    "autolevel:saveToFile",
    "autolevel:loadFromFile",
    "autolevel:getProbeState",
};

constexpr std::array<std::string_view, 7> kJobCommands = {
    "job:create", "job:update", "job:load", "job:unload", "job:start", "job:startFrom", "autolevel:start",
};

// What a machine in alarm cannot take ("error:9"): motion, offsets, probes,
// the spindle and the laser switched on, G-code lines and what a macro or a
// tool change would feed. The commands that only switch something off are
// left to the feeder, which drops them in alarm and says so.
constexpr std::array<std::string_view, 15> kLockedInAlarm = {
    "jog",        "jog:start",   "move:to",    "wcs:zero",     "wcs:select",      "probe:run",       "probe:axis",
    "macro:run",  "tool:change", "spindle:on", "lasertest:on", "laserpointer:on", "autolevel:start", "gcode",
    "feeder:feed",
};

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

std::optional<cnc::controller::CommandRefusal> classify_command(bool all_lines_answered,
                                                                cnc::controller::WorkflowState state,
                                                                std::string_view name) {
    using cnc::controller::CommandRefusal;
    using cnc::controller::WorkflowState;
    if (listed(kAlwaysAllowed, name) || state == WorkflowState::Idle) return std::nullopt;
    if (listed(kJobCommands, name)) return CommandRefusal::JobInProgress;
    if (state == WorkflowState::Running) return CommandRefusal::JobRunning;
    if (all_lines_answered) return std::nullopt;
    return CommandRefusal::StillMoving;
}

std::optional<cnc::controller::CommandRefusal> classify_in_alarm(std::string_view state, std::string_view name) {
    if (state == "Alarm" && listed(kLockedInAlarm, name)) return cnc::controller::CommandRefusal::InAlarm;
    return std::nullopt;
}

}  // namespace tessaline::machine
