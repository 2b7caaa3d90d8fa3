/*
 * Turns what a Grbl-type controller sends into facts the rest of the program can use: which
 * firmware family and version is talking, what an alarm or error code means, and whether the
 * machine is homed. Parsed lines update a family or identity held by the caller, and that family
 * then picks the alarm table used for texts and categories. Codes the tables don't know fall back
 * to the received text or to an unknown category. The lookup tables are constant and the changing
 * state belongs to the caller, so the order in which lines are fed in decides the identity and
 * homing results.
 */
#include "cnc/controller/dialect/grbl/firmware.hpp"

#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>

namespace cnc::controller {

namespace {

using cnc::gcode::trim_unicode_white_space;

// Only A to Z are folded, so the result does not depend on the locale; bytes outside ASCII must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text after this prefix names the firmware; any name other than grblHAL or FluidNC is taken
// as plain Grbl.
constexpr std::string_view kFirmwarePrefix = "FIRMWARE:";

// The family tables start at code 10 because codes 1 to 9 are shared and live in kGrblAlarmTexts.
// Entries are found by their code field, not by position, so their order is free. An entry with a
// code below 10 would override the shared text and category for that family.
constexpr AlarmEntry kGrblHalAlarms[] = {
    {"EStop asserted", 10, AlarmCategory::EmergencyStop},
    {"Homing required", 11, AlarmCategory::Unknown},
    {"Limit switch engaged", 12, AlarmCategory::HardLimit},
    {"Probe protection triggered", 13, AlarmCategory::Unknown},
    {"Spindle at speed timeout", 14, AlarmCategory::Unknown},
    {"Homing fail: second limit switch of an auto-squared axis not found", 15, AlarmCategory::HomingSwitchNotFound},
    {"Power on selftest failed", 16, AlarmCategory::Unknown},
    {"Motor fault", 17, AlarmCategory::Unknown},
    {"Homing fail: bad configuration", 18, AlarmCategory::Unknown},
};

// The same number means different things per family: 10 is a spindle fault here but an emergency
// stop in the grblHAL table, so a code must not be looked up without its family.
constexpr AlarmEntry kFluidNcAlarms[] = {
    {"Spindle control", 10, AlarmCategory::Unknown},
    {"Control pin initially on", 11, AlarmCategory::Unknown},
    {"Ambiguous homing switch", 12, AlarmCategory::Unknown},
    {"Hard stop", 13, AlarmCategory::Unknown},
    {"Unhomed", 14, AlarmCategory::Unknown},
    {"Init", 15, AlarmCategory::Unknown},
};

// GRBL's alarm texts for codes 1 to 9.
constexpr std::string_view kGrblAlarmTexts[] = {
    "Hard limit", "Soft limit",  "Abort during cycle", "Probe fail", "Probe fail",
    "Homing fail", "Homing fail", "Homing fail",        "Homing fail",
};

// Entries are found by position, code n at index n - 1, so inserting or removing one shifts the
// meaning of every later code.
struct ErrorEntry {
    std::string_view text;
    ErrorCategory category;
};

// Codes 1 to 17.
constexpr ErrorEntry kErrors[] = {
    {"Expected command letter", ErrorCategory::InvalidGcode},
    {"Bad number format", ErrorCategory::InvalidGcode},
    {"Invalid statement", ErrorCategory::UnsupportedCommand},
    {"Value < 0", ErrorCategory::InvalidSettingValue},
    {"Setting disabled", ErrorCategory::HomingDisabled},
    {"Value < 3 usec", ErrorCategory::InvalidSettingValue},
    {"EEPROM read fail. Using defaults", ErrorCategory::SettingsRestored},
    {"Not idle", ErrorCategory::NotIdle},
    {"G-code lock", ErrorCategory::Locked},
    {"Homing not enabled", ErrorCategory::SoftLimitsNeedHoming},
    {"Line overflow", ErrorCategory::LineTooLong},
    {"Step rate > 30kHz", ErrorCategory::InvalidSettingValue},
    {"Check Door", ErrorCategory::DoorOpen},
    {"Line length exceeded", ErrorCategory::LineTooLong},
    {"Travel exceeded", ErrorCategory::TravelExceeded},
    {"Invalid jog command", ErrorCategory::InvalidJog},
    {"Setting disabled", ErrorCategory::LaserModeDisabled},
};

// Codes 20 to 38.
constexpr std::string_view kGcodeErrors[] = {
    "Unsupported command",  "Modal group violation", "Undefined feed rate",  "Invalid gcode ID:23",
    "Invalid gcode ID:24",  "Invalid gcode ID:25",   "Invalid gcode ID:26",  "Invalid gcode ID:27",
    "Invalid gcode ID:28",  "Invalid gcode ID:29",   "Invalid gcode ID:30",  "Invalid gcode ID:31",
    "Invalid gcode ID:32",  "Invalid gcode ID:33",   "Invalid gcode ID:34",  "Invalid gcode ID:35",
    "Invalid gcode ID:36",  "Invalid gcode ID:37",   "Invalid gcode ID:38",
};

constexpr DestructiveCommand kDestructiveCommands[] = {
    {"$RST",
     "Erases settings stored in the controller (steps/mm, travel, homing, work offsets) and restores its defaults. "
     "The machine may need to be set up again."},
    {"$SLP", "Puts the controller to sleep: it ignores every command until it is reset or power-cycled."},
};

// Null means the family has no entry of its own for the code; callers then try the range shared by
// all families.
const AlarmEntry* family_alarm(FirmwareFamily family, std::uint32_t code) {
    for (const auto& entry : family_alarm_table(family)) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// The version a "[VER:...]" text gives when no better source has spoken:
// the part before ":", without a trailing ".YYYYMMDD" build date.
std::optional<std::string> version_from_version_text(std::string_view text) {
    // Without a ":" find gives npos and substr keeps the whole text.
    auto version = trim_unicode_white_space(text.substr(0, text.find(':')));
    auto dot = version.rfind('.');
    // "1.1h.20190825:" is cut to "1.1h.20190825"; the last dot is at 4 and 13 - 4 - 1 = 8 digits
    // follow, so "1.1h" remains. In "1.1" only one digit follows the dot, so it stays whole.
    if (dot != std::string_view::npos && version.size() - dot - 1 == 8 &&
        std::all_of(version.begin() + dot + 1, version.end(), [](char c) { return c >= '0' && c <= '9'; }))
        version = version.substr(0, dot);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

}  // namespace

// The names are indexed by the enumerator's value, so their order must follow the enum's; a value
// past the end gives "unknown".
std::string_view alarm_category_name(AlarmCategory category) {
    static constexpr std::string_view kNames[] = {
        "hardLimit",       "softLimit",        "abortedDuringMotion", "probeAlreadyTriggered",
        "probeNoContact",  "homingInterrupted", "homingDoorOpened",    "homingPullOffFailed",
        "homingSwitchNotFound", "emergencyStop", "unknown",
    };
    auto index = static_cast<std::size_t>(category);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

std::string_view error_category_name(ErrorCategory category) {
    // Same rule as for the alarm names: position must match the enumerator's value.
    static constexpr std::string_view kNames[] = {
        "locked",           "notIdle",          "homingDisabled",   "softLimitsNeedHoming", "travelExceeded",
        "doorOpen",         "laserModeDisabled", "unsupportedCommand", "invalidSettingValue", "settingsRestored",
        "lineTooLong",      "invalidJog",       "invalidGcode",     "unknown",
    };
    auto index = static_cast<std::size_t>(category);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

// Plain Grbl and other values get an empty span, which makes the lookup fall through to the shared
// codes. The spans point at static tables and stay valid for the life of the program.
std::span<const AlarmEntry> family_alarm_table(FirmwareFamily family) {
    switch (family) {
        case FirmwareFamily::grblHAL:
            return kGrblHalAlarms;
        case FirmwareFamily::FluidNC:
            return kFluidNcAlarms;
        default:
            return {};
    }
}

std::span<const DestructiveCommand> destructive_commands() { return kDestructiveCommands; }

// Writes family only when the line says something about it. A firmware message or a welcome always
// decides, with Grbl as the default, while a version line can only switch to FluidNC and otherwise
// leaves the earlier result alone.
void detect_firmware_family(FirmwareFamily& family, const GrblLine& line) {
    if (const auto* message = std::get_if<MessageLine>(&line)) {
        const std::string& text = message->text;
        if (text.size() < kFirmwarePrefix.size() || !text.starts_with(kFirmwarePrefix)) return;
        // No trimming here: the name must be exactly seven characters.
        std::string_view name = std::string_view(text).substr(kFirmwarePrefix.size());
        if (name.size() == 7 && equals_ignoring_ascii_case(name, "grblhal")) family = FirmwareFamily::grblHAL;
        else if (name.size() == 7 && equals_ignoring_ascii_case(name, "fluidnc")) family = FirmwareFamily::FluidNC;
        else family = FirmwareFamily::Grbl;
        return;
    }
    if (const auto* welcome = std::get_if<WelcomeLine>(&line)) {
        // The name is tested before the rest of the line, so a grblHAL welcome wins even if its
        // rest mentions FluidNC.
        if (welcome->name.size() == 7 && equals_ignoring_ascii_case(welcome->name, "grblhal"))
            family = FirmwareFamily::grblHAL;
        else if (contains(welcome->rest, "FluidNC") || equals_ignoring_ascii_case(welcome->name, "fluidnc"))
            family = FirmwareFamily::FluidNC;
        else
            family = FirmwareFamily::Grbl;
        return;
    }
    if (const auto* version = std::get_if<VersionLine>(&line)) {
        if (contains(version->text, "FluidNC")) family = FirmwareFamily::FluidNC;
    }
}

// Ranks its sources: a welcome replaces both family and version, a firmware message replaces only
// the family, and a version line mostly fills gaps. Returns true only if the identity differs from
// the copy taken at the start, so repeating the same line reports no change.
bool update_firmware_identity(FirmwareIdentity& identity, const GrblLine& line) {
    const FirmwareIdentity before = identity;
    auto set_family = [&](FirmwareFamily family) { identity.family = static_cast<std::uint8_t>(family); };

    if (const auto* message = std::get_if<MessageLine>(&line)) {
        if (message->text.size() >= kFirmwarePrefix.size() && message->text.starts_with(kFirmwarePrefix)) {
            // Trimmed here, so "FIRMWARE: FluidNC" with a space still matches.
            auto name = trim_unicode_white_space(std::string_view(message->text).substr(kFirmwarePrefix.size()));
            if (equals_ignoring_ascii_case(name, "grblhal")) set_family(FirmwareFamily::grblHAL);
            else if (equals_ignoring_ascii_case(name, "fluidnc")) set_family(FirmwareFamily::FluidNC);
            else set_family(FirmwareFamily::Grbl);
        }
    } else if (const auto* welcome = std::get_if<WelcomeLine>(&line)) {
        if (equals_ignoring_ascii_case(welcome->name, "grblhal")) {
            set_family(FirmwareFamily::grblHAL);
            identity.version = welcome->version;
        } else if (contains(welcome->rest, "FluidNC") || equals_ignoring_ascii_case(welcome->name, "fluidnc")) {
            set_family(FirmwareFamily::FluidNC);
            // The welcome's own version field is not used for FluidNC; if the rest holds no
            // FluidNC version, this clears the one held before.
            identity.version = parse_fluidnc_version(welcome->rest);
        } else {
            set_family(FirmwareFamily::Grbl);
            identity.version = welcome->version;
        }
    } else if (const auto* version = std::get_if<VersionLine>(&line)) {
        if (contains(version->text, "FluidNC")) {
            set_family(FirmwareFamily::FluidNC);
            // Replaced only when a version was parsed, so a line that merely mentions FluidNC does
            // not erase a known one.
            if (auto fluidnc = parse_fluidnc_version(version->text)) identity.version = std::move(fluidnc);
        } else {
            // A version line without "FluidNC" is weak evidence: it must not turn a known grblHAL
            // into Grbl, nor replace a version already taken from a welcome.
            if (identity.family == FirmwareIdentity::kUnknownFamily) set_family(FirmwareFamily::Grbl);
            if (!identity.version) identity.version = version_from_version_text(version->text);
        }
    }
    return identity != before;
}

// Takes the word after "FluidNC", less a leading "v": "FluidNC v3.7.8 (wifi)" gives "3.7.8". The
// search is case-sensitive.
std::optional<std::string> parse_fluidnc_version(std::string_view text) {
    auto at = text.find("FluidNC");
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = cnc::gcode::trim_unicode_white_space_start(text.substr(at + 7));
    if (rest.starts_with('v')) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size()) {
        if (rest[end] == ':' || rest[end] == ']') break;
        // Advances by whole UTF-8 characters so that a multi-byte space also ends the version and
        // no character is split.
        auto decoded = cnc::gcode::decode_utf8_at(rest, end);
        if (cnc::gcode::is_unicode_white_space(decoded.code_point)) break;
        end += decoded.length;
    }
    // Nothing stood between the name and the end, a ":" or a "]", so there is no version to
    // report.
    if (end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

std::optional<std::string_view> alarm_text(FirmwareFamily family, std::uint32_t code) {
    if (const AlarmEntry* entry = family_alarm(family, code)) return entry->text;
    // The lower bound matters: code is unsigned, and 0 - 1 would wrap to a huge index.
    if (code >= 1 && code <= 9) return kGrblAlarmTexts[code - 1];
    return std::nullopt;
}

// The family's own entry comes first, so code 10 is Unknown for FluidNC.
AlarmCategory alarm_category(FirmwareFamily family, std::optional<std::uint32_t> code) {
    if (!code) return AlarmCategory::Unknown;
    if (const AlarmEntry* entry = family_alarm(family, *code)) return entry->category;
    // Relies on the first ten enumerators following the alarm codes: code 1 becomes value 0, named
    // "hardLimit", and code 10 becomes value 9, named "emergencyStop". Reordering the enum would
    // silently change these.
    if (*code >= 1 && *code <= 10) return static_cast<AlarmCategory>(*code - 1);
    return AlarmCategory::Unknown;
}

// Codes 18, 19 and those above 38 have no text. Code 20 maps to index 0 and 38 to index 18, the
// last of the table.
std::optional<std::string_view> error_text(std::uint32_t code) {
    if (code >= 1 && code <= 17) return kErrors[code - 1].text;
    if (code >= 20 && code <= 38) return kGcodeErrors[code - 20];
    return std::nullopt;
}

ErrorCategory error_category(std::optional<std::uint32_t> code) {
    if (!code) return ErrorCategory::Unknown;
    if (*code >= 1 && *code <= 17) return kErrors[*code - 1].category;
    // Codes 20 to 38 share one category, even 20, whose text is "Unsupported command".
    if (*code >= 20 && *code <= 38) return ErrorCategory::InvalidGcode;
    return ErrorCategory::Unknown;
}

// Gives the bare text; a missing or unlisted code yields the received line unchanged, so the user
// still sees something.
std::string alarm_message(FirmwareFamily family, const AlarmLine& alarm, std::string_view received) {
    if (alarm.code) {
        if (auto text = alarm_text(family, *alarm.code)) return std::string(*text);
    }
    return std::string(received);
}

std::string error_message(const ErrorLine& error, std::string_view received) {
    if (error.code) {
        if (auto text = error_text(*error.code)) return std::string(*text);
    }
    return std::string(received);
}

// Like alarm_message but keeps the code in view, as in "ALARM:2 (Soft limit)".
std::string alarm_description(FirmwareFamily family, const AlarmLine& alarm, std::string_view received) {
    if (alarm.code) {
        if (auto text = alarm_text(family, *alarm.code))
            return "ALARM:" + std::to_string(*alarm.code) + " (" + std::string(*text) + ")";
    }
    return std::string(received);
}

// The error counterpart, as in "error:9 (G-code lock)".
std::string error_description(const ErrorLine& error, std::string_view received) {
    if (error.code) {
        if (auto text = error_text(*error.code))
            return "error:" + std::to_string(*error.code) + " (" + std::string(*text) + ")";
    }
    return std::string(received);
}

// Follows the reported states one by one and returns whether homing or homed changed. It needs
// each report in order, since the end of a cycle is seen only as the step out of "Home".
bool track_homing(HomingTracker& tracker, std::string_view state) {
    const std::string previous = std::move(tracker.last_state);
    tracker.last_state = std::string(state);
    // Tested before the step out of "Home", so a cycle that ends in an alarm never counts as
    // homed.
    if (state == "Alarm") {
        bool changed = tracker.homing || tracker.homed;
        tracker.homing = tracker.homed = false;
        return changed;
    }
    if (state == "Home") {
        bool changed = !tracker.homing;
        // homed keeps its old value while a new cycle runs; the cycle's end decides it.
        tracker.homing = true;
        return changed;
    }
    if (previous == "Home") {
        bool was_homed = tracker.homed;
        bool was_homing = tracker.homing;
        // Only Home followed directly by Idle counts as success; Home followed by, say, Hold
        // clears homed, and a later Idle does not restore it.
        tracker.homed = state == "Idle";
        tracker.homing = false;
        return tracker.homed != was_homed || was_homing;
    }
    return false;
}

// States such as Idle, Alarm, Door or Check count as not active.
bool is_active_state(const StatusReport& report) {
    const std::string& s = report.state;
    return s == "Run" || s == "Jog" || s == "Hold" || s == "Home";
}

bool is_realtime_text(std::string_view text) {
    // These ASCII commands count only when they are the whole text: "!" qualifies, "!G0" does not.
    if (text.size() == 1 && (text[0] == '\x18' || text[0] == '!' || text[0] == '?' || text[0] == '~')) return true;
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = cnc::gcode::decode_utf8_at(text, i);
        // Grbl's extended realtime commands are bytes from 0x80 up, which arrive in UTF-8 text as
        // two-byte characters U+0080 to U+00FF. One of them anywhere in the text is enough.
        if (decoded.length > 1 && decoded.code_point >= 0x80 && decoded.code_point <= 0xFF) return true;
        i += decoded.length;
    }
    return false;
}

// Keeps the stored report-inches setting in step with a "$13=" line without reading the settings
// back; other text leaves the map untouched.
void track_written_setting(SettingsMap& settings, std::string_view text) {
    auto trimmed = trim_unicode_white_space(text);
    constexpr std::string_view kPrefix = "$13=";
    if (!trimmed.starts_with(kPrefix)) return;
    auto rest = trimmed.substr(kPrefix.size());
    // Lets through digits and dots only, which rules out signs and exponents such as "1e3" before
    // the number is parsed.
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return;
    auto value = cnc::gcode::parse_number_strict(rest);
    if (!value || *value < 0 || *value > 65535) return;
    // Stored as a plain flag: "$13=0" gives "0", and "$13=2" gives "1".
    settings.insert_or_assign(std::string(kGrblSettingKeys.report_inches), *value != 0 ? "1" : "0");
}

// Grbl answers "$$" by listing its settings, so one line is enough.
std::vector<std::string> settings_query_lines() { return {"$$"}; }

}  // namespace cnc::controller
