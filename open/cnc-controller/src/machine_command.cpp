/*
 * Turns machine commands and setting edits into the text lines to send, and reads numbers back out
 * of stored settings. build_machine_command picks the builder for a command's kind; the settings
 * limit the spindle speed and the parser state tells which coolant is already on. A builder
 * returns finished lines or a refusal, never a partly built list. Numbers go through a few shared
 * formatters, so the text has a bounded number of decimals and reads the same in each builder.
 */
#include "cnc/controller/machine_command.hpp"

#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace cnc::controller {

using gcode::js_number_to_string;
using gcode::js_round;
using gcode::js_to_fixed;

namespace {

constexpr std::string_view kAxes = "XYZABC";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A missing, unreadable or infinite setting gives nullopt, which callers take as "no limit".
std::optional<double> finite_setting_number(const SettingsMap& settings, std::string_view key) {
    auto value = setting_value(settings, key);
    if (!value) return std::nullopt;
    auto number = gcode::parse_number_strict(*value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

bool group_holds(const ParserState& state, std::string_view group, std::string_view word) {
    auto words = parser_state_words(state, group);
    return words && std::find(words->begin(), words->end(), word) != words->end();
}

BuiltLines spindle_on_lines(const MachineCommand& command, const SettingsMap& settings) {
    double speed = std::isfinite(command.speed) ? std::max(command.speed, 0.0) : 0.0;
    // The maximum is applied before the minimum, so the minimum wins if the two contradict each
    // other. With $30=10000 a speed of 12000 becomes S10000; with $31=100 a speed of 0 becomes
    // S100. Limits of 0 or less are ignored.
    if (auto max = finite_setting_number(settings, "$30"); max && *max > 0) speed = std::min(speed, *max);
    if (auto min = finite_setting_number(settings, "$31"); min && *min > 0) speed = std::max(speed, *min);
    std::string line = command.counter_clockwise ? "M4" : "M3";
    line += " S";
    line += js_number_to_string(std::floor(speed + 0.5));
    return std::vector<std::string>{std::move(line)};
}

BuiltLines coolant_lines(const MachineCommand& command, const ParserState& parser_state) {
    bool mist_on = group_holds(parser_state, "coolant", "M7");
    bool flood_on = group_holds(parser_state, "coolant", "M8");
    std::vector<std::string> lines;
    // Neither M7 nor M8 turns the other off: only M9 does, so switching one
    // off means switching both off and the wanted one back on.
    if ((mist_on && !command.mist) || (flood_on && !command.flood)) {
        lines.emplace_back("M9");
        if (command.mist) lines.emplace_back("M7");
        if (command.flood) lines.emplace_back("M8");
    } else {
        if (command.mist && !mist_on) lines.emplace_back("M7");
        if (command.flood && !flood_on) lines.emplace_back("M8");
    }
    // The machine already has the wanted coolant, so there is nothing to send and the command is
    // refused without a reason.
    if (lines.empty()) return std::unexpected(BuildRefusal{});
    return lines;
}

BuiltLines probing_lines(const MachineCommand& command) {
    const ProbeFields& probe = command.probe;
    char axis = upper_ascii(probe.axis);
    // The comparisons are written as !(x > 0) so that NaN is refused along with zero and negative
    // values.
    if ((axis != 'X' && axis != 'Y' && axis != 'Z') || !(probe.distance > 0) || !(probe.feed_rate > 0)) {
        return std::unexpected(BuildRefusal{kProbingMoveIncomplete});
    }
    std::string_view word = probe.toward ? (probe.signal_failure ? "G38.2" : "G38.3")
                                         : (probe.signal_failure ? "G38.4" : "G38.5");
    // Toward the work is the negative direction of the axis, and the retract goes the opposite
    // way. Probing Z toward the work with distance 10, feed 50 and retract 2 gives "G38.2 Z-10
    // F50" (or G38.3) and later "G0 Z2".
    double travel = probe.toward ? -probe.distance : probe.distance;
    double retract = probe.toward ? probe.retract : -probe.retract;
    std::string axis_text(1, axis);

    std::vector<std::string> lines(probe.lines_before.begin(), probe.lines_before.end());
    lines.emplace_back("G91");
    lines.push_back(std::string(word) + " " + axis_text + four_decimal_text(travel) + " F" +
                    four_decimal_text(probe.feed_rate));
    // The offset is written before the retract, while the machine still stands where the probe
    // stopped; after the retract it would be wrong by that distance. ProbeOnly writes no offset.
    if (command.kind == MachineCommandKind::ProbeWorkZero) {
        lines.push_back("G10 L20 P0 " + axis_text + four_decimal_text(command.offset));
    } else if (command.kind == MachineCommandKind::ProbeToolLength) {
        lines.push_back("G43.1 " + axis_text + four_decimal_text(command.offset));
    }
    lines.emplace_back("G91");
    lines.push_back("G0 " + axis_text + four_decimal_text(retract));
    // The moves above are relative, so absolute mode is set before the caller's closing lines run.
    lines.emplace_back("G90");
    lines.insert(lines.end(), probe.lines_after.begin(), probe.lines_after.end());
    // Blank entries can come in with lines_before and lines_after; they are dropped rather than
    // sent.
    std::erase_if(lines, [](const std::string& line) { return gcode::trim_unicode_white_space(line).empty(); });
    return lines;
}

BuiltLines prefixed_axis_words(std::string_view prefix, const std::vector<AxisValue>& axes) {
    auto words = axis_words(axes);
    if (!words) return std::unexpected(BuildRefusal{});
    return std::vector<std::string>{std::string(prefix) + *words};
}

}  // namespace

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The index is the letter's place in kAxes, X = 0 to C = 5. It is added to a base setting number,
// so the order of kAxes must not change. Lower case letters are not found; callers convert them
// first.
std::optional<std::size_t> axis_index(char upper_letter) {
    auto at = kAxes.find(upper_letter);
    if (upper_letter == 0 || at == std::string_view::npos) return std::nullopt;
    return at;
}

BuiltLines build_machine_command(const MachineCommand& command, const SettingsMap& settings,
                                 const ParserState& parser_state) {
    using K = MachineCommandKind;
    switch (command.kind) {
    case K::Homing: return std::vector<std::string>{"$H"};
    case K::Unlock: return std::vector<std::string>{"$X"};
    case K::Sleep: return std::vector<std::string>{"$SLP"};
    case K::SpindleOff: return std::vector<std::string>{"M5"};
    case K::Jog: {
        auto line = jog_line(command.axes, command.feed_rate, command.inches, command.distance_factor);
        if (!line) return std::unexpected(BuildRefusal{});
        return std::vector<std::string>{std::move(*line)};
    }
    case K::SpindleOn: return spindle_on_lines(command, settings);
    case K::SetCoolant: return coolant_lines(command, parser_state);
    case K::SetWorkZero: return prefixed_axis_words("G10 L20 P0 ", command.axes);
    case K::MoveTo: return prefixed_axis_words("G90 G0 ", command.axes);
    case K::SelectWorkCoordinateSystem: {
        static constexpr std::string_view kSystems[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
        // The name is sent as it stands, so it must match one of the six exactly; "g54" is
        // refused.
        if (std::find(std::begin(kSystems), std::end(kSystems), command.name) == std::end(kSystems)) {
            return std::unexpected(BuildRefusal{kNotWorkCoordinateSystem});
        }
        return std::vector<std::string>{command.name};
    }
    case K::ProbeWorkZero:
    case K::ProbeToolLength:
    case K::ProbeOnly: return probing_lines(command);
    }
    // Reached by a kind that has no case above.
    return std::unexpected(BuildRefusal{});
}

// Builds one relative jog, such as "$J=G21 G91 X1.5000 F1000.000" for X 1.5 at feed 1000 with a
// factor of 1. The factor scales the distances but not the feed rate.
std::optional<std::string> jog_line(const std::vector<AxisValue>& axes, double feed_rate, bool inches,
                                    double distance_factor) {
    std::string words;
    for (const AxisValue& entry : axes) {
        char letter = upper_ascii(entry.axis);
        if (!axis_index(letter)) continue;
        // An entry that would not move the machine is skipped and the others still count, unlike
        // in axis_words, where one bad entry refuses the whole list.
        if (entry.value == 0 || !std::isfinite(entry.value)) continue;
        if (!words.empty()) words += ' ';
        words += letter;
        words += js_to_fixed(entry.value * distance_factor, 4);
    }
    // No usable axis is left, or the feed is zero, negative or NaN.
    if (words.empty() || !(feed_rate > 0)) return std::nullopt;
    std::string line = "$J=";
    line += inches ? "G20" : "G21";
    line += " G91 ";
    line += words;
    line += " F";
    line += js_to_fixed(feed_rate, 3);
    return line;
}

std::optional<std::string> axis_words(const std::vector<AxisValue>& axes) {
    if (axes.empty()) return std::nullopt;
    std::string words;
    for (const AxisValue& entry : axes) {
        char letter = upper_ascii(entry.axis);
        // These words are target coordinates, so 0 is kept as a real value. An unknown axis or a
        // non-finite number refuses the whole list, because leaving it out would send the machine
        // to a different place. X 10 and Y -2.5 give "X10 Y-2.5".
        if (!axis_index(letter) || !std::isfinite(entry.value)) return std::nullopt;
        if (!words.empty()) words += ' ';
        words += letter;
        words += four_decimal_text(entry.value);
    }
    return words;
}

// Accepts an optional minus, digits, and optionally a point with digits after it: "-0.5" and "12"
// pass, while "+1", ".5", "5." and "1e3" do not. The shape is checked by hand because from_chars
// alone would take exponents and words such as "inf".
std::optional<double> plain_decimal_value(std::string_view text) {
    text = gcode::trim_unicode_white_space(text);
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') ++at;
    std::size_t digits = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == digits) return std::nullopt;
    if (at < text.size() && text[at] == '.') {
        std::size_t fraction = ++at;
        while (at < text.size() && is_digit(text[at])) ++at;
        if (at == fraction) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too many digits for a double: the sign decides the infinity.
        return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

SettingLines settings_lines(const std::vector<SettingEntry>& entries) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const SettingEntry& entry : entries) {
        const std::string& key = entry.key;
        // A key is "$" followed by one to three digits.
        bool key_ok = key.size() >= 2 && key.size() <= 4 && key[0] == '$' &&
                      std::all_of(key.begin() + 1, key.end(), is_digit);
        // plain_decimal_value trims its input, but the line is built from the untrimmed text, so
        // surrounding white space has to be refused separately. One bad entry refuses the whole
        // list.
        bool value_ok = plain_decimal_value(entry.value).has_value() &&
                        gcode::trim_unicode_white_space(entry.value).size() == entry.value.size();
        if (!key_ok || !value_ok) return std::unexpected(ControllerError{NotSettingsError{}});
        lines.push_back(key + "=" + entry.value);
    }
    return lines;
}

SettingLines axis_setting_lines(std::string_view setting, std::uint32_t base, const std::vector<AxisValue>& entries) {
    std::vector<std::string> lines;
    for (const AxisValue& entry : entries) {
        auto index = axis_index(upper_ascii(entry.axis));
        if (!index) return std::unexpected(ControllerError{NoAxisError{setting, std::string(1, entry.axis)}});
        // NaN and infinity are reported with the same error as negative values.
        if (!std::isfinite(entry.value) || entry.value < 0) {
            return std::unexpected(ControllerError{NegativeError{setting}});
        }
        // The axis index picks the setting: with base 100, Z 250 gives "$102=250".
        lines.push_back("$" + std::to_string(base + *index) + "=" + js_number_to_string(js_round(entry.value, 3)));
    }
    return lines;
}

std::vector<std::pair<char, double>> axis_setting_values(const SettingsMap& settings, std::uint32_t base) {
    std::vector<std::pair<char, double>> values;
    for (std::size_t index = 0; index < kAxes.size(); ++index) {
        auto text = setting_value(settings, "$" + std::to_string(base + index));
        // Axes whose setting is missing or unreadable are left out, so the result may be shorter
        // than kAxes and callers must go by the letter, not the position.
        if (!text) continue;
        if (auto number = plain_decimal_value(*text)) values.emplace_back(kAxes[index], *number);
    }
    return values;
}

// Fixing to four decimals and reading the text back drops trailing zeros: 2.5 becomes "2.5000" and
// then "2.5". If the fixed text does not read as a number, x is printed directly.
std::string four_decimal_text(double x) {
    auto read = gcode::parse_number_strict(js_to_fixed(x, 4));
    return js_number_to_string(read ? *read : x);
}

// NaN fails the comparison too and gives "0".
std::string non_negative_number_text(double x) { return js_number_to_string(x > 0 ? x : 0.0); }

}  // namespace cnc::controller
