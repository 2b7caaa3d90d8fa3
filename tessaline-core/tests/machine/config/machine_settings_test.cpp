/*
 * Checks how loosely typed tool and machine settings become typed values for the controller, and
 * how changes to the tool settings are checked, stored and undone. Tests built on the fixture put
 * a configuration into a store, call the function under test and compare its result, the
 * configuration in memory or the saved file. The reading tests show what each unusable value falls
 * back to; the updating tests show that a refused or unsaved change leaves the tool as it was. The
 * last two tests read plain JSON and need no store.
 */
#include "machine/config/machine_settings.hpp"

#include "config_fixture.hpp"
#include "machine/config/setting_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaline::machine {
namespace {

namespace controller = cnc::controller;
using testing::parse_json;

// Both arguments must be JSON objects, since they are taken apart with as_object. The machine
// settings matter only to tests that look up plates or settings.
MachineConfig with(const char* tool, const char* machine_settings = "{}") {
    MachineConfig config;
    config.tool = parse_json(tool).as_object();
    config.machine_settings = parse_json(machine_settings).as_object();
    return config;
}

// Builds the sequence expected when the tool names nothing but its policy: command G38.2, distance
// 1 and feedrate 10. Fields not set here keep the struct's own defaults, so a changed fallback in
// the code under test has to be changed here as well.
controller::ToolChangeSequence sequence(controller::ToolProbeModeKind kind, std::vector<std::string> lines = {}) {
    controller::ToolChangeSequence s;
    s.probe_mode = {kind, std::move(lines)};
    s.tool_probe_command = "G38.2";
    s.tool_probe_distance = 1;
    s.tool_probe_feedrate = 10;
    return s;
}

class ToolSettings : public testing::ConfigFixture {};

// The policy is read by number conversion, so [1] counts as 1 and "2" as 2. Values that are not
// one of the known whole numbers, such as 2.5, 5, -1 or a text like "x", end in a pause, the same
// as no policy at all. Policy 4 without commands still carries one empty line.
TEST_F(ToolSettings, ThePolicyChoosesTheMode) {
    using Kind = controller::ToolProbeModeKind;
    struct Case {
        const char* tool;
        ToolChangeSettings expected;
    } cases[] = {
        {"{}", controller::ToolChangePause{}},
        {R"({"toolChangePolicy":0})", controller::ToolChangePause{}},
        {R"({"toolChangePolicy":1})", controller::ToolChangePass{}},
        {R"({"toolChangePolicy":[1]})", controller::ToolChangePass{}},
        {R"({"toolChangePolicy":"2"})", sequence(Kind::WorkOffset)},
        {R"({"toolChangePolicy":3})", sequence(Kind::ToolLengthOffset)},
        {R"({"toolChangePolicy":4})", sequence(Kind::Custom, {""})},
        {R"({"toolChangePolicy":2.5})", controller::ToolChangePause{}},
        {R"({"toolChangePolicy":5})", controller::ToolChangePause{}},
        {R"({"toolChangePolicy":-1})", controller::ToolChangePause{}},
        {R"({"toolChangePolicy":"Infinity"})", controller::ToolChangePause{}},
        {R"({"toolChangePolicy":"x"})", controller::ToolChangePause{}},
    };
    for (const auto& c : cases) {
        auto& store = make_store(with(c.tool));
        EXPECT_EQ(tool_change_settings(store), c.expected) << c.tool;
    }
}

// Each case states only what differs from the defaults. A feedrate of "abc" and a distance of
// "NaN" keep theirs, but a distance of 0 is a real value and is taken. Infinity is dropped for a
// position yet kept for the plate height. Custom commands are split at "\n" alone, so "G91\r\nG0
// Z5\n" gives "G91\r", "G0 Z5" and a last empty line.
TEST_F(ToolSettings, TheProbingModesReadTheirParameters) {
    struct Case {
        const char* tool;
        std::function<void(controller::ToolChangeSequence&)> change;
    } cases[] = {
        {R"({"toolChangePolicy":2,"toolChangeX":"1.5","toolChangeY":[2],"toolChangeZ":"-Infinity",
             "toolProbeX":-3,"toolProbeY":true,"toolProbeZ":{}})",
         [](auto& s) {
             s.tool_change_x = 1.5;
             s.tool_change_y = 2;
             s.tool_probe_x = -3;
             s.tool_probe_y = 1;
         }},
        {R"({"toolChangePolicy":2,"toolProbeCommand":""})", [](auto& s) { s.tool_probe_command = ""; }},
        {R"({"toolChangePolicy":2,"toolProbeCommand":"G38.3"})", [](auto& s) { s.tool_probe_command = "G38.3"; }},
        {R"({"toolChangePolicy":2,"toolProbeCommand":5})", [](auto&) {}},
        {R"({"toolChangePolicy":2,"toolProbeFeedrate":"abc","toolProbeDistance":0})",
         [](auto& s) { s.tool_probe_distance = 0; }},
        {R"({"toolChangePolicy":2,"toolProbeFeedrate":"25","toolProbeDistance":"NaN"})",
         [](auto& s) { s.tool_probe_feedrate = 25; }},
        {R"({"toolChangePolicy":2,"touchPlateHeight":"Infinity"})",
         [](auto& s) { s.touch_plate_height = std::numeric_limits<double>::infinity(); }},
        {R"({"toolChangePolicy":2,"touchPlateHeight":"x"})", [](auto&) {}},
        {R"({"toolChangePolicy":4,"toolProbeCustomCommands":"G91\r\nG0 Z5\n"})",
         [](auto& s) { s.probe_mode.custom_lines = {"G91\r", "G0 Z5", ""}; }},
        {R"({"toolChangePolicy":4,"toolProbeCustomCommands":"\n\nA"})",
         [](auto& s) { s.probe_mode.custom_lines = {"", "", "A"}; }},
        {R"({"toolChangePolicy":4,"toolProbeCustomCommands":["G0"]})", [](auto&) {}},
    };
    for (const auto& c : cases) {
        auto& store = make_store(with(c.tool));
        const auto got = tool_change_settings(store);
        ASSERT_TRUE(std::holds_alternative<controller::ToolChangeSequence>(got)) << c.tool;
        // The starting point is picked by the mode that came back, so this table does not check
        // the mode itself; the policy test above does that.
        auto expected = std::get<controller::ToolChangeSequence>(got).probe_mode.kind == controller::ToolProbeModeKind::Custom
                            ? sequence(controller::ToolProbeModeKind::Custom, {""})
                            : sequence(controller::ToolProbeModeKind::WorkOffset);
        c.change(expected);
        EXPECT_EQ(std::get<controller::ToolChangeSequence>(got), expected) << c.tool;
    }
}

