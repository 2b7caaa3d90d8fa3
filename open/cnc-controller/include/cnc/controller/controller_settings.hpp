#pragma once
// What the "$" settings tell the apps about the machine, and an app's change
// of machine settings turned into "$n=value" lines in an order that is safe
// to apply (soft limits off first, on last).

#include "cnc/controller/controller_error.hpp"
#include "cnc/controller/dialect/grbl/firmware.hpp"
#include "cnc/controller/machine_command.hpp"
#include "cnc/controller/settings_map.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace cnc::controller {

enum class ReportedUnits : std::uint8_t { Millimetres, Inches };

struct SpindleRange {
    double min = 0;
    double max = 0;
    friend bool operator==(const SpindleRange&, const SpindleRange&) = default;
};

struct DestructiveCommandInfo {
    std::string prefix;
    std::string explanation;
    friend bool operator==(const DestructiveCommandInfo&, const DestructiveCommandInfo&) = default;
};

// An absent member means the library cannot tell.
struct ControllerCapabilities {
    std::optional<ReportedUnits> reported_units;
    std::optional<SpindleRange> spindle;
    std::optional<bool> laser_mode;
    std::optional<bool> homing_enabled;
    std::optional<bool> soft_limits;
    std::optional<bool> hard_limits;
    std::optional<std::vector<std::pair<char, bool>>> homing_direction_inverted;
    std::optional<std::vector<std::pair<char, double>>> steps_per_mm;
    std::optional<std::vector<std::pair<char, double>>> max_travel;
    std::vector<DestructiveCommandInfo> destructive_commands;
    friend bool operator==(const ControllerCapabilities&, const ControllerCapabilities&) = default;
};

struct AxisFlag {
    char axis = 'X';
    bool on = false;
};

struct SpindleChange {
    std::optional<double> min;
    std::optional<double> max;
};

// An app's change of machine settings; an absent member leaves its settings
// as they are.
struct MachineSettingsChange {
    std::optional<bool> soft_limits;
    std::optional<bool> hard_limits;
    std::optional<bool> homing_enabled;
    std::optional<bool> laser_mode;
    std::optional<bool> reported_units;  // true = inches
    std::optional<std::vector<AxisFlag>> homing_direction_inverted;
    std::optional<std::vector<AxisValue>> steps_per_mm;
    std::optional<std::vector<AxisValue>> max_travel;
    std::optional<SpindleChange> spindle;
};

ControllerCapabilities derive_capabilities(const SettingsMap& settings, const GrblSettingKeys& keys,
                                           std::span<const DestructiveCommand> commands);

SettingLines machine_settings_to_lines(const GrblSettingKeys& keys, const MachineSettingsChange& change,
                                       const SettingsMap& settings);

// JavaScript's ToUint32 of a number (NaN and infinities give 0).
std::uint32_t js_to_uint32(double x);

}  // namespace cnc::controller
