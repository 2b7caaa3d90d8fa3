/*
 * Gives meaning to the loosely typed JSON that the apps store as machine settings and tool, and
 * applies changes to the tool member. Readers copy what they need under the configuration lock and
 * interpret the copy after releasing it, with a fallback for values that are missing or unusable.
 * The tool-change settings are built from the tool member, then completed with a touch plate
 * thickness that may come from the machine settings. The lock is a plain mutex, so a function here
 * that takes it must not be called by a holder. A tool change is checked in full before the lock
 * is taken, then made and saved under one hold.
 */
#include "machine/config/machine_settings.hpp"

#include "machine/config/json_number.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tessaline/json/writer.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace tessaline::machine {
namespace {

namespace controller = cnc::controller;

// NaN stands for a missing member, so that finite_or handles absent and unreadable values in one
// test.
double member_number(const json::Value& object, std::string_view name) {
    const json::Value* member = object.find(name);
    return member ? json_number(*member) : std::nan("");
}

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// The touch plate named by touchPlateId; none when no plate is named.
std::optional<std::string> plate_id(const json::Value* id) {
    // Null, false and 0 count as naming no plate. Other values that are not texts are compared by
    // their JSON text, so true looks for a plate whose id is "true". An empty text is passed on
    // and sorted out by the caller.
    if (!id) return std::nullopt;
    switch (id->kind()) {
        case json::Kind::String: return id->as_string();
        case json::Kind::Null: return std::nullopt;
        case json::Kind::Bool:
            if (!id->as_bool()) return std::nullopt;
            break;
        case json::Kind::Number:
            if (id->as_number().as_double() == 0) return std::nullopt;
            break;
        default: break;
    }
    return json::write_value(*id);
}

// Custom tool-change lines: every line feed ends a line, so a text ending
// with one gives a last empty line and the empty text one empty line.
std::vector<std::string> split_lines(std::string_view text) {
    // "a\nb\n" gives "a", "b" and "": after the second line feed the remaining text is empty,
    // finds no further line feed and is added as the last line. A carriage return stays part of
    // its line.
    std::vector<std::string> lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// An array is a leaf like a number or a text, and an empty object adds no path at all.
void collect_paths(const json::Object& body, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& [key, value] : body) {
        if (value.is_object()) {
            collect_paths(value.as_object(), prefix + key + ".", out);
        } else {
            out.push_back(prefix + key);
        }
    }
}

}  // namespace

std::array<double, 3> axis_numbers(const json::Value& settings, std::string_view prefix) {
    std::array<double, 3> out{};
    const char axes[] = {'X', 'Y', 'Z'};
    std::string key(prefix);
    for (std::size_t i = 0; i < 3; ++i) {
        // Cuts the previous axis letter off again, so one string serves "toolChangeX",
        // "toolChangeY" and "toolChangeZ" in turn.
        key.resize(prefix.size());
        key.push_back(axes[i]);
        out[i] = finite_or(member_number(settings, key), 0);
    }
    return out;
}

std::optional<json::Value> machine_setting_value(MachineConfigStore& store, std::string_view key) {
    auto held = store.lock();
    const auto& settings = held.config().machine_settings;
    const auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    // The copy is made before `held` is destroyed, so it is still taken under the lock.
    return found->second;
}

json::Value machine_settings_payload(MachineConfigStore& store) {
    // The temporary hold lasts until the end of this statement: the copy is made under the lock,
    // and the rest runs without it.
    json::Object settings = store.lock().config().machine_settings;
    json::Object out;
    out.emplace("settings", std::move(settings));
    return out;
}

