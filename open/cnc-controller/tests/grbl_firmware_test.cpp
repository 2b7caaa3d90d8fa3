/*
 * Checks how the Grbl dialect names the connected firmware and how that name shapes what is
 * reported. Sample lines go through parse_grbl_line first, and the parsed result then updates a
 * family or an identity that the caller owns. The family in turn selects alarm texts and
 * categories, with the received line as the fallback when no text is known. The rest covers small
 * pieces of state followed across calls, such as homing and the inches setting, and the constants
 * other code relies on. Most tests are tables whose rows start from fresh state, so a row can be
 * added without touching its neighbours.
 */
#include "cnc/controller/dialect/grbl/firmware.hpp"

#include <gtest/gtest.h>

namespace cnc::controller {
namespace {

using F = FirmwareFamily;

// The family is updated in place, so most rows start from a family other than the expected one to
// make a change visible. A FIRMWARE name ignores case but must match whole: "grblHALx", an empty
// name and a padded name all fall back to Grbl. In a banner the first word or a "FluidNC" in the
// bracket decides, and the bracket is case-sensitive, so "[fluidnc v3.7.8]" gives Grbl. A VER line
// without FluidNC, other messages and "ok" leave the family alone.
TEST(DetectFirmwareFamily, FollowsBannersFirmwareMessagesAndVersions) {
    struct Case {
        std::string line;
        F before;
        F after;
    } cases[] = {
        {"[FIRMWARE:grblHAL]", F::Grbl, F::grblHAL},
        {"[MSG:FIRMWARE:grblHAL]", F::Grbl, F::grblHAL},
        {"[FIRMWARE:fluidnc]", F::Grbl, F::FluidNC},
        {"[FIRMWARE:FLUIDNC]", F::Grbl, F::FluidNC},
        {"[FIRMWARE:grblHALx]", F::FluidNC, F::Grbl},
        {"[FIRMWARE:]", F::FluidNC, F::Grbl},
        {"[FIRMWARE: grblHAL]", F::FluidNC, F::Grbl},
        {"[FIRMWARE:grblHAL ]", F::FluidNC, F::Grbl},
        {"Grbl 1.1h ['$' for help]", F::grblHAL, F::Grbl},
        {"GrblHAL 1.1f [x]", F::Grbl, F::grblHAL},
        {"grblhal 2.0", F::Grbl, F::grblHAL},
        {"Grbl 3.7 [FluidNC v3.7.8]", F::Grbl, F::FluidNC},
        {"FluidNC 3.7 [x]", F::Grbl, F::FluidNC},
        {"Grbl 3.7 [fluidnc v3.7.8]", F::FluidNC, F::Grbl},
        {"[VER:3.7 FluidNC v3.7.8:]", F::Grbl, F::FluidNC},
        {"[VER:1.1h.20190825:]", F::grblHAL, F::grblHAL},
        {"[MSG:Caution: Unlocked]", F::FluidNC, F::FluidNC},
        {"ok", F::grblHAL, F::grblHAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        F family = c.before;
        detect_firmware_family(family, parse_grbl_line(c.line));
        EXPECT_EQ(family, c.after);
    }
}

// An empty argument leaves that field as FirmwareIdentity sets it by default. The family needs the
// cast because the identity stores it as a plain byte, not as the enum.
FirmwareIdentity identity(std::optional<F> family, std::optional<std::string> version) {
    FirmwareIdentity id;
    if (family) id.family = static_cast<std::uint8_t>(*family);
    id.version = std::move(version);
    return id;
}

// The kinds of line differ in what they may overwrite. A FIRMWARE message sets the family and
// keeps the version, and here padding is tolerated: "[FIRMWARE: grblHAL]" gives grblHAL. A banner
// replaces both, so "FluidNC 3.7 [x]" drops the earlier "1.1h" because it carries no FluidNC
// version of its own. A plain VER line fills gaps but leaves a known "2.0" in place. Its
// eight-digit build date is cut off, while the seven digits in "1.1h.2019082" stay.
TEST(UpdateFirmwareIdentity, KeepsFamilyAndVersionForTheHub) {
    struct Case {
        std::string line;
        FirmwareIdentity before;
        FirmwareIdentity after;
        bool changed;
    } cases[] = {
        {"[FIRMWARE: grblHAL]", {}, identity(F::grblHAL, std::nullopt), true},
        {"[FIRMWARE:fluidnc]", identity(F::Grbl, "1.1h"), identity(F::FluidNC, "1.1h"), true},
        {"[FIRMWARE:marlin]", {}, identity(F::Grbl, std::nullopt), true},
        {"Grbl 1.1h ['$' for help]", {}, identity(F::Grbl, "1.1h"), true},
        {"Grbl 1.1h ['$' for help]", identity(F::Grbl, "1.1h"), identity(F::Grbl, "1.1h"), false},
        {"grblhal 2.0", {}, identity(F::grblHAL, "2.0"), true},
        {"FluidNC 3.7 [x]", identity(F::Grbl, "1.1h"), identity(F::FluidNC, std::nullopt), true},
        {"Grbl 3.7 [FluidNC v3.7.8]", {}, identity(F::FluidNC, "3.7.8"), true},
        {"[VER:1.1h.20190825:]", {}, identity(F::Grbl, "1.1h"), true},
        {"[VER:1.1h.20190825:]", identity(F::grblHAL, "2.0"), identity(F::grblHAL, "2.0"), false},
        {"[VER:1.1h.2019082:]", identity(F::grblHAL, std::nullopt), identity(F::grblHAL, "1.1h.2019082"), true},
        {"[VER: :]", {}, identity(F::Grbl, std::nullopt), true},
        {"[VER:3.7 FluidNC v3.7.8:]", {}, identity(F::FluidNC, "3.7.8"), true},
        {"[VER:FluidNC]", identity(F::Grbl, "1.1h"), identity(F::FluidNC, "1.1h"), true},
        {"ok", identity(F::Grbl, "1.1h"), identity(F::Grbl, "1.1h"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The update edits its argument, so each row works on a copy of its const starting value.
        FirmwareIdentity id = c.before;
        // The return value tells whether the identity differs afterwards; a repeated banner with
        // the same family and version must give false.
        EXPECT_EQ(update_firmware_identity(id, parse_grbl_line(c.line)), c.changed);
        EXPECT_EQ(id.family, c.after.family);
        EXPECT_EQ(id.version, c.after.version);
    }
}

// The search for "FluidNC" is case-sensitive. Spaces after it and one leading "v" are skipped, and
// the version ends before a space, a colon or a closing bracket. A lone "v" leaves nothing to
// return, so the result is empty, not an empty string.
TEST(ParseFluidncVersion, TakesTheWordAfterFluidnc) {
    EXPECT_EQ(parse_fluidnc_version("[FluidNC v3.7.8 (wifi)]"), "3.7.8");
    EXPECT_EQ(parse_fluidnc_version("3.7 FluidNC v3.7.8:"), "3.7.8");
    EXPECT_EQ(parse_fluidnc_version("FluidNC  3.9"), "3.9");
    EXPECT_EQ(parse_fluidnc_version("[FluidNC v3.7.8]"), "3.7.8");
    EXPECT_EQ(parse_fluidnc_version("FluidNC v"), std::nullopt);
    EXPECT_EQ(parse_fluidnc_version("fluidnc v3"), std::nullopt);
}

// A family's own row wins over the shared Grbl row: code 10 is "EStop asserted" for grblHAL but
// "Spindle control" for FluidNC. Text and category are looked up separately and need not both
// exist. Plain Grbl has no text for code 10 yet still reports EmergencyStop, and grblHAL code 18
// has a text but stays Unknown.
TEST(AlarmTables, FamilyRowsFirstThenGrbl) {
    struct Case {
        F family;
        std::uint32_t code;
        std::optional<std::string_view> text;
        AlarmCategory category;
    } cases[] = {
        {F::grblHAL, 12, "Limit switch engaged", AlarmCategory::HardLimit},
        {F::Grbl, 12, std::nullopt, AlarmCategory::Unknown},
        {F::Grbl, 10, std::nullopt, AlarmCategory::EmergencyStop},
        {F::grblHAL, 10, "EStop asserted", AlarmCategory::EmergencyStop},
        {F::FluidNC, 10, "Spindle control", AlarmCategory::Unknown},
        {F::Grbl, 5, "Probe fail", AlarmCategory::ProbeNoContact},
        {F::grblHAL, 5, "Probe fail", AlarmCategory::ProbeNoContact},
        {F::FluidNC, 5, "Probe fail", AlarmCategory::ProbeNoContact},
        {F::Grbl, 1, "Hard limit", AlarmCategory::HardLimit},
        {F::Grbl, 9, "Homing fail", AlarmCategory::HomingSwitchNotFound},
        {F::grblHAL, 15, "Homing fail: second limit switch of an auto-squared axis not found",
         AlarmCategory::HomingSwitchNotFound},
        {F::grblHAL, 18, "Homing fail: bad configuration", AlarmCategory::Unknown},
        {F::FluidNC, 15, "Init", AlarmCategory::Unknown},
        {F::FluidNC, 16, std::nullopt, AlarmCategory::Unknown},
        {F::Grbl, 0, std::nullopt, AlarmCategory::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(alarm_text(c.family, c.code), c.text);
        EXPECT_EQ(alarm_category(c.family, c.code), c.category);
    }
    // An alarm line whose tail is not a number has no code, so the lookup has to accept an empty
    // one.
    EXPECT_EQ(alarm_category(F::Grbl, std::nullopt), AlarmCategory::Unknown);
}

// Errors take no family. Codes 5 and 17 share one text but differ in category, so the category
// cannot be derived from the text. Codes 23 and 38 get a text built from the number itself, and 39
// checks that this stops after 38.
TEST(ErrorTable, TextsAndCategories) {
    struct Case {
        std::uint32_t code;
        std::optional<std::string_view> text;
        ErrorCategory category;
    } cases[] = {
        {1, "Expected command letter", ErrorCategory::InvalidGcode},
        {5, "Setting disabled", ErrorCategory::HomingDisabled},
        {9, "G-code lock", ErrorCategory::Locked},
        {17, "Setting disabled", ErrorCategory::LaserModeDisabled},
        {18, std::nullopt, ErrorCategory::Unknown},
        {19, std::nullopt, ErrorCategory::Unknown},
        {20, "Unsupported command", ErrorCategory::InvalidGcode},
        {22, "Undefined feed rate", ErrorCategory::InvalidGcode},
        {23, "Invalid gcode ID:23", ErrorCategory::InvalidGcode},
        {38, "Invalid gcode ID:38", ErrorCategory::InvalidGcode},
        {39, std::nullopt, ErrorCategory::Unknown},
        {0, std::nullopt, ErrorCategory::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_text(c.code), c.text);
        EXPECT_EQ(error_category(c.code), c.category);
    }
    EXPECT_EQ(error_category(std::nullopt), ErrorCategory::Unknown);
}

// The names are compared as literal strings because they are visible outside this code; renaming
// an enumerator must not change them.
TEST(CategoryNames, AreTheNamesTheAppsSee) {
    EXPECT_EQ(alarm_category_name(AlarmCategory::HardLimit), "hardLimit");
    EXPECT_EQ(alarm_category_name(AlarmCategory::HomingSwitchNotFound), "homingSwitchNotFound");
    EXPECT_EQ(alarm_category_name(AlarmCategory::Unknown), "unknown");
    EXPECT_EQ(error_category_name(ErrorCategory::Locked), "locked");
    EXPECT_EQ(error_category_name(ErrorCategory::InvalidGcode), "invalidGcode");
    EXPECT_EQ(error_category_name(ErrorCategory::Unknown), "unknown");
}

// The message is the table text alone, while the description puts it in parentheses after the
// received line. With no table text both return the received line unchanged, so the user still
// sees what the controller sent.
TEST(ReplyPresentation, UsesTheTableTextOrTheReceivedLine) {
    AlarmLine hard{"1", 1};
    AlarmLine unknown{"99", 99};
    AlarmLine no_code{"Homing fail", std::nullopt};
    EXPECT_EQ(alarm_message(F::Grbl, hard, "ALARM:1"), "Hard limit");
    EXPECT_EQ(alarm_message(F::Grbl, unknown, "ALARM:99"), "ALARM:99");
    EXPECT_EQ(alarm_message(F::Grbl, no_code, "ALARM:Homing fail"), "ALARM:Homing fail");
    EXPECT_EQ(alarm_category(F::Grbl, no_code.code), AlarmCategory::Unknown);
    EXPECT_EQ(alarm_description(F::Grbl, hard, "ALARM:1"), "ALARM:1 (Hard limit)");
    EXPECT_EQ(alarm_description(F::Grbl, unknown, "ALARM:99"), "ALARM:99");

    ErrorLine lock{"9", 9};
    // The 33 sits inside the text and is not a parsed code, so no table lookup happens and the
    // line is shown as received.
    ErrorLine text_only{"Invalid gcode ID:33", std::nullopt};
    EXPECT_EQ(error_message(lock, "error:9"), "G-code lock");
    EXPECT_EQ(error_description(lock, "error:9"), "error:9 (G-code lock)");
    EXPECT_EQ(error_message(text_only, "error:Invalid gcode ID:33"), "error:Invalid gcode ID:33");
    EXPECT_EQ(error_description(ErrorLine{"18", 18}, "error:18"), "error:18");
}

// A change is reported when homing starts and again when it ends, not for a repeated state. Homed
// becomes true when Idle follows Home, and survives a later Run. Ending in Run or Alarm does not
// count, and a new Home discards the earlier success: Home, Idle, Home, Alarm ends with homed
// false.
TEST(TrackHoming, ReportsTheStartAndEndOfHoming) {
    struct Case {
        std::vector<std::string> states;
        std::vector<bool> changes;
        bool homing;
        bool homed;
    } cases[] = {
        {{"Idle", "Home", "Home", "Idle"}, {false, true, false, true}, false, true},
        {{"Home", "Run"}, {true, true}, false, false},
        {{"Home", "Alarm", "Alarm"}, {true, true, false}, false, false},
        {{"Home", "Idle", "Home", "Alarm"}, {true, true, true, true}, false, false},
        {{"Home", "Idle", "Idle", "Run"}, {true, true, false, false}, false, true},
        {{"Alarm", "Idle"}, {false, false}, false, false},
    };
    for (const auto& c : cases) {
        // The tracker remembers the previous state between calls, so each row needs its own and
        // the states must be fed in order.
        HomingTracker tracker;
        std::vector<bool> changes;
        for (const auto& state : c.states) changes.push_back(track_homing(tracker, state));
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(tracker.homing, c.homing);
        EXPECT_EQ(tracker.homed, c.homed);
        EXPECT_EQ(tracker.last_state, c.states.back());
    }
}

TEST(StateTests, ActiveStatesAndRealtimeTexts) {
    for (const char* state : {"Run", "Jog", "Hold", "Home"}) {
        StatusReport report;
        report.state = state;
        EXPECT_TRUE(is_active_state(report)) << state;
    }
    // The state is matched as a whole name. "Hold:0" is not active because the parser moves the
    // number after the colon into sub_state, leaving plain "Hold" in the report.
    for (const char* state : {"Idle", "Alarm", "Door", "", "Hold:0"}) {
        StatusReport report;
        report.state = state;
        EXPECT_FALSE(is_active_state(report)) << state;
    }
    // A realtime text is one character that fits in a single byte once decoded from UTF-8. Two
    // bytes may therefore qualify, as with C2 85 for 0x85, and a surrounding no-break space is
    // ignored.
    for (std::string text : {std::string("?"), std::string("!"), std::string("~"), std::string("\x18"),
                             std::string("\xC2\x85"), std::string("x\xC2\xA0")})
        EXPECT_TRUE(is_realtime_text(text)) << text;
    // The three-byte sequence is one character but lies above 0xFF, and a bare 0x85 is not valid
    // UTF-8, so both are refused.
    for (std::string text : {std::string("??"), std::string("G0"), std::string(""), std::string("\xE2\x82\xAC"),
                             std::string("\x85")})
        EXPECT_FALSE(is_realtime_text(text)) << text;
}

// The stored value is normalised to "0" or "1": "2.5" and "65535" both become "1", and "0.0"
// becomes "0". Values such as 70000 or -1, and text that is no number, store nothing. "$130=1"
// guards against matching the key by its prefix.
TEST(TrackWrittenSetting, RecordsReportInchesAtOnce) {
    struct Case {
        std::string text;
        std::optional<std::string> stored;
    } cases[] = {
        {"$13=1", "1"},     {"$13=2.5", "1"},   {" $13=1 ", "1"},  {"$13=0", "0"},      {"$13=0.0", "0"},
        {"$13=70000", {}},  {"$13=-1", {}},     {"$13=", {}},      {"$13=.", {}},       {"$13=1 x", {}},
        {"$130=1", {}},     {"$13=65535", "1"}, {"G0 X1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SettingsMap settings;
        track_written_setting(settings, c.text);
        EXPECT_EQ(setting_value(settings, "$13"), c.stored);
        // Catches an entry stored under some other key, which the lookup of "$13" would miss.
        EXPECT_LE(settings.size(), 1u);
    }
    // A later write must replace a value that is already stored, not just fill an empty map.
    SettingsMap settings{{"$13", "1"}};
    track_written_setting(settings, "$13=0");
    EXPECT_EQ(setting_value(settings, "$13"), "0");
}

TEST(GrblConstants, SettingKeysCommandsAndQueries) {
    EXPECT_EQ(kGrblSettingKeys.report_inches, "$13");
    EXPECT_EQ(kGrblSettingKeys.laser_mode, "$32");
    // The bases are numbers, not "$" strings, because the axis index is added to them: in Grbl, X
    // steps are $100 and Y steps are $101.
    EXPECT_EQ(kGrblSettingKeys.steps_per_mm_base, 100u);
    EXPECT_EQ(kGrblSettingKeys.max_travel_base, 130u);
    auto commands = destructive_commands();
    // The size is asserted first because the next lines index into the result.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].command, "$RST");
    EXPECT_EQ(commands[1].command, "$SLP");
    EXPECT_EQ(settings_query_lines(), std::vector<std::string>{"$$"});
    // Plain Grbl has no rows of its own; its alarm texts come from the shared table that the other
    // families also fall back to.
    EXPECT_EQ(family_alarm_table(F::Grbl).size(), 0u);
    EXPECT_EQ(family_alarm_table(F::grblHAL).size(), 9u);
    EXPECT_EQ(family_alarm_table(F::FluidNC).size(), 6u);
}

}  // namespace
}  // namespace cnc::controller