// The id is compared as text and with its case, so the number 3 finds "3" and [1] finds "[1]", but
// "THIN" finds nothing. The search stops at the first plate with that id: "bad" meets the
// thickness "letters" and falls back to the height of 2, never reaching the later plate with 3.
// Without a usable plate or height the result is 0.
TEST_F(ToolSettings, TheFirstPlateOfTheIdGivesTheThickness) {
    const char* plates = R"({"probe":{"tools":[
        {"id":"thin","thickness":"12.5"},
        "not a plate",
        {"id":"bad","thickness":"letters"},
        {"id":"bad","thickness":3},
        {"id":"3","thickness":7},
        {"id":"[1]","thickness":8},
        {"id":"none"},
        {"id":"Thin","thickness":1}]}})";
    struct Case {
        const char* tool;
        double thickness;
    } cases[] = {
        {R"({"touchPlateId":"thin","touchPlateHeight":2})", 12.5},
        {R"({"touchPlateId":"bad","touchPlateHeight":2})", 2},
        {R"({"touchPlateId":3})", 7},
        {R"({"touchPlateId":[1]})", 8},
        {R"({"touchPlateId":"none","touchPlateHeight":"4"})", 4},
        {R"({"touchPlateId":"THIN","touchPlateHeight":2})", 2},
        {R"({"touchPlateId":0,"touchPlateHeight":2})", 2},
        {R"({"touchPlateId":"","touchPlateHeight":2})", 2},
        {R"({"touchPlateId":"missing"})", 0},
        {R"({"touchPlateHeight":"abc"})", 0},
        {R"({"touchPlateHeight":"-Infinity"})", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        auto& store = make_store(with("{}", plates));
        EXPECT_EQ(touch_plate_thickness(store, parse_json(c.tool).as_object()), c.thickness) << c.tool;
    }
    // Here "tools" is an object instead of a list, so it holds no plates even though its id would
    // match.
    auto& no_list = make_store(with("{}", R"({"probe":{"tools":{"id":"thin","thickness":1}}})"));
    EXPECT_EQ(touch_plate_thickness(no_list, parse_json(R"({"touchPlateId":"thin"})").as_object()), 0);
}

