#pragma once
// The lines that a GRBL-family controller (Grbl, grblHAL, FluidNC) sends,
// parsed into typed values. parse_grbl_line is a pure function of the line:
// it keeps no state and never fails; what it cannot place is OtherLine (or
// MessageLine for a bracketed line). Both status-report dialects are read:
// GRBL 1.1 ('<Idle|MPos:0.000,0.000,0.000|FS:0,0>') and the older
// comma-separated one ('<Idle,MPos:0.000,0.000,0.000,WPos:...>').

#include "cnc/controller/transport.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cnc::controller {

// One status report as received. Positions stay the texts that the firmware
// sent ("0.000"), so that they are shown and echoed without loss.
struct StatusReport {
    std::string state;           // "Idle", "Run", "Hold", ...; empty when the report has no field
    std::uint32_t sub_state = 0; // the number after ":" in the first field ("Hold:1")
    std::optional<std::vector<std::string>> machine_position;  // MPos
    std::optional<std::vector<std::string>> work_position;     // WPos
    std::optional<std::vector<std::string>> work_offset;       // WCO
    std::optional<double> planner_blocks;  // Bf (first), else Buf
    std::optional<double> rx_bytes;        // Bf (second), else RX
    std::optional<double> line_number;     // Ln
    std::optional<double> feed_rate;       // FS (first), else F
    std::optional<double> spindle_speed;   // FS (second)
    std::string pins;                      // Pn letters, else letters from the Lim bits
    std::optional<std::vector<double>> overrides;  // Ov (NaN for a value that is not a number)
    std::optional<std::string> accessories;        // A; empty when Ov is present and A is not
    std::optional<std::string> tool;               // T
    std::optional<std::string> sd_card;            // SD
    std::optional<bool> homed;                     // H

    friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

struct ModalGroup {
    std::string name;                // "motion", "wcs", "plane", "units", "distance", "feedrate", "program", "spindle", "coolant"
    std::vector<std::string> words;  // as received, in line order ("M7", "M8")

    friend bool operator==(const ModalGroup&, const ModalGroup&) = default;
};

// The modal state that "$G" reports.
struct ParserState {
    std::vector<ModalGroup> groups;  // in the order each group first appeared
    std::optional<std::string> feed;     // the text after the last "F"
    std::optional<std::string> spindle;  // after the last "S"
    std::optional<std::string> tool;     // after the last "T"

    friend bool operator==(const ParserState&, const ParserState&) = default;
};

// The values of a named parameter line.
struct CoordinatesValue {
    std::vector<std::string> values;
    friend bool operator==(const CoordinatesValue&, const CoordinatesValue&) = default;
};
struct TextValue {
    std::string text;
    friend bool operator==(const TextValue&, const TextValue&) = default;
};
struct ProbeValue {
    std::vector<std::string> values;
    bool success = false;
    friend bool operator==(const ProbeValue&, const ProbeValue&) = default;
};
using ParameterValue = std::variant<CoordinatesValue, TextValue, ProbeValue>;

// A probed position; a coordinate that is missing or not a number is NaN.
struct ProbePoint {
    double x = 0;
    double y = 0;
    double z = 0;
    bool success = false;
};

struct OkLine {
    friend bool operator==(const OkLine&, const OkLine&) = default;
};
struct ErrorLine {
    std::string text;
    std::optional<std::uint32_t> code;
    friend bool operator==(const ErrorLine&, const ErrorLine&) = default;
};
struct AlarmLine {
    std::string text;
    std::optional<std::uint32_t> code;
    friend bool operator==(const AlarmLine&, const AlarmLine&) = default;
};
// The report sits behind a pointer: it is by far the largest payload, and
// lines are moved around often. It is never null.
struct StatusLine {
    std::shared_ptr<const StatusReport> report;
    friend bool operator==(const StatusLine& a, const StatusLine& b) { return *a.report == *b.report; }
};
struct ParserStateLine {
    ParserState state;
    friend bool operator==(const ParserStateLine&, const ParserStateLine&) = default;
};
struct ParametersLine {
    std::string name;  // three characters: "G54".."G59", "G28", "G30", "G92", "TLO", "PRB"
    ParameterValue value;
    friend bool operator==(const ParametersLine&, const ParametersLine&) = default;
};
struct MessageLine {
    std::string text;
    friend bool operator==(const MessageLine&, const MessageLine&) = default;
};
struct SettingLine {
    std::string name;  // "$" and the number as printed: "$110"
    std::string value;
    std::string comment;
    friend bool operator==(const SettingLine&, const SettingLine&) = default;
};
struct WelcomeLine {
    std::string name;     // "Grbl"
    std::string version;  // "1.1h"
    std::string rest;     // "['$' for help]"
    friend bool operator==(const WelcomeLine&, const WelcomeLine&) = default;
};
struct HelpLine {
    std::string text;
    friend bool operator==(const HelpLine&, const HelpLine&) = default;
};
struct VersionLine {
    std::string text;
    friend bool operator==(const VersionLine&, const VersionLine&) = default;
};
struct OptionsLine {
    std::string text;
    friend bool operator==(const OptionsLine&, const OptionsLine&) = default;
};
struct EchoLine {
    std::string text;
    friend bool operator==(const EchoLine&, const EchoLine&) = default;
};
struct OtherLine {
    friend bool operator==(const OtherLine&, const OtherLine&) = default;
};

// One parsed line; the alternatives are in the order of GrblLineKind.
using GrblLine = std::variant<OkLine, ErrorLine, AlarmLine, StatusLine, ParserStateLine, ParametersLine, MessageLine,
                              SettingLine, WelcomeLine, HelpLine, VersionLine, OptionsLine, EchoLine, OtherLine>;

enum class GrblLineKind : std::uint8_t {
    Ok,
    Error,
    Alarm,
    Status,
    ParserState,
    Parameters,
    Message,
    Setting,
    Welcome,
    Help,
    Version,
    Options,
    Echo,
    Other,
};

inline GrblLineKind grbl_line_kind(const GrblLine& line) { return static_cast<GrblLineKind>(line.index()); }

// Parses one line, given without its line terminator. The caller removes
// trailing white space and skips empty lines; the parser trims nothing
// (" ok" is OtherLine).
GrblLine parse_grbl_line(std::string_view line);

// The modal state a new controller starts from: motion G0, wcs G54, plane
// G17, units G21, distance G90, feedrate G94, program M0, spindle M5,
// coolant M9; feed, spindle and tool present and empty.
ParserState default_parser_state();

// The words of the first group named exactly `group`.
std::optional<std::vector<std::string>> parser_state_words(const ParserState& state, std::string_view group);

// The probed position of a "PRB" value; absent for any other value.
std::optional<ProbePoint> probe_point(const ParameterValue& value);

// A line as read by the line reader, as text: one final CR or LF byte
// removed (only one: a CR LF line keeps its CR), UTF-8 when valid, else each
// byte as the Latin-1 character of the same value.
std::string received_line_text(std::span<const std::uint8_t> line);
io::IoResult<std::string> received_line_text(const io::IoResult<std::vector<std::uint8_t>>& line);

// Steps of the parser, open for testing.
std::optional<std::vector<std::string>> split_modal_words(std::string_view text, bool strict);
std::vector<std::string> split_status_fields(std::string_view body);

}  // namespace cnc::controller
