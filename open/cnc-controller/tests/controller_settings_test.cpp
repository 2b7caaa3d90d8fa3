/*
 * Checks the pure functions around GRBL's numbered settings in both directions:
 * derive_capabilities reads a settings map into typed values, and machine_settings_to_lines turns
 * a wanted change into "$n=value" lines, using the current map for bits it must keep. The error
 * texts, the run progress event and the JavaScript-style integer conversion are checked as well.
 * Only the run progress test needs a harness; the others compare return values.
 */
#include "cnc/controller/controller_settings.hpp"

#include "controller_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cnc::controller {
namespace {

using testing::events_of;
using testing::Harness;

ControllerCapabilities capabilities(SettingsMap settings) {
    return derive_capabilities(settings, kGrblSettingKeys, destructive_commands());
}

TEST(Capabilities, FromSettings) {
    // $22 is read as a bit mask whose lowest bit enables homing: 3 has it, 2 does not, and -1 has
    // all bits set. "1e3" is not accepted as a number, so the answer is unknown rather than false.
    EXPECT_EQ(capabilities({{"$22", "3"}}).homing_enabled, true);
    EXPECT_EQ(capabilities({{"$22", "2"}}).homing_enabled, false);
    EXPECT_EQ(capabilities({{"$22", "-1"}}).homing_enabled, true);
    EXPECT_EQ(capabilities({{"$22", "1e3"}}).homing_enabled, std::nullopt);
    EXPECT_EQ(capabilities({{"$30", "1000"}}).spindle, (SpindleRange{0, 1000}));
    // The minimum defaults to 0 when $31 is missing, but a minimum without $30 gives no range.
    EXPECT_EQ(capabilities({{"$30", "1000"}, {"$31", "10.5"}}).spindle, (SpindleRange{10.5, 1000}));
    EXPECT_EQ(capabilities({{"$31", "100"}}).spindle, std::nullopt);
    EXPECT_EQ(capabilities({{"$13", "0.0"}}).reported_units, ReportedUnits::Millimetres);
    EXPECT_EQ(capabilities({{"$13", "1"}}).reported_units, ReportedUnits::Inches);
    EXPECT_EQ(capabilities({{"$20", "1"}, {"$21", "0"}, {"$32", "1.0"}}).soft_limits, true);
    EXPECT_EQ(capabilities({{"$20", "1"}, {"$21", "0"}, {"$32", "1.0"}}).hard_limits, false);
    EXPECT_EQ(capabilities({{"$20", "1"}, {"$21", "0"}, {"$32", "1.0"}}).laser_mode, true);

    // $23 holds one bit per axis, so 5, binary 101, inverts X and Z. Steps are given for X and Z
    // only, so Y is left out; without any steps settings, as in the later check, all three axes
    // are listed with Y false.
    auto caps = capabilities({{"$23", "5"}, {"$100", "80"}, {"$102", "400"}, {"$130", "300.5"}});
    EXPECT_EQ(caps.homing_direction_inverted, (std::vector<std::pair<char, bool>>{{'X', true}, {'Z', true}}));
    EXPECT_EQ(caps.steps_per_mm, (std::vector<std::pair<char, double>>{{'X', 80}, {'Z', 400}}));
    EXPECT_EQ(caps.max_travel, (std::vector<std::pair<char, double>>{{'X', 300.5}}));
    EXPECT_EQ(capabilities({{"$23", "5"}}).homing_direction_inverted,
              (std::vector<std::pair<char, bool>>{{'X', true}, {'Y', false}, {'Z', true}}));

    // A missing setting must stay nullopt, so that "unknown" is never shown as "off".
    auto empty = capabilities({});
    EXPECT_EQ(empty.spindle, std::nullopt);
    EXPECT_EQ(empty.steps_per_mm, std::nullopt);
    EXPECT_EQ(empty.homing_direction_inverted, std::nullopt);
    ASSERT_EQ(empty.destructive_commands.size(), 2u);
    EXPECT_EQ(empty.destructive_commands[0].prefix, "$RST");
    EXPECT_EQ(empty.destructive_commands[1].prefix, "$SLP");
}

struct ChangeCase {
    std::string name;
    MachineSettingsChange change;
    SettingsMap settings;
    SettingLines expected;
};

TEST(MachineSettingsToLines, SafeOrderAndErrors) {
    using Lines = std::vector<std::string>;
    // Fills in only the fields a case names; the others stay unset and must produce no line.
    auto change = [](auto fill) {
        MachineSettingsChange c;
        fill(c);
        return c;
    };
    // GRBL accepts soft limits only with homing on, so $20=1 comes after $22 and $20=0 before it.
    // Bit settings start from the current value: $22 goes from 6 to 7 when homing is enabled, and
    // $23 from 2 to 1 when X is set and Y cleared. Numbers are tidied, 24000.0004 to 24000 and
    // -0.0 to 0, while NaN fails the test for 0 or more.
    const std::vector<ChangeCase> cases = {
        {"empty", {}, {}, Lines{}},
        {"soft limits on last, homing keeps its other bits",
         change([](auto& c) {
             c.soft_limits = true;
             c.homing_enabled = true;
         }),
         {{"$22", "6"}}, Lines{"$22=7", "$20=1"}},
        {"soft limits off first",
         change([](auto& c) {
             c.soft_limits = false;
             c.homing_enabled = false;
         }),
         {{"$22", "6"}}, Lines{"$20=0", "$22=6"}},
        {"homing direction", change([](auto& c) { c.homing_direction_inverted = std::vector<AxisFlag>{{'x', true}, {'Y', false}}; }),
         {{"$23", "2"}}, Lines{"$23=1"}},
        {"homing direction unknown axis",
         change([](auto& c) { c.homing_direction_inverted = std::vector<AxisFlag>{{'e', true}}; }), {},
         std::unexpected(ControllerError{NoAxisError{"homingDirectionInverted", "e"}})},
        {"spindle max rounded", change([](auto& c) { c.spindle = SpindleChange{std::nullopt, 24000.0004}; }), {},
         Lines{"$30=24000"}},
        {"spindle max negative", change([](auto& c) { c.spindle = SpindleChange{std::nullopt, -1.0}; }), {},
         std::unexpected(ControllerError{NegativeError{"spindle.max"}})},
        {"spindle min negative zero", change([](auto& c) { c.spindle = SpindleChange{-0.0, std::nullopt}; }), {},
         Lines{"$31=0"}},
        {"spindle min NaN", change([](auto& c) { c.spindle = SpindleChange{NAN, 100.0}; }), {},
         std::unexpected(ControllerError{NegativeError{"spindle.min"}})},
        {"everything in order",
         change([](auto& c) {
             c.hard_limits = false;
             c.steps_per_mm = std::vector<AxisValue>{{'X', 80}};
             c.max_travel = std::vector<AxisValue>{{'z', 50.5}};
             c.reported_units = true;
             c.laser_mode = false;
         }),
         {}, Lines{"$21=0", "$100=80", "$132=50.5", "$13=1", "$32=0"}},
        {"steps error ends the build",
         change([](auto& c) {
             // Hard limits would come first and are valid, yet the result is the error alone: a
             // change is built completely or not at all.
             c.hard_limits = true;
             c.steps_per_mm = std::vector<AxisValue>{{'W', 80}};
         }),
         {}, std::unexpected(ControllerError{NoAxisError{"stepsPerMM", "W"}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(machine_settings_to_lines(kGrblSettingKeys, c.change, c.settings), c.expected) << c.name;
    }
}

TEST(ControllerErrors, DisplayTexts) {
    // The axis is repeated as the caller wrote it, here in lower case.
    EXPECT_EQ(controller_error_message(NoAxisError{"maxTravel", "q"}), "maxTravel has no axis q.");
    EXPECT_EQ(controller_error_message(NegativeError{"spindle.max"}), "spindle.max must be a number of 0 or more.");
    EXPECT_EQ(controller_error_message(NotSettingsError{}), "These are not controller settings.");
    EXPECT_EQ(command_refusal_message(CommandRefusal::StillMoving),
              "The machine is still finishing the queued moves. Try again once it has stopped.");
}

TEST(RunProgress, PublishedOnlyWhileARunIsActive) {
    Harness h;
    // The workflow is not running yet, so nothing may be published.
    publish_run_progress(h.c);
    EXPECT_TRUE(h.c.events.empty());
    // Progress compares the text of $32, so "1" means laser and "1.0" does not, while
    // derive_capabilities above reads "1.0" as true.
    for (auto [value, laser] : {std::pair{"1", true}, std::pair{"1.0", false}}) {
        h.c.machine.settings["$32"] = value;
        h.c.workflow = WorkflowState::Running;
        publish_run_progress(h.c);
        auto progress = events_of<event::RunProgress>(h.take_events());
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0].laser, laser) << value;
        EXPECT_FALSE(progress[0].paused);
    }
}

TEST(JsToUint32, FollowsJavaScript) {
    // The fraction is cut off first and the rest wraps at 2^32: 4294967297.9 becomes 4294967297,
    // which is 2^32 + 1 and gives 1. In the same way -1 wraps to the largest value, -0.5 is cut to
    // 0, and NaN counts as 0.
    EXPECT_EQ(js_to_uint32(-1), 4294967295u);
    EXPECT_EQ(js_to_uint32(4294967297.9), 1u);
    EXPECT_EQ(js_to_uint32(NAN), 0u);
    EXPECT_EQ(js_to_uint32(-0.5), 0u);
}

}  // namespace
}  // namespace cnc::controller