ToolChangeSettings tool_change_settings(MachineConfigStore& store) {
    // Copied with the lock released at once, because touch_plate_thickness below locks the store
    // again and would deadlock if it were still held.
    const json::Object tool_member = store.lock().config().tool;
    const json::Value tool = tool_member;
    // Compared exactly: a missing policy becomes 0, and 0, 2.5 or 7 all end in the pause branch.
    const double policy = finite_or(member_number(tool, "toolChangePolicy"), 0);
    if (policy == 1) return controller::ToolChangePass{};
    controller::ToolProbeMode mode;
    if (policy == 2) {
        mode.kind = controller::ToolProbeModeKind::WorkOffset;
    } else if (policy == 3) {
        mode.kind = controller::ToolProbeModeKind::ToolLengthOffset;
    } else if (policy == 4) {
        mode.kind = controller::ToolProbeModeKind::Custom;
        const json::Value* custom = tool.find("toolProbeCustomCommands");
        // Without a command text this is one empty line, not an empty list.
        mode.custom_lines = split_lines(custom && custom->is_string() ? std::string_view(custom->as_string()) : "");
    } else {
        return controller::ToolChangePause{};
    }

    controller::ToolChangeSequence sequence;
    sequence.probe_mode = std::move(mode);
    const auto change = axis_numbers(tool, "toolChange");
    const auto probe = axis_numbers(tool, "toolProbe");
    sequence.tool_change_x = change[0];
    sequence.tool_change_y = change[1];
    sequence.tool_change_z = change[2];
    sequence.tool_probe_x = probe[0];
    sequence.tool_probe_y = probe[1];
    sequence.tool_probe_z = probe[2];
    const json::Value* command = tool.find("toolProbeCommand");
    // An empty command text is kept as given; the default replaces only a missing member or one
    // that is not a text.
    sequence.tool_probe_command = command && command->is_string() ? command->as_string() : "G38.2";
    // The default stands in for values that are not finite, so a distance or feed rate of 0
    // remains 0.
    sequence.tool_probe_distance = finite_or(member_number(tool, "toolProbeDistance"), 1);
    sequence.tool_probe_feedrate = finite_or(member_number(tool, "toolProbeFeedrate"), 10);
    sequence.touch_plate_height = touch_plate_thickness(store, tool_member);
    return sequence;
}

double touch_plate_thickness(MachineConfigStore& store, const json::Object& tool) {
    const auto id_member = tool.find("touchPlateId");
    const auto id = plate_id(id_member == tool.end() ? nullptr : &id_member->second);
    if (id && !id->empty()) {
        // `plates` points into this copy, which therefore has to outlive the search.
        const auto probe = machine_setting_value(store, "probe");
        const json::Value* plates = probe ? probe->find("tools") : nullptr;
        if (plates && plates->is_array()) {
            for (const auto& plate : plates->as_array()) {
                const json::Value* plate_name = plate.find("id");
                if (!plate_name || !plate_name->is_string() || plate_name->as_string() != *id) continue;
                const double thickness = member_number(plate, "thickness");
                if (std::isfinite(thickness)) return thickness;
                // The first plate with the id decides. Without a finite thickness the search ends
                // and touchPlateHeight is used, even if a later plate has the same id.
                break;
            }
        }
    }
    const auto height = tool.find("touchPlateHeight");
    if (height == tool.end()) return 0;
    const double value = json_number(height->second);
    return std::isnan(value) ? 0 : value;
}

std::vector<std::string> tool_body_paths(const json::Object& body) {
    std::vector<std::string> paths;
    collect_paths(body, "", paths);
    return paths;
}

ToolUpdate update_tool(MachineConfigStore& store, const json::Value& body) {
    // A body that is not an object is treated like {}: nothing changes, but the configuration is
    // still saved.
    static const json::Object kEmpty;
    const json::Object& members = body.is_object() ? body.as_object() : kEmpty;
    const auto paths = tool_body_paths(members);
    // Views into `paths`, which must stay unchanged until the message is built.
    std::vector<std::string_view> refused;
    for (const auto& path : paths) {
        if (std::find(kToolKeys.begin(), kToolKeys.end(), path) == kToolKeys.end()) refused.push_back(path);
    }
    if (!refused.empty()) return std::unexpected(fmt::format("Invalid keys specified: {}", fmt::join(refused, ", ")));

    auto held = store.lock();
    json::Object& tool = held.config().tool;
    json::Object previous = tool;
    // The lookup cannot miss: a nested path contains a dot and no tool key does, so each path
    // accepted above is a top-level key of the body.
    for (const auto& path : paths) tool.insert_or_assign(path, members.find(path)->second);
    auto saved = held.save();
    if (!saved) tool = std::move(previous);
    // The outer result tells a refusal from an accepted change; a failed save is therefore a value
    // that itself holds an error.
    return saved;
}

}  // namespace tessaline::machine