// Ties the plate lookup to the probing settings: the tool gives no height, so 19.05 can only have
// come from the plate.
TEST_F(ToolSettings, ThePlateReachesTheProbingSettings) {
    auto& store = make_store(with(R"({"toolChangePolicy":3,"touchPlateId":"p"})",
                                  R"({"probe":{"tools":[{"id":"p","thickness":19.05}]}})"));
    const auto got = tool_change_settings(store);
    ASSERT_TRUE(std::holds_alternative<controller::ToolChangeSequence>(got));
    EXPECT_EQ(std::get<controller::ToolChangeSequence>(got).touch_plate_height, 19.05);
}

// A body is flattened to dotted paths down to its leaves, and each path must be a known key. An
// array is a leaf, which is why a.e is reported, while an empty object has no leaf and goes
// unmentioned, as "tools" and a.b.d do. The refused paths are listed in sorted order, and key case
// matters.
TEST_F(ToolSettings, UpdatingTheToolChecksThePathsAndStoresTheValuesAsSent) {
    struct Case {
        const char* body;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {R"({"toolChangeX":1,"probe":{"x":2},"tools":{}})", "Invalid keys specified: probe.x"},
        {R"({"zz":1,"aa":2})", "Invalid keys specified: aa, zz"},
        {R"({"toolchangex":1})", "Invalid keys specified: toolchangex"},
        {R"({"a":{"b":{"c":1,"d":{}},"e":[]}})", "Invalid keys specified: a.b.c, a.e"},
    };
    for (const auto& c : cases) {
        auto& store = make_store(with(R"({"toolChangeX":0})"));
        auto result = update_tool(store, parse_json(c.body));
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error(), c.refusal);
        // The first body also carries a valid toolChangeX of 1. It must not be applied, since one
        // refused path rejects the whole body before anything is changed or written.
        EXPECT_EQ(store.lock().config().tool, parse_json(R"({"toolChangeX":0})").as_object());
        EXPECT_FALSE(file_exists());
    }

    // The accepted body is merged into the old tool, so "kept" stays. Values go in without
    // conversion: "5.0" remains text and null is stored as null. The empty object for
    // touchPlateHeight has no leaf and therefore adds nothing.
    auto& store = make_store(with(R"({"toolChangeX":0,"kept":true})"));
    auto result = update_tool(store, parse_json(R"({"toolChangeX":"5.0","touchPlateId":null,
                                                    "toolProbeCustomCommands":["G0"],"touchPlateHeight":{}})"));
    ASSERT_TRUE(result);
    // The result has two levels: the outer one fails on refused keys, the inner one on a failed
    // save. Both have to be checked.
    ASSERT_TRUE(*result);
    const auto expected =
        parse_json(R"({"kept":true,"toolChangeX":"5.0","toolProbeCustomCommands":["G0"],"touchPlateId":null})");
    EXPECT_EQ(store.lock().config().tool, expected.as_object());
    EXPECT_EQ(saved_config().tool, expected.as_object());
}

// None of these bodies yields a path, so nothing is refused and nothing changes, but the save
// still takes place.
TEST_F(ToolSettings, AnEmptyBodySavesTheConfigurationUnchanged) {
    for (const char* body : {"{}", "[1]", "null"}) {
        auto& store = make_store(with(R"({"toolChangePolicy":2})"));
        // Removes what an earlier round wrote, so the file read below must come from this update.
        std::filesystem::remove(file());
        auto result = update_tool(store, parse_json(body));
        ASSERT_TRUE(result && *result) << body;
        EXPECT_EQ(saved_config(), store.lock().config()) << body;
    }
}

