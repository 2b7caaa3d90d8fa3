/*
 * Turns JSON text into argument lists and checks which typed controller command the reader
 * functions make of them. A list passes through args() to one reader, and the fields of the result
 * are compared. The cases fix what absent, null, textual and differently cased values become. The
 * last test looks up a macro by id in a parsed list instead. No hub or port takes part.
 */
#include "native/hub/app_command_args.hpp"

#include <gtest/gtest.h>

#include <tessaline/json/reader.hpp>

#include <vector>

namespace tessaline::hub {
namespace {

using cnc::controller::MachineCommandKind;

// The text must be a valid JSON array, since the parse result is unwrapped without a check.
std::vector<json::Value> args(std::string_view list) { return json::parse(list).value().as_array(); }

TEST(JogCommand, ReadsItsMembersWithTheirDefaults) {
    auto command = jog_command(args(R"([{"axes": {"Z": 1, "x": -2}, "feedrate": "500", "units": "in"}])"));
    EXPECT_EQ(command.kind, MachineCommandKind::Jog);
    // The axes come out as x, Z although the text gives Z first; each letter keeps the case it was
    // sent in.
    ASSERT_EQ(command.axes.size(), 2u);
    EXPECT_EQ(command.axes[0].axis, 'x');
    EXPECT_EQ(command.axes[0].value, -2);
    EXPECT_EQ(command.feed_rate, 500);
    EXPECT_TRUE(command.inches);
    EXPECT_EQ(command.distance_factor, 1);  // absent

    // A null distance counts as absent and gives the factor 1, not 0, while an absent feed rate
    // gives 0.
    command = jog_command(args(R"([{"distance": null}])"));
    EXPECT_EQ(command.distance_factor, 1);
    EXPECT_EQ(command.feed_rate, 0);
    EXPECT_TRUE(command.axes.empty());
    EXPECT_EQ(jog_command(args(R"([{"distance": 0.1}])")).distance_factor, 0.1);
    EXPECT_EQ(jog_command(args("[]")).distance_factor, 1);

    const auto start = jog_start_command(args(R"([{"axes": {"Y": 9999}, "feedrate": 1000, "units": "mm"}])"));
    ASSERT_EQ(start.axes.size(), 1u);
    EXPECT_EQ(start.feed_rate, 1000);
    EXPECT_FALSE(start.inches);
}

TEST(StopCommand, ForcesOnlyForATruthyForce) {
    const struct Case {
        const char* args;
        bool force;
    } cases[] = {
        {R"([{"force": "yes"}])", true}, {R"([{"force": 0}])", false}, {"[]", false}, {"[true]", false},
        {R"([{"force": true}])", true},
    };
    // The bare true in "[true]" does not force: the flag is read from a force member of the first
    // argument, not from the argument itself.
    for (const auto& c : cases) EXPECT_EQ(stop_command(args(c.args)).force, c.force) << c.args;
}

TEST(SpindleAndCoolant, ReadDirectionSpeedAndFlags) {
    auto spindle = spindle_on_command(args(R"([{"direction": "ccw", "speed": "12000"}])"));
    EXPECT_TRUE(spindle.counter_clockwise);
    EXPECT_EQ(spindle.speed, 12000);
    // The direction is matched with its case, so "CCW" does not turn the spindle
    // counter-clockwise.
    spindle = spindle_on_command(args(R"([{"direction": "CCW"}])"));
    EXPECT_FALSE(spindle.counter_clockwise);
    EXPECT_EQ(spindle.speed, 0);

    const auto coolant = coolant_command(args(R"([{"mist": true}])"));
    EXPECT_EQ(coolant.kind, MachineCommandKind::SetCoolant);
    EXPECT_TRUE(coolant.mist);
    EXPECT_FALSE(coolant.flood);
}

TEST(LaserCommands, DefaultTheMaximumSpindleValue) {
    auto test = laser_test_on_command(args("[10, 500]"));
    EXPECT_EQ(test.power, 10);
    EXPECT_EQ(test.duration, 500);
    EXPECT_EQ(test.max_spindle, 1000);
    EXPECT_EQ(laser_test_on_command(args("[10, 500, null]")).max_spindle, 1000);
    EXPECT_EQ(laser_test_on_command(args(R"([10, 500, "255"])")).max_spindle, 255);
    EXPECT_EQ(laser_pointer_on_command(args("[3]")).power, 3);
}

TEST(WcsCommands, ReadTheNameAndTheAxes) {
    // A number becomes its plain text, with no G put in front.
    EXPECT_EQ(select_wcs_command(args("[55]")).name, "55");
    EXPECT_EQ(select_wcs_command(args(R"(["G55"])")).name, "G55");
    const auto zero = axes_command(MachineCommandKind::SetWorkZero, args(R"([{"axes": {"z": 0, "X": 0}}])"));
    EXPECT_EQ(zero.kind, MachineCommandKind::SetWorkZero);
    ASSERT_EQ(zero.axes.size(), 2u);
    EXPECT_EQ(zero.axes[0].axis, 'X');
    EXPECT_EQ(zero.axes[1].axis, 'z');
}

TEST(MacroById, FindsTheFirstMacroWithThatTextId) {
    const auto macros = json::parse(R"([
        {"id": 7, "name": "number id", "content": "G0"},
        {"id": "a1", "name": "first", "content": "G0 X1"},
        {"id": "a1", "name": "second", "content": "G0 X2"},
        {"id": "b2", "name": 5}
    ])").value().as_array();
    EXPECT_EQ(macro_by_id(macros, "a1"), (MacroTexts{"first", "G0 X1"}));
    // An entry that is found but lacks usable texts gives empty strings; only an id without a
    // match gives no result. The number 7 does not match the text "7".
    EXPECT_EQ(macro_by_id(macros, "b2"), (MacroTexts{"", ""}));
    EXPECT_FALSE(macro_by_id(macros, "7"));
    EXPECT_FALSE(macro_by_id(macros, "A1"));
}

}  // namespace
}  // namespace tessaline::hub
