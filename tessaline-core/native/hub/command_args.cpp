#include "native/hub/command_args.hpp"

#include "machine/config/json_number.hpp"

#include <tessaline/json/writer.hpp>

#include <algorithm>
#include <cmath>

namespace tessaline::hub {

namespace {

const json::Value kNull;

int axis_rank(char letter) {
    switch (letter) {
    case 'X': case 'x': return 0;
    case 'Y': case 'y': return 1;
    case 'Z': case 'z': return 2;
    case 'A': case 'a': return 3;
    case 'B': case 'b': return 4;
    case 'C': case 'c': return 5;
    default: return 6;
    }
}

// A missing element reads as the empty text, null as "null".
std::string pair_text(const json::Array& pair, std::size_t index) {
    if (index >= pair.size()) return {};
    const json::Value& element = pair[index];
    if (element.is_string()) return element.as_string();
    return json::write_value(element);
}

}  // namespace

std::string value_text(const json::Value& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.as_string();
    return json::write_value(value);
}

bool is_inches(const json::Value& value) { return value.is_string() && value.as_string() == "in"; }

std::vector<std::string> lines_value(const json::Value& value) {
    if (value.is_string()) return {value.as_string()};
    std::vector<std::string> lines;
    if (value.is_array()) {
        for (const json::Value& element : value.as_array())
            if (element.is_string()) lines.push_back(element.as_string());
    }
    return lines;
}

std::vector<cnc::controller::ControllerCommand> single_command(cnc::controller::ControllerCommand command) {
    std::vector<cnc::controller::ControllerCommand> commands;
    commands.push_back(std::move(command));
    return commands;
}

const json::Value& argument(std::span<const json::Value> arguments, std::size_t index) {
    return index < arguments.size() ? arguments[index] : kNull;
}

const json::Value& member(const json::Value& value, std::string_view name) {
    const json::Value* found = value.is_object() ? value.find(name) : nullptr;
    return found ? *found : kNull;
}

std::vector<cnc::controller::AxisValue> axes_from_json(const json::Value& value) {
    std::vector<cnc::controller::AxisValue> axes;
    if (!value.is_object()) return axes;
    // The members come in byte order of their names, which the stable sort keeps within a rank.
    for (const auto& [name, number] : value.as_object())
        axes.push_back({name.size() == 1 ? name[0] : '?', machine::json_number(number)});
    std::ranges::stable_sort(axes, {}, [](const cnc::controller::AxisValue& pair) { return axis_rank(pair.axis); });
    return axes;
}

std::optional<std::uint8_t> feed_or_spindle_override_step(double change) {
    if (change == 0) return 0;
    if (change == 10) return 1;
    if (change == -10) return 2;
    if (change == 1) return 3;
    if (change == -1) return 4;
    return std::nullopt;
}

std::optional<std::uint8_t> rapid_override_step(double percent) {
    if (percent == 0 || percent == 100) return 0;
    if (percent == 50) return 1;
    if (percent == 25) return 2;
    return std::nullopt;
}

std::optional<cnc::controller::command::Realtime> override_command(std::string_view name, double value) {
    using cnc::controller::RealtimeKind;
    RealtimeKind kind;
    std::optional<std::uint8_t> step;
    if (name == "feedOverride") {
        kind = RealtimeKind::FeedOverride;
        step = feed_or_spindle_override_step(value);
    } else if (name == "spindleOverride") {
        kind = RealtimeKind::SpindleOverride;
        step = feed_or_spindle_override_step(value);
    } else if (name == "rapidOverride") {
        kind = RealtimeKind::RapidOverride;
        step = rapid_override_step(value);
    } else {
        return std::nullopt;
    }
    if (!step) return std::nullopt;
    return cnc::controller::command::Realtime{kind, *step};
}

std::vector<std::pair<std::string, std::string>> setting_pairs(const json::Array& elements) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(elements.size());
    for (const json::Value& element : elements) {
        if (element.is_array())
            pairs.emplace_back(pair_text(element.as_array(), 0), pair_text(element.as_array(), 1));
        else
            pairs.emplace_back();
    }
    return pairs;
}

ProbeAxisRequest probe_axis_request(const json::Value& value) {
    ProbeAxisRequest request;
    const json::Value& set = member(value, "set");
    const json::Value& kind = member(set, "kind");
    if (kind.is_string() && (kind.as_string() == "wcs" || kind.as_string() == "tlo")) {
        request.set = ProbeAxisRequest::Set{
            kind.as_string() == "wcs" ? ProbeAxisRequest::SetKind::WorkOffset : ProbeAxisRequest::SetKind::ToolLength,
            machine::json_number(member(set, "value"))};
    }
    const std::string axis = value_text(member(value, "axis"));
    request.axis = axis.empty() ? '?' : axis[0];
    const json::Value& toward = member(value, "toward");
    request.toward = toward.is_null() || json_truthy(toward);
    const json::Value& strict = member(value, "strict");
    request.strict = strict.is_null() || json_truthy(strict);
    // json_number reads null, and so an absent member, as 0.
    request.distance = machine::json_number(member(value, "distance"));
    request.feedrate = machine::json_number(member(value, "feedrate"));
    request.retract = machine::json_number(member(value, "retract"));
    request.before = lines_value(member(value, "before"));
    request.after = lines_value(member(value, "after"));
    return request;
}

cnc::controller::MachineCommand probe_axis_command(const ProbeAxisRequest& request) {
    using cnc::controller::MachineCommandKind;
    MachineCommandKind kind = MachineCommandKind::ProbeOnly;
    if (request.set)
        kind = request.set->kind == ProbeAxisRequest::SetKind::WorkOffset ? MachineCommandKind::ProbeWorkZero
                                                                          : MachineCommandKind::ProbeToolLength;
    auto command = cnc::controller::MachineCommand::of(kind);
    if (request.set) command.offset = request.set->value;
    command.probe.axis = request.axis;
    command.probe.distance = request.distance;
    command.probe.feed_rate = request.feedrate;
    command.probe.retract = request.retract;
    command.probe.toward = request.toward;
    command.probe.signal_failure = request.strict;
    command.probe.lines_before = request.before;
    command.probe.lines_after = request.after;
    return command;
}

}  // namespace tessaline::hub
