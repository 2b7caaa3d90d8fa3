/*
 * Translates machine settings between the controller's types and the apps' JSON, in both
 * directions. Outward, capabilities_json writes its full set of members and uses null for a value
 * that is not known. Inward, parse_machine_settings first makes sure that the body is an object
 * with known names only, then fills one MachineSettingsChange through the setting readers. The
 * first failing step returns its sentence and drops the partly filled change, so the caller gets a
 * complete change or none.
 */
#include "native/json/machine_settings_json.hpp"

#include "machine/config/setting_number.hpp"
#include "native/json/setting_values.hpp"
#include "native/json/values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace tessaline::native {

namespace {

using cnc::controller::MachineSettingsChange;
using machine::setting_number;
using Refusal = std::unexpected<std::string>;

// Keeps a setting that is not known (null) apart from one known to be off (false).
json::Value flag_json(const std::optional<bool>& flag) {
    if (!flag) return nullptr;
    return *flag;
}

// The names a settings body may hold. A new setting needs an entry here as well as a reader below,
// or the body is refused before the reader runs. The array size must match the entries: a spare
// slot would be an empty name, and a member called "" would then pass. Names that only
// capabilities_json writes, such as "firmware", are not accepted back.
constexpr std::array<std::string_view, 9> kSettingNames = {
    "reportedUnits",           "spindle",    "laserMode", "homingEnabled", "softLimits", "hardLimits",
    "homingDirectionInverted", "stepsPerMM", "maxTravel",
};

// Order and repeated axes are carried over as they come.
std::vector<cnc::controller::AxisValue> axis_values(const AxisNumbers& numbers) {
    std::vector<cnc::controller::AxisValue> out;
    out.reserve(numbers.size());
    for (const auto& [axis, value] : numbers) out.push_back({axis, value});
    return out;
}

}  // namespace

json::Value capabilities_json(const cnc::controller::ControllerCapabilities& capabilities) {
    json::Object out;
    out.emplace("firmware", "Grbl");
    json::Value units;
    if (capabilities.reported_units) {
        units = *capabilities.reported_units == cnc::controller::ReportedUnits::Inches ? "in" : "mm";
    }
    out.emplace("reportedUnits", std::move(units));
    json::Value spindle;
    // Both limits are written together or the member stays null; a limit that is not finite
    // becomes null by itself.
    if (capabilities.spindle) {
        spindle["min"] = number_value(capabilities.spindle->min);
        spindle["max"] = number_value(capabilities.spindle->max);
    }
    out.emplace("spindle", std::move(spindle));
    out.emplace("laserMode", flag_json(capabilities.laser_mode));
    out.emplace("homingEnabled", flag_json(capabilities.homing_enabled));
    out.emplace("softLimits", flag_json(capabilities.soft_limits));
    out.emplace("hardLimits", flag_json(capabilities.hard_limits));
    json::Value inverted;
    // A known but empty list gives {}, which readers can tell from the null of an unknown one.
    if (capabilities.homing_direction_inverted) {
        json::Object axes;
        for (const auto& [axis, on] : *capabilities.homing_direction_inverted)
            axes.insert_or_assign(std::string(1, axis), on);
        inverted = std::move(axes);
    }
    out.emplace("homingDirectionInverted", std::move(inverted));
    out.emplace("stepsPerMM", axis_values_json(capabilities.steps_per_mm));
    out.emplace("maxTravel", axis_values_json(capabilities.max_travel));
    json::Array destructive;
    destructive.reserve(capabilities.destructive_commands.size());
    for (const auto& command : capabilities.destructive_commands) {
        json::Object entry;
        entry.emplace("prefix", command.prefix);
        entry.emplace("explanation", command.explanation);
        destructive.emplace_back(std::move(entry));
    }
    out.emplace("destructiveCommands", std::move(destructive));
    return out;
}

