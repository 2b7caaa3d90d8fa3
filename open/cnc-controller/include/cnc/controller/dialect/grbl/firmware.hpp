#pragma once
// What the library knows of the GRBL dialect beyond parsing lines: which
// firmware family answers and which version it runs, the alarm and error
// tables with their texts and categories, the standard settings it reads,
// the destructive commands, the homing tracker and a few small tests.

#include "cnc/controller/dialect/grbl/parser.hpp"
#include "cnc/controller/settings_map.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cnc::controller {

enum class FirmwareFamily : std::uint8_t { Grbl = 0, grblHAL = 1, FluidNC = 2 };

// The family and version that the native hub reports to the apps.
struct FirmwareIdentity {
    static constexpr std::uint8_t kUnknownFamily = 0xFF;
    std::uint8_t family = kUnknownFamily;  // a FirmwareFamily value once known
    std::optional<std::string> version;

    friend bool operator==(const FirmwareIdentity&, const FirmwareIdentity&) = default;
};

enum class AlarmCategory : std::uint8_t {
    HardLimit,
    SoftLimit,
    AbortedDuringMotion,
    ProbeAlreadyTriggered,
    ProbeNoContact,
    HomingInterrupted,
    HomingDoorOpened,
    HomingPullOffFailed,
    HomingSwitchNotFound,
    EmergencyStop,
    Unknown,
};

enum class ErrorCategory : std::uint8_t {
    Locked,
    NotIdle,
    HomingDisabled,
    SoftLimitsNeedHoming,
    TravelExceeded,
    DoorOpen,
    LaserModeDisabled,
    UnsupportedCommand,
    InvalidSettingValue,
    SettingsRestored,
    LineTooLong,
    InvalidJog,
    InvalidGcode,
    Unknown,
};

// The names the apps see ("hardLimit", "invalidGcode", ...).
std::string_view alarm_category_name(AlarmCategory category);
std::string_view error_category_name(ErrorCategory category);

// One row of a family's own alarm table.
struct AlarmEntry {
    std::string_view text;
    std::uint32_t code;
    AlarmCategory category;
};

// The family's own alarm rows (none for Grbl); the GRBL table serves every
// code they do not list.
std::span<const AlarmEntry> family_alarm_table(FirmwareFamily family);

// The standard settings the library interprets.
struct GrblSettingKeys {
    std::string_view report_inches = "$13";
    std::string_view soft_limits = "$20";
    std::string_view hard_limits = "$21";
    std::string_view homing_enabled = "$22";
    std::string_view homing_dir_invert = "$23";
    std::string_view spindle_max = "$30";
    std::string_view spindle_min = "$31";
    std::string_view laser_mode = "$32";
    std::uint32_t steps_per_mm_base = 100;  // "$" and base + axis index (X 0 .. C 5)
    std::uint32_t max_travel_base = 130;
};
inline constexpr GrblSettingKeys kGrblSettingKeys{};

// A command that apps must confirm, with the warning shown to the user.
struct DestructiveCommand {
    std::string_view command;
    std::string_view warning;
};
std::span<const DestructiveCommand> destructive_commands();

struct HomingTracker {
    std::string last_state;  // the state of the previous status report
    bool homing = false;     // a homing cycle is in progress
    bool homed = false;      // the last homing cycle ended in "Idle"

    friend bool operator==(const HomingTracker&, const HomingTracker&) = default;
};

// Follows the controller's family from one parsed line; most lines leave it.
void detect_firmware_family(FirmwareFamily& family, const GrblLine& line);

// Follows the hub's identity from one parsed line; true when the family or
// the version changed.
bool update_firmware_identity(FirmwareIdentity& identity, const GrblLine& line);

// The version after the word "FluidNC" ("[FluidNC v3.7.8 (wifi)]" -> "3.7.8").
std::optional<std::string> parse_fluidnc_version(std::string_view text);

std::optional<std::string_view> alarm_text(FirmwareFamily family, std::uint32_t code);
AlarmCategory alarm_category(FirmwareFamily family, std::optional<std::uint32_t> code);
std::optional<std::string_view> error_text(std::uint32_t code);
ErrorCategory error_category(std::optional<std::uint32_t> code);

// How an alarm or error line is shown: the table's text when the line has a
// code with a text, else the received line as it came.
std::string alarm_message(FirmwareFamily family, const AlarmLine& alarm, std::string_view received);
std::string error_message(const ErrorLine& error, std::string_view received);
// The one-line account of a line that ended a request, a probing sequence
// or a run: "ALARM:1 (Hard limit)", "error:9 (G-code lock)", else the
// received line.
std::string alarm_description(FirmwareFamily family, const AlarmLine& alarm, std::string_view received);
std::string error_description(const ErrorLine& error, std::string_view received);

// Follows homing from the state of every status report; true when the
// tracker's flags changed in a way the apps are told about.
bool track_homing(HomingTracker& tracker, std::string_view state);

// "Run", "Jog", "Hold" or "Home".
bool is_active_state(const StatusReport& report);

// A real-time command written as text: one byte 0x18, "!", "?" or "~", or
// any text holding a character from U+0080 to U+00FF.
bool is_realtime_text(std::string_view text);

// Records a written "$13=" (report inches) in the settings at once, before
// the settings are read back.
void track_written_setting(SettingsMap& settings, std::string_view text);

// The lines that ask the firmware for all its settings.
std::vector<std::string> settings_query_lines();

}  // namespace cnc::controller
