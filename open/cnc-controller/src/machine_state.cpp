/*
 * Keeps the last known state of the machine, built up from the lines it sends. apply_reply_line
 * sorts each line by type into alarms, status, parser state, parameters, settings and firmware
 * version. Status reports may leave fields out, so merge_status_report lays each one over the kept
 * report, works out the missing position from the other and holds on to old values where new ones
 * do not read. Positions stay as text, with the number of decimals the machine reported.
 */
#include "cnc/controller/machine_state.hpp"

#include "cnc/gcode/js.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cnc::controller {

namespace {

double number_or_nan(std::string_view text) {
    return cnc::gcode::parse_number_strict(text).value_or(std::numeric_limits<double>::quiet_NaN());
}

// The digits after the first "." when there are some and nothing else
// follows it; 0 otherwise.
unsigned reported_decimals(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return 0;
    auto after = text.substr(dot + 1);
    if (after.empty() || !std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return static_cast<unsigned>(after.size());
}

// One position list from the other: work = machine - offset, machine =
// work + offset. A missing offset entry counts as 0.
std::vector<std::string> shifted(const std::vector<std::string>& reported, const std::vector<std::string>* offset,
                                 double sign) {
    std::vector<std::string> result;
    result.reserve(reported.size());
    for (std::size_t i = 0; i < reported.size(); ++i) {
        double a = number_or_nan(reported[i]);
        double b = offset && i < offset->size() ? number_or_nan((*offset)[i]) : 0.0;
        // The result has as many decimals as the reported value: "10.000" with an offset of
        // "2.500" and sign -1 gives "7.500".
        result.push_back(cnc::gcode::js_to_fixed(a + sign * b, reported_decimals(reported[i])));
    }
    return result;
}

// A digit is required as well as a successful parse, so a word such as "Infinity" does not pass as
// a position, whatever the parser accepts.
bool reads_as_number(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           cnc::gcode::parse_number_strict(text).has_value();
}

// A reported list with a value that does not read (noise on the line turns
// "-5.000" into "-S.000") keeps the last value of that axis; without a last
// readable value the whole list is the last one. None: keep what is kept.
std::optional<std::vector<std::string>> readable_list(const std::optional<std::vector<std::string>>& received,
                                                      const std::optional<std::vector<std::string>>& kept) {
    if (!received) return std::nullopt;
    std::vector<std::string> list = *received;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (reads_as_number(list[i])) continue;
        // One axis that cannot be filled in gives up the whole list, so that no unreadable value
        // gets into the kept report.
        if (!kept || i >= kept->size() || !reads_as_number((*kept)[i])) return std::nullopt;
        list[i] = (*kept)[i];
    }
    return list;
}

}  // namespace

StatusReport default_status_report() {
    StatusReport report;
    // Three axes at zero, so that there is a position to show before the first report arrives.
    report.machine_position = std::vector<std::string>(3, "0.000");
    report.work_position = std::vector<std::string>(3, "0.000");
    return report;
}

void merge_status_report(StatusReport& kept, const StatusReport& received) {
    // The state is taken from each report as it is; most of the fields below change only when the
    // report has them.
    kept.state = received.state;
    kept.sub_state = received.sub_state;

    const auto machine_position = readable_list(received.machine_position, kept.machine_position);
    const auto work_position = readable_list(received.work_position, kept.work_position);
    const auto work_offset = readable_list(received.work_offset, kept.work_offset);
    // A readable offset from this report goes before the kept one, because the position beside it
    // was measured against the new offset. With neither, shifted counts the offset as 0.
    const std::vector<std::string>* offset = work_offset ? &*work_offset : kept.work_offset ? &*kept.work_offset : nullptr;
    if (machine_position && work_position) {
        kept.machine_position = machine_position;
        kept.work_position = work_position;
    } else if (machine_position) {
        // Both positions are written together here, so the kept pair always belongs to one report.
        // If neither was readable, both keep their old values.
        kept.work_position = shifted(*machine_position, offset, -1.0);
        kept.machine_position = machine_position;
    } else if (work_position) {
        kept.machine_position = shifted(*work_position, offset, +1.0);
        kept.work_position = work_position;
    }
    if (work_offset) kept.work_offset = work_offset;

    // The two counts describe the buffers at one moment, so they are replaced as a pair: if only
    // one was reported, the other becomes empty instead of staying out of date.
    if (received.planner_blocks || received.rx_bytes) {
        kept.planner_blocks = received.planner_blocks;
        kept.rx_bytes = received.rx_bytes;
    }
    if (received.line_number) kept.line_number = received.line_number;
    if (received.feed_rate) kept.feed_rate = received.feed_rate;
    if (received.spindle_speed) kept.spindle_speed = received.spindle_speed;
    // Pins that are no longer reported are no longer active.
    kept.pins = received.pins;
    if (received.overrides) {
        // An override that does not read keeps its last value.
        std::vector<double> overrides = *received.overrides;
        for (std::size_t i = 0; i < overrides.size(); ++i) {
            // NaN marks a value that did not read. Without a kept value at the same place it stays
            // NaN.
            if (std::isnan(overrides[i]) && kept.overrides && i < kept.overrides->size())
                overrides[i] = (*kept.overrides)[i];
        }
        kept.overrides = std::move(overrides);
    }
    if (received.accessories) kept.accessories = received.accessories;
    if (received.tool) kept.tool = received.tool;
    if (received.sd_card) kept.sd_card = received.sd_card;
}

// Line types not named in the visitor leave the state unchanged.
void apply_reply_line(MachineState& state, const GrblLine& line) {
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, AlarmLine>) {
                // An alarm line brings no report, so only the state word changes and the positions
                // stay.
                state.status.state = "Alarm";
            } else if constexpr (std::is_same_v<T, StatusLine>) {
                if (value.report) merge_status_report(state.status, *value.report);
            } else if constexpr (std::is_same_v<T, ParserStateLine>) {
                // The parser state is replaced as a whole, while parameters and settings are
                // updated one name at a time, with the latest value winning.
                state.parser_state = value.state;
            } else if constexpr (std::is_same_v<T, ParametersLine>) {
                state.parameters.insert_or_assign(value.name, value.value);
            } else if constexpr (std::is_same_v<T, SettingLine>) {
                state.settings.insert_or_assign(value.name, value.value);
            } else if constexpr (std::is_same_v<T, WelcomeLine>) {
                state.firmware_version = value.version;
            }
        },
        line);
}

// Goes by the last parser state received, not by the spindle speed in the status report; without a
// spindle group the answer is false.
bool spindle_running(const ParserState& parser_state) {
    auto words = parser_state_words(parser_state, "spindle");
    if (!words) return false;
    return std::any_of(words->begin(), words->end(), [](const std::string& w) { return w == "M3" || w == "M4"; });
}

}  // namespace cnc::controller