std::expected<MachineSettingsChange, std::string> parse_machine_settings(const json::Value& value) {
    const json::Object* body = value.if_object();
    if (!body) return Refusal("These are not machine settings.");
    // The object keeps its members in byte order, so the first unknown name in
    // that order is the one refused.
    for (const auto& [name, member] : *body) {
        // Only the name is looked at, in exact case, so an unknown member is refused even when its
        // value is null.
        if (std::ranges::find(kSettingNames, name) == kSettingNames.end()) {
            return Refusal("\"" + name + "\" is not a machine setting.");
        }
    }

    MachineSettingsChange change;

    // The result has two layers: the outer one holds a refusal, the inner one tells whether the
    // member was given. That is why the list itself is reached with two dereferences.
    auto inverted = setting_axes(*body, "homingDirectionInverted");
    if (!inverted) return Refusal(std::move(inverted.error()));
    if (*inverted) {
        std::vector<cnc::controller::AxisFlag> flags;
        flags.reserve((*inverted)->size());
        for (const auto& [axis, flag] : **inverted) {
            // Null is allowed for the whole member but not for one axis: {"X": null} is refused.
            auto on = flag.if_bool();
            if (!on) return Refusal("homingDirectionInverted must be true or false per axis.");
            flags.push_back({axis, *on});
        }
        change.homing_direction_inverted = std::move(flags);
    }

    if (const json::Value* units = value.find("reportedUnits"); units && !units->is_null()) {
        const std::string* text = units->if_string();
        // The field is a flag for inches, so "mm" stores false and "in" stores true. A value that
        // is not a string has no text and falls through to the refusal, as does "MM".
        if (text && *text == "mm") {
            change.reported_units = false;
        } else if (text && *text == "in") {
            change.reported_units = true;
        } else {
            return Refusal("reportedUnits must be \"mm\" or \"in\".");
        }
    }

    if (const json::Value* spindle = value.find("spindle"); spindle && !spindle->is_null()) {
        const json::Object* limits = spindle->if_object();
        if (!limits) return Refusal("spindle must give a min and a max.");
        // The limits are read in turn, so when both are bad the refusal is about min.
        auto min = setting_number(*limits, "min");
        if (!min) return Refusal(std::move(min.error()));
        auto max = setting_number(*limits, "max");
        if (!max) return Refusal(std::move(max.error()));
        change.spindle = cnc::controller::SpindleChange{*min, *max};
    }

    // Pointers to members let one loop fill all four flags. The order of the table decides which
    // of several bad flags is reported.
    const std::pair<std::string_view, std::optional<bool> MachineSettingsChange::*> flags[] = {
        {"laserMode", &MachineSettingsChange::laser_mode},
        {"homingEnabled", &MachineSettingsChange::homing_enabled},
        {"softLimits", &MachineSettingsChange::soft_limits},
        {"hardLimits", &MachineSettingsChange::hard_limits},
    };
    for (const auto& [name, member] : flags) {
        auto flag = setting_bool(*body, name);
        if (!flag) return Refusal(std::move(flag.error()));
        // An absent or null flag assigns an empty optional, which leaves the setting out of the
        // change.
        change.*member = *flag;
    }

    const std::pair<std::string_view, std::optional<std::vector<cnc::controller::AxisValue>> MachineSettingsChange::*>
        lists[] = {
            {"stepsPerMM", &MachineSettingsChange::steps_per_mm},
            {"maxTravel", &MachineSettingsChange::max_travel},
        };
    for (const auto& [name, member] : lists) {
        auto numbers = setting_axis_numbers(*body, name);
        if (!numbers) return Refusal(std::move(numbers.error()));
        // Assigned only when given, so an absent list stays unset. For example, "stepsPerMM":
        // {"y": 250, "X": 80} stores X 80, then Y 250.
        if (*numbers) change.*member = axis_values(**numbers);
    }

    return change;
}

}  // namespace tessaline::native
