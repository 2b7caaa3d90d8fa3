#pragma once
// What the apps read back of the port's traffic. Apps show a terminal of the
// machine's replies, but the server itself polls status and parser state
// several times a second: those replies, and the "ok" lines of a running
// program, are echoed only when an app asked for them. Setting lines are
// echoed with their description and unit, errors and alarms with their text.

#include <cnc/controller/controller.hpp>
#include <cnc/controller/dialect/grbl/parser.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::hub {

// The description and unit of a standard GRBL setting.
struct SettingText {
    std::string_view name;  // "$0"
    std::string_view description;
    std::string_view unit;
};

// The text of a setting named "$" and its number, or none for a setting
// that has none.
std::optional<SettingText> setting_text(std::string_view name);

// A setting line as the apps read it: "{name}={value} ({description},
// {unit})" for a known setting without a comment of its own, else as read.
std::string setting_echo(const cnc::controller::SettingLine& setting, std::string_view raw);

// An error or alarm as the apps read it: "{prefix}{code} ({message})" when it
// has a code and its message is not already a received "error:" or "ALARM:"
// line, else the message itself. `prefix` is "error:" or "ALARM:".
std::string report_echo(std::string_view prefix, std::optional<std::uint32_t> code, std::string_view message);

// Which replies the apps asked to see, kept per open port.
struct EchoFlags {
    bool status_report_asked = false;  // an app wrote "?" itself
    bool parser_state_asked = false;   // an app wrote "$G" itself
    bool parser_state_seen = false;    // a parser state was read; its "ok" is still to come

    friend bool operator==(const EchoFlags&, const EchoFlags&) = default;
};

// An app wrote a line: "?" and "$G" (trimmed) ask for their answers.
void note_client_line(EchoFlags& flags, std::string_view text);

// What the echo rules need of the controller at the moment a line is read.
struct EchoMoment {
    cnc::controller::WorkflowState workflow = cnc::controller::WorkflowState::Idle;
    bool lines_acknowledged = true;  // every line the sender wrote has been answered
};

// Whether a read line of this kind is echoed to the apps, updating the flags.
// Errors and alarms are never echoed here: their reports echo them. `moment`
// is asked only for an "ok" that answers no parser state, so that the
// status-report path never copies the controller's state.
bool echo_read_line(EchoFlags& flags, cnc::controller::GrblLineKind kind, const std::function<EchoMoment()>& moment);

}  // namespace tessaline::hub
