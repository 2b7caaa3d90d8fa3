#pragma once
// What the machine service reads out of the apps' machine settings and tool
// members, and the change of the tool member. Values are stored exactly as
// the apps sent them and given their meaning only here, when read: numbers
// through json_number, texts as they are. Each operation takes the
// configuration lock only for the copy it makes (or, in update_tool, for the
// change with its save), never while the controller or the hub is called.

#include "error.hpp"
#include "machine/config/machine_config.hpp"

#include <cnc/controller/tool_change.hpp>
#include <tessaline/json/value.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::machine {

// The M6 handling handed to the controller: Pass sends M6 unchanged, Pause
// comments it out and holds, Sequence also runs the tool-change lines.
using ToolChangeSettings = cnc::controller::ToolChangeOptions;

// The only keys the tool member takes.
inline constexpr std::array<std::string_view, 13> kToolKeys = {
    "toolChangePolicy", "toolChangeX",       "toolChangeY",             "toolChangeZ",
    "toolProbeX",       "toolProbeY",        "toolProbeZ",              "toolProbeCommand",
    "toolProbeDistance", "toolProbeFeedrate", "toolProbeCustomCommands", "touchPlateId",
    "touchPlateHeight",
};

// json_number of settings[prefix + "X"], [prefix + "Y"] and [prefix + "Z"];
// 0 for a missing key, for settings that are not an object and for every
// result that is not finite.
std::array<double, 3> axis_numbers(const json::Value& settings, std::string_view prefix);

// A copy of machineSettings[key]; none when absent.
std::optional<json::Value> machine_setting_value(MachineConfigStore& store, std::string_view key);

// {"settings": a copy of machineSettings}: what GET /api/machine/settings answers.
json::Value machine_settings_payload(MachineConfigStore& store);

// The tool member (and the touch plates of machineSettings "probe") as the
// controller's M6 handling. The defaults are set here: probe command "G38.2",
// distance 1, feed rate 10.
ToolChangeSettings tool_change_settings(MachineConfigStore& store);

// The thickness of the named touch plate when the first plate of that id in
// machineSettings.probe.tools has a finite one, else touchPlateHeight (0 when
// absent or NaN).
double touch_plate_thickness(MachineConfigStore& store, const json::Object& tool);

// The leaf paths of a body, depth first in key order ("probe.x").
std::vector<std::string> tool_body_paths(const json::Object& body);

// The change of the tool member asked for by the app: a refusal
// ("Invalid keys specified: ...") changes nothing; otherwise each member is
// stored as sent and the configuration saved (also for {}). When that save
// fails the tool member is put back as it was, so that no later save writes
// a change the app was told had failed.
using ToolUpdate = std::expected<Result<>, std::string>;
ToolUpdate update_tool(MachineConfigStore& store, const json::Value& body);

}  // namespace tessaline::machine