TEST_F(ToolSettings, AFailedSavePutsTheToolBack) {
    auto& store = make_store(with(R"({"toolChangePolicy":2})"));
    // An empty update writes the starting tool while saving still works, before saves are broken.
    ASSERT_TRUE(update_tool(store, parse_json("{}")));
    break_saves();
    auto result = update_tool(store, parse_json(R"({"toolChangePolicy":1,"toolChangeX":3})"));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "Is a directory");
    // The tool in memory must go back to its old value, or readers would see settings that were
    // reported as not saved.
    EXPECT_EQ(store.lock().config().tool, parse_json(R"({"toolChangePolicy":2})").as_object());
    mend_saves();
    // Another empty update writes whatever is in memory, so the refused policy 1 would surface in
    // the file if it had stayed behind.
    ASSERT_TRUE(update_tool(store, parse_json("{}")));
    EXPECT_EQ(saved_config().tool, parse_json(R"({"toolChangePolicy":2})").as_object());
}

TEST_F(ToolSettings, MachineSettingsAreCopiedOut) {
    auto& store = make_store(with("{}", R"({"b":[1],"a":{"x":null}})"));
    EXPECT_EQ(machine_setting_value(store, "b"), parse_json("[1]"));
    // An absent setting gives an empty result, which differs from a setting that is stored as
    // null.
    EXPECT_FALSE(machine_setting_value(store, "c"));
    EXPECT_EQ(machine_settings_payload(store), parse_json(R"({"settings":{"a":{"x":null},"b":[1]}})"));
}

// The keys are the prefix followed by X, Y and Z, converted as numbers: "1" gives 1 and [3] gives
// 3. Where that gives NaN, or the value is not an object, the axis is 0; pW is not read.
TEST(AxisNumbers, ReadEachAxisAndZeroTheRest) {
    EXPECT_EQ(axis_numbers(parse_json(R"({"pX":"1","pY":"NaN","pZ":[3],"pW":4})"), "p"),
              (std::array<double, 3>{1, 0, 3}));
    EXPECT_EQ(axis_numbers(parse_json("[1,2,3]"), "p"), (std::array<double, 3>{0, 0, 0}));
}

// Stricter than json_number: the text "5" and true are refused instead of converted. An absent key
// and a null are no error and give an empty optional, so callers can tell "not set" from "wrong".
TEST(SettingNumber, TakesOnlyJsonNumbersOfZeroOrMore) {
    const auto spindle = parse_json(R"({"min":0,"max":-1,"neg0":-0.0,"text":"5","flag":true,"none":null,
                                        "big":1e308,"fraction":0.5})").as_object();
    using Read = std::expected<std::optional<double>, std::string>;
    EXPECT_EQ(setting_number(spindle, "min"), Read(0.0));
    // Negative zero passes the test for 0 or more and keeps its sign. Comparing with Read(0.0)
    // would not show that, as the two zeros are equal.
    const auto negative_zero = setting_number(spindle, "neg0");
    ASSERT_TRUE(negative_zero && *negative_zero);
    EXPECT_TRUE(std::signbit(**negative_zero));
    EXPECT_EQ(setting_number(spindle, "big"), Read(1e308));
    EXPECT_EQ(setting_number(spindle, "fraction"), Read(0.5));
    EXPECT_EQ(setting_number(spindle, "none"), Read(std::nullopt));
    EXPECT_EQ(setting_number(spindle, "absent"), Read(std::nullopt));
    // Only the object and the key are passed in, so the "spindle." in front comes from
    // setting_number itself.
    EXPECT_EQ(setting_number(spindle, "max").error(), "spindle.max must be a number of 0 or more.");
    EXPECT_EQ(setting_number(spindle, "text").error(), "spindle.text must be a number of 0 or more.");
    EXPECT_EQ(setting_number(spindle, "flag").error(), "spindle.flag must be a number of 0 or more.");
}

}  // namespace
}  // namespace tessaline::machine
