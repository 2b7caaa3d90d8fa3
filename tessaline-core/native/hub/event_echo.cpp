/*
 * Sorts the controller's replies into those the apps see and those they don't, and words settings,
 * errors and alarms for display. note_client_line raises a flag when an app asks for a status or
 * parser state, and echo_read_line spends that flag on the reply. A "$G" answer takes two lines,
 * so the flags carry state from the parser state line to the "ok" after it; lines must therefore
 * be passed in the order they were read.
 */
#include "native/hub/event_echo.hpp"

#include <cnc/gcode/unicode_text.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tessaline::hub {

namespace {

// The size has to match the number of rows: one row too many does not compile, while a missing one
// leaves an entry with an empty name that a lookup of "" would find.
constexpr std::array<SettingText, 34> kSettingTexts{{
    {"$0", "Step pulse time", "microseconds"},
    {"$1", "Step idle delay", "milliseconds"},
    {"$2", "Step pulse invert", "mask"},
    {"$3", "Step direction invert", "mask"},
    {"$4", "Invert step enable pin", "boolean"},
    {"$5", "Invert limit pins", "boolean"},
    {"$6", "Invert probe pin", "boolean"},
    {"$10", "Status report options", "mask"},
    {"$11", "Junction deviation", "millimeters"},
    {"$12", "Arc tolerance", "millimeters"},
    {"$13", "Report in inches", "boolean"},
    {"$20", "Soft limits enable", "boolean"},
    {"$21", "Hard limits enable", "boolean"},
    {"$22", "Homing cycle enable", "boolean"},
    {"$23", "Homing direction invert", "mask"},
    {"$24", "Homing locate feed rate", "mm/min"},
    {"$25", "Homing search seek rate", "mm/min"},
    {"$26", "Homing switch debounce delay", "milliseconds"},
    {"$27", "Homing switch pull-off distance", "millimeters"},
    {"$30", "Maximum spindle speed", "RPM"},
    {"$31", "Minimum spindle speed", "RPM"},
    {"$32", "Laser-mode enable", "boolean"},
    {"$100", "X-axis travel resolution", "step/mm"},
    {"$101", "Y-axis travel resolution", "step/mm"},
    {"$102", "Z-axis travel resolution", "step/mm"},
    {"$110", "X-axis maximum rate", "mm/min"},
    {"$111", "Y-axis maximum rate", "mm/min"},
    {"$112", "Z-axis maximum rate", "mm/min"},
    {"$120", "X-axis acceleration", "mm/sec^2"},
    {"$121", "Y-axis acceleration", "mm/sec^2"},
    {"$122", "Z-axis acceleration", "mm/sec^2"},
    {"$130", "X-axis maximum travel", "millimeters"},
    {"$131", "Y-axis maximum travel", "millimeters"},
    {"$132", "Z-axis maximum travel", "millimeters"},
}};

}  // namespace

std::optional<SettingText> setting_text(std::string_view name) {
    // Compares whole names, so "$1" does not find "$10", and the "$" must be part of the name.
    const auto found = std::ranges::find(kSettingTexts, name, &SettingText::name);
    if (found == kSettingTexts.end()) return std::nullopt;
    return *found;
}

std::string setting_echo(const cnc::controller::SettingLine& setting, std::string_view raw) {
    // A line that already carries a comment would otherwise be described twice. Without one, "$0"
    // with value "10" becomes "$0=10 (Step pulse time, microseconds)".
    if (!setting.comment.empty()) return std::string(raw);
    const auto text = setting_text(setting.name);
    if (!text) return std::string(raw);
    return fmt::format("{}={} ({}, {})", setting.name, setting.value, text->description, text->unit);
}

std::string report_echo(std::string_view prefix, std::optional<std::uint32_t> code, std::string_view message) {
    // Without the prefix test, a message "error:20" with code 20 would read "error:20 (error:20)".
    if (!code || message.starts_with("error:") || message.starts_with("ALARM:")) return std::string(message);
    return fmt::format("{}{} ({})", prefix, *code, message);
}

void note_client_line(EchoFlags& flags, std::string_view text) {
    const std::string_view line = cnc::gcode::trim_unicode_white_space(text);
    // A flag, not a count: two "?" written before the next status reply let one reply through.
    if (line == "?") flags.status_report_asked = true;
    if (line == "$G") flags.parser_state_asked = true;
}

bool echo_read_line(EchoFlags& flags, cnc::controller::GrblLineKind kind, const std::function<EchoMoment()>& moment) {
    using cnc::controller::GrblLineKind;
    using cnc::controller::WorkflowState;
    switch (kind) {
    case GrblLineKind::Ok: {
        if (flags.parser_state_seen) {
            // The "ok" that closes a parser state belongs to whoever asked for it.
            flags.parser_state_seen = false;
            // The request ends here, at the second line of the answer, so the next polled parser
            // state stays silent unless an app asks again.
            return std::exchange(flags.parser_state_asked, false);
        }
        const EchoMoment now = moment();
        // A running program's "ok" lines would flood the apps' terminals.
        if (now.workflow == WorkflowState::Running) return false;
        // While paused, an "ok" may still answer a program line written before the pause, so it
        // stays hidden until the sender has nothing outstanding.
        if (now.workflow == WorkflowState::Paused && !now.lines_acknowledged) return false;
        return true;
    }
    case GrblLineKind::Error:
    case GrblLineKind::Alarm: return false;
    case GrblLineKind::Status: return std::exchange(flags.status_report_asked, false);
    case GrblLineKind::ParserState:
        flags.parser_state_seen = true;
        // Leaves the request flag set, because the "ok" that follows still needs it to be echoed
        // too.
        return flags.parser_state_asked;
    default: return true;
    }
}

}  // namespace tessaline::hub
