#pragma once
// How the hub reads the arguments of an app command. Apps are written against
// a JavaScript server, so every reading follows JavaScript's coercions and a
// value of the wrong type never fails a command by itself: it reads as null,
// 0, false, the empty text, no lines or no axes, and the controller library
// refuses what it cannot use.

#include "machine/config/json_number.hpp"

#include <cnc/controller/commands.hpp>
#include <cnc/controller/machine_command.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::hub {

// Flags are read with JavaScript truthiness, as the machine configuration reads them.
using machine::json_truthy;

// null gives the empty text, a string its text, any other value its compact
// JSON text.
std::string value_text(const json::Value& value);

// Only the text "in" asks for inches.
bool is_inches(const json::Value& value);

// A string is one line, an array its string elements in order (others are
// skipped), anything else no lines.
std::vector<std::string> lines_value(const json::Value& value);

// A command list of the one command.
std::vector<cnc::controller::ControllerCommand> single_command(cnc::controller::ControllerCommand command);

// The element at `index` of an argument list; null past its end.
const json::Value& argument(std::span<const json::Value> arguments, std::size_t index);

// The member `name` of a value that is an object; null otherwise or when absent.
const json::Value& member(const json::Value& value, std::string_view name);

// One (letter, json_number) pair per member of an object (anything else gives
// none), ordered by axis rank X, Y, Z, A, B, C, then every other letter,
// ranked without regard to case; pairs of one rank keep the byte order of
// their names. A name that is not exactly one byte gives the letter '?', which
// the controller refuses.
std::vector<cnc::controller::AxisValue> axes_from_json(const json::Value& value);

// The override step that an app's percentage change selects, compared
// exactly; any other value (NaN included) selects none.
// Feed and spindle: 0 → 0 (100 %), 10 → 1, -10 → 2, 1 → 3, -1 → 4.
std::optional<std::uint8_t> feed_or_spindle_override_step(double change);
// Rapid: 0 and 100 → 0 (100 %), 50 → 1, 25 → 2.
std::optional<std::uint8_t> rapid_override_step(double percent);
// The realtime command of an override command ("feedOverride",
// "spindleOverride", "rapidOverride") and the json_number of its first
// argument; none for any other name or a value that selects no step.
std::optional<cnc::controller::command::Realtime> override_command(std::string_view name, double value);

// The (key, value) texts of "settings:write" given as a list: an element that
// is a list gives the text of its first and second elements (a missing one
// gives the empty text, null gives "null", a string its text, any other value
// its JSON text); any other element gives two empty texts.
std::vector<std::pair<std::string, std::string>> setting_pairs(const json::Array& elements);

// The probing fields of "probe:axis" read from its first argument.
struct ProbeAxisRequest {
    // What the probing sets: the work offset ("wcs") or the tool length
    // offset ("tlo") to `value`; none for a plain probe.
    enum class SetKind { WorkOffset, ToolLength };
    struct Set {
        SetKind kind = SetKind::WorkOffset;
        double value = 0;
        friend bool operator==(const Set&, const Set&) = default;
    };
    std::optional<Set> set;
    char axis = '?';
    bool toward = true;
    bool strict = true;
    double distance = 0;
    double feedrate = 0;
    double retract = 0;
    std::vector<std::string> before;
    std::vector<std::string> after;
    friend bool operator==(const ProbeAxisRequest&, const ProbeAxisRequest&) = default;
};
ProbeAxisRequest probe_axis_request(const json::Value& value);

// The controller's probing command for a request: work zero, tool length or
// a plain probe, with a strict request signalling failure.
cnc::controller::MachineCommand probe_axis_command(const ProbeAxisRequest& request);

}  // namespace tessaline::hub
