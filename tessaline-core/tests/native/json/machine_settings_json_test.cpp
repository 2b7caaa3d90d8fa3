// "controller:capabilities" from the derived capabilities, and the checks of
// a "settings:write" body in their order.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>

#include "native/json/machine_settings_json.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::native {
namespace {

using cnc::controller::ControllerCapabilities;
using cnc::controller::MachineSettingsChange;

// Each unset optional is written as null rather than left out, so a reader finds the same members
// whatever the controller has told. The exceptions are the command list, which is empty instead of
// null, and the firmware, which a default-built object already gives as Grbl. The expected text is
// in name order because it is compared as a whole string.
TEST(CapabilitiesJson, NothingToldIsNull) {
    EXPECT_EQ(json::write_value(capabilities_json(ControllerCapabilities{})),
              R"({"destructiveCommands":[],"firmware":"Grbl","hardLimits":null,"homingDirectionInverted":null,)"
              R"("homingEnabled":null,"laserMode":null,"maxTravel":null,"reportedUnits":null,"softLimits":null,)"
              R"("spindle":null,"stepsPerMM":null})");
}

TEST(CapabilitiesJson, EverythingTold) {
    ControllerCapabilities capabilities;
    capabilities.reported_units = cnc::controller::ReportedUnits::Inches;
    capabilities.spindle = cnc::controller::SpindleRange{0.0, 24000.0};
    capabilities.laser_mode = false;
    capabilities.homing_enabled = true;
    capabilities.soft_limits = true;
    capabilities.hard_limits = false;
    capabilities.homing_direction_inverted = {{{'X', true}, {'Y', false}, {'Z', true}}};
    capabilities.steps_per_mm = {{{'X', 800.0}, {'Y', 80.25}, {'Z', 400.0}}};
    // Z is left out on purpose: an axis without a value has no member in the object, while a whole
    // list that is unset is null.
    capabilities.max_travel = {{{'X', 300.0}, {'Y', 1e300}}};
    capabilities.destructive_commands = {{"$RST=", "Restores the settings."}, {"$SLP", "Puts the machine to sleep."}};
    EXPECT_EQ(
        json::write_value(capabilities_json(capabilities)),
        R"({"destructiveCommands":[{"explanation":"Restores the settings.","prefix":"$RST="},)"
        R"({"explanation":"Puts the machine to sleep.","prefix":"$SLP"}],"firmware":"Grbl","hardLimits":false,)"
        R"("homingDirectionInverted":{"X":true,"Y":false,"Z":true},"homingEnabled":true,"laserMode":false,)"
        R"("maxTravel":{"X":300,"Y":1e300},"reportedUnits":"in","softLimits":true,"spindle":{"max":24000,"min":0},)"
        R"("stepsPerMM":{"X":800,"Y":80.25,"Z":400}})");

    // Starts again from nothing, so the values set above cannot satisfy the searches below. Only
    // the three members of interest are looked for, not the whole text.
    capabilities = {};
    capabilities.reported_units = cnc::controller::ReportedUnits::Millimetres;
    capabilities.spindle = cnc::controller::SpindleRange{0.5, 1000.0};
    // A list that is given but empty must come out as {} and not as the null of an unset one.
    capabilities.steps_per_mm = std::vector<std::pair<char, double>>{};
    const std::string text = json::write_value(capabilities_json(capabilities));
    EXPECT_NE(text.find(R"("reportedUnits":"mm")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("spindle":{"max":1000,"min":0.5})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("stepsPerMM":{})"), std::string::npos) << text;
}

// What a change holds, member by member in a fixed order; "-" for an absent
// spindle limit, "[]" for a given empty list.
std::string shown(const MachineSettingsChange& change) {
    // For a change with a spindle of 0 to 24000 and laser mode off, the result is "spindle=0,24000
    // laserMode=false".
    std::string out;
    // The space goes in only before a second or later item, so a change that holds nothing gives
    // the empty string that the {} row expects.
    auto add = [&](std::string_view name, const std::string& value) {
        if (!out.empty()) out += " ";
        out += fmt::format("{}={}", name, value);
    };
    // The first test asks whether the flag was given and the second reads it, so a given false is
    // shown and only an absent flag is skipped.
    auto flag = [&](std::string_view name, const std::optional<bool>& value) {
        if (value) add(name, *value ? "true" : "false");
    };
    // The entry types differ between the lists: they share an axis, but one holds a bool in `on`
    // and the others a number in `value`. The caller's `show` picks the right member, and `auto`
    // lets one lambda serve them all.
    auto list = [&](std::string_view name, const auto& entries, auto show) {
        if (!entries) return;
        std::string text = "[";
        for (const auto& entry : *entries) {
            // The text starts as "[", so a length above 1 means that an entry is already there and
            // a comma is due.
            if (text.size() > 1) text += ",";
            text += fmt::format("{}:{}", entry.axis, show(entry));
        }
        add(name, text + "]");
    };
    // The outer test is for presence; the value itself is true for inches and false for
    // millimetres.
    if (change.reported_units) add("units", *change.reported_units ? "in" : "mm");
    if (change.spindle) {
        // The two limits are optional on their own, so {"max":1000} is shown as "-,1000" and an
        // empty spindle object as "-,-".
        auto limit = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
        add("spindle", limit(change.spindle->min) + "," + limit(change.spindle->max));
    }
    flag("laserMode", change.laser_mode);
    flag("homingEnabled", change.homing_enabled);
    flag("softLimits", change.soft_limits);
    flag("hardLimits", change.hard_limits);
    list("inverted", change.homing_direction_inverted, [](const auto& e) { return e.on ? "true" : "false"; });
    list("steps", change.steps_per_mm, [](const auto& e) { return fmt::format("{}", e.value); });
    list("travel", change.max_travel, [](const auto& e) { return fmt::format("{}", e.value); });
    return out;
}

// A body can have several faults, but the parser gives one text, so rows with two faults pin down
// which check runs first. Reordering the checks in the parser changes the message an app receives
// and fails here.
TEST(ParseMachineSettings, ReadsOrRefusesWithTheFirstFault) {
    struct Row {
        const char* body;
        const char* result;  // the change as `shown` writes it, or the refusal
    };
    // Null counts as not given for a flag, the units and a spindle limit. Axis letters are
    // accepted in either case and come back in machine order, so z, a, x gives X, Z, A; a refusal
    // repeats the letter as it was sent. Minus zero passes because it is not below 0, and fmt
    // shows it as -0. An unknown name is refused at the top level but ignored inside spindle, as
    // the row with "other" shows.
    const Row rows[] = {
        {"[]", "These are not machine settings."},
        {R"("mm")", "These are not machine settings."},
        {"null", "These are not machine settings."},
        {"5", "These are not machine settings."},
        {"{}", ""},
        // Names before values, and in byte order.
        {R"({"units":1,"laserMode":3})", R"("units" is not a machine setting.)"},
        {R"({"laserMode":3,"Zed":1})", R"("Zed" is not a machine setting.)"},
        {R"({"zzz":1,"aaa":2})", R"("aaa" is not a machine setting.)"},
        {R"({"LaserMode":true})", R"("LaserMode" is not a machine setting.)"},
        {R"({"stepsPerMm":{}})", R"("stepsPerMm" is not a machine setting.)"},
        // The flags.
        {R"({"laserMode":3,"hardLimits":3})", "laserMode must be true or false."},
        {R"({"hardLimits":"yes"})", "hardLimits must be true or false."},
        {R"({"softLimits":1,"homingEnabled":1})", "homingEnabled must be true or false."},
        {R"({"softLimits":0,"hardLimits":0})", "softLimits must be true or false."},
        {R"({"laserMode":true,"homingEnabled":false,"softLimits":null,"hardLimits":true})",
         "laserMode=true homingEnabled=false hardLimits=true"},
        // Units.
        {R"({"reportedUnits":"MM"})", R"(reportedUnits must be "mm" or "in".)"},
        {R"({"reportedUnits":1})", R"(reportedUnits must be "mm" or "in".)"},
        {R"({"reportedUnits":null})", ""},
        {R"({"reportedUnits":"mm"})", "units=mm"},
        {R"({"reportedUnits":"in"})", "units=in"},
        // Per-axis lists.
        {R"({"stepsPerMM":{"x":800,"Y":800}})", "steps=[X:800,Y:800]"},
        {R"({"stepsPerMM":{"z":400,"a":1,"x":800}})", "steps=[X:800,Z:400,A:1]"},
        {R"({"stepsPerMM":{"w":1}})", "stepsPerMM has no axis w."},
        {R"({"stepsPerMM":{"xy":1}})", "stepsPerMM has no axis xy."},
        {R"({"stepsPerMM":{"x":-1}})", "stepsPerMM must be a number of 0 or more."},
        {R"({"stepsPerMM":{"x":"800"}})", "stepsPerMM must be a number of 0 or more."},
        {R"({"maxTravel":300})", "maxTravel must give a value per axis."},
        {R"({"maxTravel":{}})", "travel=[]"},
        {R"({"maxTravel":{"x":0,"y":-0.0}})", "travel=[X:0,Y:-0]"},
        {R"({"homingDirectionInverted":{"z":1}})", "homingDirectionInverted must be true or false per axis."},
        {R"({"homingDirectionInverted":{"z":true,"x":false}})", "inverted=[X:false,Z:true]"},
        {R"({"homingDirectionInverted":{"w":true}})", "homingDirectionInverted has no axis w."},
        {R"({"homingDirectionInverted":true})", "homingDirectionInverted must give a value per axis."},
        {R"({"homingDirectionInverted":{}})", "inverted=[]"},
        // Spindle.
        {R"({"spindle":1000})", "spindle must give a min and a max."},
        {R"({"spindle":[0,1000]})", "spindle must give a min and a max."},
        {R"({"spindle":{"max":1000}})", "spindle=-,1000"},
        {R"({"spindle":{}})", "spindle=-,-"},
        {R"({"spindle":{"min":null,"max":24000,"other":"x"}})", "spindle=-,24000"},
        {R"({"spindle":{"min":-0.0,"max":0}})", "spindle=-0,0"},
        {R"({"spindle":{"min":-1,"max":1000}})", "spindle.min must be a number of 0 or more."},
        {R"({"spindle":{"min":"5"}})", "spindle.min must be a number of 0 or more."},
        {R"({"spindle":{"min":true}})", "spindle.min must be a number of 0 or more."},
        {R"({"spindle":{"min":-1,"max":-1}})", "spindle.min must be a number of 0 or more."},
        {R"({"spindle":{"min":0,"max":-1}})", "spindle.max must be a number of 0 or more."},
        {R"({"spindle":{"max":"x"},"reportedUnits":"mm"})", "spindle.max must be a number of 0 or more."},
        // The members are checked in one order: homing direction, units,
        // spindle, the four flags, steps, travel.
        {R"({"homingDirectionInverted":{"z":1},"reportedUnits":"MM"})",
         "homingDirectionInverted must be true or false per axis."},
        {R"({"reportedUnits":"MM","spindle":1000})", R"(reportedUnits must be "mm" or "in".)"},
        {R"({"spindle":1000,"laserMode":1})", "spindle must give a min and a max."},
        {R"({"hardLimits":1,"stepsPerMM":5})", "hardLimits must be true or false."},
        {R"({"stepsPerMM":{"x":-1},"maxTravel":5})", "stepsPerMM must be a number of 0 or more."},
        {R"({"stepsPerMM":{"x":1},"maxTravel":5})", "maxTravel must give a value per axis."},
        // Everything at once.
        {R"({"reportedUnits":"in","spindle":{"min":0,"max":24000},"laserMode":false,"homingEnabled":true,)"
         R"("softLimits":true,"hardLimits":false,"homingDirectionInverted":{"y":true},)"
         R"("stepsPerMM":{"X":800,"Y":800,"Z":400},"maxTravel":{"x":300.5}})",
         "units=in spindle=0,24000 laserMode=false homingEnabled=true softLimits=true hardLimits=false "
         "inverted=[Y:true] steps=[X:800,Y:800,Z:400] travel=[X:300.5]"},
    };
    for (const Row& row : rows) {
        auto body = json::parse(row.body);
        // Ends the test when a row is not valid JSON, because the next line dereferences the
        // parsed value.
        ASSERT_TRUE(body) << row.body;
        auto change = parse_machine_settings(*body);
        // Success and refusal are both reduced to a string, so one expected column serves both. A
        // body that is accepted when it should be refused shows the parsed change in the failure
        // message.
        EXPECT_EQ(change ? shown(*change) : change.error(), row.result) << row.body;
    }
}

// JSON text has no way to write infinity, so this case cannot be a row of the table above. It
// shows that a limit must be finite as well as 0 or more, since infinity would pass a plain
// comparison with 0.
TEST(ParseMachineSettings, AnInfiniteSpindleLimitBuiltInCodeIsRefused) {
    json::Value body;
    // Indexing an empty value by name creates the objects on the way, so this builds
    // {"spindle":{"max":infinity}}.
    body["spindle"]["max"] = std::numeric_limits<double>::infinity();
    auto change = parse_machine_settings(body);
    // Reading error() from a result that holds a value is undefined, so the test has to stop here
    // if the body was accepted.
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error(), "spindle.max must be a number of 0 or more.");
}

}  // namespace
}  // namespace tessaline::native
