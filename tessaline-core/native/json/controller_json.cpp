/*
 * Turns the controller's records into the JSON objects the apps receive. controller_state_json
 * joins the results of status_json and parser_state_json, while controller_settings_json passes
 * each named parameter through parameter_json. The functions share no state and only read their
 * arguments, so they can be called in any order. Texts are passed on unparsed; counts, rates and
 * overrides go through number_value, which turns a non-finite double into null.
 */
#include "native/json/controller_json.hpp"

#include <type_traits>
#include <variant>

#include "native/json/values.hpp"

namespace tessaline::native {

namespace {

using cnc::controller::ParameterValue;
using cnc::controller::ParserState;
using cnc::controller::StatusReport;

// An absent position becomes an empty object, so mpos and wpos are present in every status. The
// texts "1.000" and "2.000" give {"x": "1.000", "y": "2.000"}.
json::Value positions(const std::optional<std::vector<std::string>>& texts) {
    if (!texts) return axes_object({});
    return axes_object(*texts);
}

json::Value status_json(const StatusReport& status) {
    json::Object out;
    out.emplace("activeState", status.state);
    out.emplace("subState", status.sub_state);
    out.emplace("mpos", positions(status.machine_position));
    out.emplace("wpos", positions(status.work_position));
    if (status.work_offset) out.emplace("wco", axes_object(*status.work_offset));
    // The object is written when at least one of the two counts is known and holds just the known
    // ones: 15 planner blocks without rx give {"planner": 15}.
    if (status.planner_blocks || status.rx_bytes) {
        json::Object buf;
        if (status.planner_blocks) buf.emplace("planner", number_value(*status.planner_blocks));
        if (status.rx_bytes) buf.emplace("rx", number_value(*status.rx_bytes));
        out.emplace("buf", std::move(buf));
    }
    if (status.line_number) out.emplace("ln", number_value(*status.line_number));
    if (status.feed_rate) out.emplace("feedrate", number_value(*status.feed_rate));
    if (status.spindle_speed) out.emplace("spindle", number_value(*status.spindle_speed));
    out.emplace("pinState", status.pins);
    json::Array overrides;
    if (status.overrides) {
        overrides.reserve(status.overrides->size());
        for (double value : *status.overrides) overrides.push_back(number_value(value));
    }
    out.emplace("ov", std::move(overrides));
    if (status.accessories) out.emplace("accessoryState", *status.accessories);
    return out;
}

json::Value parser_state_json(const ParserState& parser) {
    json::Object modal;
    for (const auto& group : parser.groups) {
        // One word becomes a plain value and any other number of words an array, so readers must
        // accept both: G0 alone gives "G0", M7 with M8 gives ["M7", "M8"], and a group without
        // words gives []. A later group of the same name replaces the earlier one.
        if (group.words.size() == 1) {
            modal.insert_or_assign(group.name, group.words.front());
        } else {
            json::Array words(group.words.begin(), group.words.end());
            modal.insert_or_assign(group.name, std::move(words));
        }
    }
    json::Object out;
    out.emplace("modal", std::move(modal));
    // Tool, feed and spindle are always present; one the parser state lacks is an empty text.
    out.emplace("tool", parser.tool.value_or(""));
    out.emplace("feedrate", parser.feed.value_or(""));
    out.emplace("spindle", parser.spindle.value_or(""));
    return out;
}

json::Value parameter_json(const ParameterValue& value) {
    return std::visit(
        [](const auto& v) -> json::Value {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, cnc::controller::CoordinatesValue>) {
                return axes_object(v.values);
            } else if constexpr (std::is_same_v<V, cnc::controller::TextValue>) {
                return v.text;
            } else {
                // The last branch takes every remaining alternative, which must have values and
                // success to compile. The outcome joins the axes in one object, as in {"x":
                // "1.000", "y": "2.000", "result": 1}.
                json::Value probe = axes_object(v.values);
                probe["result"] = v.success ? 1 : 0;
                return probe;
            }
        },
        value);
}

}  // namespace

json::Value controller_state_json(const StatusReport& status, const ParserState& parser) {
    json::Object out;
    out.emplace("status", status_json(status));
    out.emplace("parserstate", parser_state_json(parser));
    return out;
}

json::Value controller_settings_json(const cnc::controller::MachineState& machine) {
    json::Object parameters;
    for (const auto& [name, value] : machine.parameters) parameters.emplace(name, parameter_json(value));
    json::Object settings;
    for (const auto& [name, value] : machine.settings) settings.emplace(name, value);
    json::Object out;
    out.emplace("version", machine.firmware_version);
    out.emplace("parameters", std::move(parameters));
    out.emplace("settings", std::move(settings));
    return out;
}

}  // namespace tessaline::native
