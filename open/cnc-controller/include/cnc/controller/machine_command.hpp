#pragma once
// The server's machine requests as exact GRBL text: jogging, homing,
// unlocking, sleeping, spindle and coolant, work coordinates, rapid moves,
// probing moves and "$n=value" setting lines. Every number goes through the
// JavaScript number texts, so the lines read exactly as a JavaScript client
// would write them.

#include "cnc/controller/controller_error.hpp"
#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/settings_map.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cnc::controller {

struct AxisValue {
    char axis = 'X';  // either case
    double value = 0;
};

enum class MachineCommandKind : std::uint8_t {
    ProbeWorkZero = 0,
    ProbeToolLength = 1,
    ProbeOnly = 2,
    Jog = 3,
    Homing = 4,
    Unlock = 5,
    Sleep = 6,
    SpindleOn = 7,
    SpindleOff = 8,
    SetCoolant = 9,
    SetWorkZero = 10,
    MoveTo = 11,
    SelectWorkCoordinateSystem = 12,
};

struct ProbeFields {
    char axis = 'Z';
    double distance = 0;       // must be above 0
    double feed_rate = 0;      // must be above 0
    double retract = 0;
    bool toward = true;        // probe in the negative direction
    bool signal_failure = true;
    std::vector<std::string> lines_before;
    std::vector<std::string> lines_after;
};

// A kind and the fields that kind uses.
struct MachineCommand {
    MachineCommandKind kind = MachineCommandKind::Homing;
    ProbeFields probe;                 // probing kinds
    double offset = 0;                 // probing kinds 0 and 1: the touch plate's thickness
    std::vector<AxisValue> axes;       // jog, work zero, move to
    double feed_rate = 0;              // jog
    double distance_factor = 1;        // jog
    bool inches = false;               // jog
    double speed = 0;                  // spindle on
    bool counter_clockwise = false;    // spindle on
    bool mist = false;                 // coolant
    bool flood = false;                // coolant
    std::string name;                  // work coordinate system

    static MachineCommand of(MachineCommandKind kind) {
        MachineCommand command;
        command.kind = kind;
        return command;
    }
};

inline constexpr std::string_view kNotWorkCoordinateSystem = "This is not a work coordinate system.";
inline constexpr std::string_view kProbingMoveIncomplete = "This probing move is incomplete.";

// A refused build: the message when there is one to show, none when there is
// simply nothing valid to send.
struct BuildRefusal {
    std::optional<std::string_view> message;
    friend bool operator==(const BuildRefusal&, const BuildRefusal&) = default;
};

using BuiltLines = std::expected<std::vector<std::string>, BuildRefusal>;

// The lines of a command (without line ends), read against the controller's
// settings and parser state.
BuiltLines build_machine_command(const MachineCommand& command, const SettingsMap& settings,
                                 const ParserState& parser_state);

// "$J=G21 G91 X10.0000 Y-5.0000 F1000.000", or nothing when no axis moves or
// the feed rate is not above 0.
std::optional<std::string> jog_line(const std::vector<AxisValue>& axes, double feed_rate, bool inches,
                                    double distance_factor);

// "X10 Y-2.5 Z0", or nothing when the list is empty or holds an unknown
// axis or a value that is not finite.
std::optional<std::string> axis_words(const std::vector<AxisValue>& axes);

struct SettingEntry {
    std::string key;    // "$100"
    std::string value;  // "80"
};

using SettingLines = std::expected<std::vector<std::string>, ControllerError>;

// "$100=80" per entry; a key that is not "$" and one to three digits, or a
// value that is not a plain decimal number, refuses the whole list.
SettingLines settings_lines(const std::vector<SettingEntry>& entries);

// "$132=80" per axis (base + axis index), values rounded to 3 decimals.
SettingLines axis_setting_lines(std::string_view setting, std::uint32_t base, const std::vector<AxisValue>& entries);

// The (axis, number) of every axis whose setting base + index holds a plain
// decimal number, in axis order.
std::vector<std::pair<char, double>> axis_setting_values(const SettingsMap& settings, std::uint32_t base);

// An optional "-", digits, optionally "." and digits, after trimming; 80,
// -1.5 and 0.010 are numbers, +5, .5, 5., 1e3 and "" are not.
std::optional<double> plain_decimal_value(std::string_view text);

// The value rounded to 4 decimals in JavaScript's text (10, 1.2346, 0).
std::string four_decimal_text(double x);
// JavaScript's text, with negative values and NaN written as 0.
std::string non_negative_number_text(double x);

// The index of an upper-case axis letter X, Y, Z, A, B, C (0 to 5).
std::optional<std::size_t> axis_index(char upper_letter);
// ASCII upper case.
char upper_ascii(char c);

}  // namespace cnc::controller
