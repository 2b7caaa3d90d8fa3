/*
 * Pins down the exact text sent to the machine for operator commands and settings, and the inputs
 * that are refused. Small helpers fill a MachineCommand with just the fields its kind uses; the
 * table then compares the built lines, or the refusal, with the expected value as a whole.
 * Building also depends on the settings map, which limits spindle speed, and on the parser state,
 * which tells which coolant is on. The later tests cover setting lines, their reading back per
 * axis, and the number formats.
 */
#include "cnc/controller/machine_command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cnc::controller {
namespace {

using K = MachineCommandKind;

MachineCommand jog(std::vector<AxisValue> axes, double feed, bool inches = false, double factor = 1) {
    auto command = MachineCommand::of(K::Jog);
    command.axes = std::move(axes);
    command.feed_rate = feed;
    command.inches = inches;
    command.distance_factor = factor;
    return command;
}

MachineCommand spindle(double speed, bool ccw = false) {
    auto command = MachineCommand::of(K::SpindleOn);
    command.speed = speed;
    command.counter_clockwise = ccw;
    return command;
}

MachineCommand coolant(bool mist, bool flood) {
    auto command = MachineCommand::of(K::SetCoolant);
    command.mist = mist;
    command.flood = flood;
    return command;
}

MachineCommand with_axes(K kind, std::vector<AxisValue> axes) {
    auto command = MachineCommand::of(kind);
    command.axes = std::move(axes);
    return command;
}

MachineCommand wcs(std::string name) {
    auto command = MachineCommand::of(K::SelectWorkCoordinateSystem);
    command.name = std::move(name);
    return command;
}

// ProbeFields is filled by position, so these arguments must keep the order of its members. The
// lines in before and after are placed around the probing sequence.
MachineCommand probe(K kind, char axis, double distance, double feed, double retract, bool toward, bool signal,
                     double offset = 0, std::vector<std::string> before = {}, std::vector<std::string> after = {}) {
    auto command = MachineCommand::of(kind);
    command.probe = ProbeFields{axis, distance, feed, retract, toward, signal, std::move(before), std::move(after)};
    command.offset = offset;
    return command;
}

// Starts from the default state and changes just the coolant group, so a case differs from the
// plain state in nothing else.
ParserState coolant_state(std::vector<std::string> words) {
    ParserState state = default_parser_state();
    for (auto& group : state.groups) {
        if (group.name == "coolant") group.words = words;
    }
    return state;
}

struct BuildCase {
    std::string name;
    MachineCommand command;
    SettingsMap settings;
    ParserState parser_state;
    BuiltLines expected;
};

// Jogs drop axes that are zero, not a number or unknown, and are refused when none remain. Coolant
// is built from the difference with the parser state: M9 switches off both mist and flood, so
// going from mist to flood needs M9 and then M8, while a state that already matches gives a
// refusal because there is nothing to send.
TEST(BuildMachineCommand, GivesTheExactLinesOrRefusal) {
    const ParserState plain = default_parser_state();
    // A refusal that carries no reason, unlike those for coordinate systems and probing, which
    // name one.
    const auto none = std::unexpected(BuildRefusal{});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Lines = std::vector<std::string>;
    // Spindle speed is capped by $30 first and raised to $31 last: 500 with limits 100 and 200
    // becomes 100, then 200. A limit that is not a number is ignored. Probing toward moves in the
    // negative direction and retracts in the positive one, and away reverses both. G38.2 and G38.3
    // probe toward, G38.4 and G38.5 away, the even ones signalling failure. The moves are
    // relative, so G90 must come after the retract, and a blank extra line is dropped.
    const std::vector<BuildCase> cases = {
        {"homing", MachineCommand::of(K::Homing), {}, plain, Lines{"$H"}},
        {"unlock", MachineCommand::of(K::Unlock), {}, plain, Lines{"$X"}},
        {"sleep", MachineCommand::of(K::Sleep), {}, plain, Lines{"$SLP"}},
        {"spindle off", MachineCommand::of(K::SpindleOff), {}, plain, Lines{"M5"}},
        {"jog inches", jog({{'X', 0}, {'Y', 2}}, 300, true), {}, plain, Lines{"$J=G20 G91 Y2.0000 F300.000"}},
        {"jog two axes", jog({{'x', 10}, {'Y', -5}}, 1000), {}, plain, Lines{"$J=G21 G91 X10.0000 Y-5.0000 F1000.000"}},
        {"jog distance factor", jog({{'Z', 0.1}}, 100, false, 3), {}, plain, Lines{"$J=G21 G91 Z0.3000 F100.000"}},
        {"jog feed 0", jog({{'X', 1}}, 0), {}, plain, none},
        {"jog feed NaN", jog({{'X', 1}}, nan), {}, plain, none},
        {"jog unknown axis only", jog({{'e', 1}}, 100), {}, plain, none},
        {"jog NaN axis only", jog({{'X', nan}, {'Y', -0.0}}, 100), {}, plain, none},
        {"spindle capped by $30", spindle(30000), {{"$30", "24000.000"}, {"$31", "0"}}, plain, Lines{"M3 S24000"}},
        {"spindle raised by $31", spindle(99.5), {{"$31", "100"}}, plain, Lines{"M3 S100"}},
        {"spindle negative", spindle(-5), {}, plain, Lines{"M3 S0"}},
        {"spindle NaN ccw", spindle(nan, true), {}, plain, Lines{"M4 S0"}},
        {"spindle rounds half up", spindle(1000.5), {{"$30", "x"}}, plain, Lines{"M3 S1001"}},
        {"spindle $31 beats $30", spindle(500), {{"$30", "100"}, {"$31", "200"}}, plain, Lines{"M3 S200"}},
        {"coolant mist on, flood wanted", coolant(false, true), {}, coolant_state({"M7"}), Lines{"M9", "M8"}},
        {"coolant both wanted from off", coolant(true, true), {}, coolant_state({"M9"}), Lines{"M7", "M8"}},
        {"coolant flood stays on, mist added", coolant(true, true), {}, coolant_state({"M8"}), Lines{"M7"}},
        {"coolant already so", coolant(false, true), {}, coolant_state({"M8"}), none},
        {"coolant off", coolant(false, false), {}, coolant_state({"M7", "M8"}), Lines{"M9"}},
        {"work zero", with_axes(K::SetWorkZero, {{'x', 0}, {'Z', 1.23456}}), {}, plain, Lines{"G10 L20 P0 X0 Z1.2346"}},
        {"work zero unknown axis", with_axes(K::SetWorkZero, {{'Q', 1}}), {}, plain, none},
        {"work zero no axes", with_axes(K::SetWorkZero, {}), {}, plain, none},
        {"move to", with_axes(K::MoveTo, {{'X', 10.00004}, {'Y', -3}}), {}, plain, Lines{"G90 G0 X10 Y-3"}},
        {"move to infinite", with_axes(K::MoveTo, {{'X', INFINITY}}), {}, plain, none},
        {"select G55", wcs("G55"), {}, plain, Lines{"G55"}},
        {"select G59.1", wcs("G59.1"), {}, plain, std::unexpected(BuildRefusal{kNotWorkCoordinateSystem})},
        {"select g54", wcs("g54"), {}, plain, std::unexpected(BuildRefusal{kNotWorkCoordinateSystem})},
        {"probe work zero", probe(K::ProbeWorkZero, 'z', 10, 100, 2, true, true, 15), {}, plain,
         Lines{"G91", "G38.2 Z-10 F100", "G10 L20 P0 Z15", "G91", "G0 Z2", "G90"}},
        {"probe tool length away, no failure signal", probe(K::ProbeToolLength, 'X', 5, 50.123456, 1, false, false, 0.5),
         {}, plain, Lines{"G91", "G38.5 X5 F50.1235", "G43.1 X0.5", "G91", "G0 X-1", "G90"}},
        {"probe only toward, no failure signal, extra lines", probe(K::ProbeOnly, 'Y', 3, 20, 0, true, false, 0, {"G21", "  "}, {"M0"}),
         {}, plain, Lines{"G21", "G91", "G38.3 Y-3 F20", "G91", "G0 Y0", "G90", "M0"}},
        {"probe away signalled", probe(K::ProbeOnly, 'Z', 1, 1, 1, false, true), {}, plain,
         Lines{"G91", "G38.4 Z1 F1", "G91", "G0 Z-1", "G90"}},
        {"probe distance 0", probe(K::ProbeWorkZero, 'Z', 0, 100, 2, true, true), {}, plain,
         std::unexpected(BuildRefusal{kProbingMoveIncomplete})},
        {"probe feed NaN", probe(K::ProbeOnly, 'Z', 1, nan, 2, true, true), {}, plain,
         std::unexpected(BuildRefusal{kProbingMoveIncomplete})},
        {"probe axis A", probe(K::ProbeOnly, 'A', 1, 1, 2, true, true), {}, plain,
         std::unexpected(BuildRefusal{kProbingMoveIncomplete})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_machine_command(c.command, c.settings, c.parser_state), c.expected) << c.name;
    }
}

// A name is $ with one to three digits, and the value must be a plain decimal with no spaces
// around it. Accepted text is passed on as written, so "0.010" keeps its last zero. A line break
// in a value would start a second setting, so it is refused. One bad entry refuses the whole list,
// and an empty list gives no lines rather than a refusal.
TEST(SettingLines, AcceptOnlyPlainSettings) {
    struct Case {
        std::vector<SettingEntry> entries;
        SettingLines expected;
    };
    const auto refused = std::unexpected(ControllerError{NotSettingsError{}});
    const std::vector<Case> cases = {
        {{}, std::vector<std::string>{}},
        {{{"$100", "80"}, {"$1", "-1.5"}, {"$130", "0.010"}}, std::vector<std::string>{"$100=80", "$1=-1.5", "$130=0.010"}},
        {{{"$1000", "1"}}, refused},
        {{{"$", "1"}}, refused},
        {{{"$1a", "1"}}, refused},
        {{{"$1", " 1"}}, refused},
        {{{"$1", "1 "}}, refused},
        {{{"$1", "+5"}}, refused},
        {{{"$1", ".5"}}, refused},
        {{{"$1", "5."}}, refused},
        {{{"$1", "1e3"}}, refused},
        {{{"$1", ""}}, refused},
        {{{"$1", "1\n$2=3"}}, refused},
        {{{"$1", "1"}, {"$2", "x"}}, refused},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_lines(c.entries), c.expected) << ::testing::PrintToString(c.entries.size());
}

TEST(AxisSettingLines, RoundAndCheckEachAxis) {
    using Lines = std::vector<std::string>;
    // The setting number is the base plus the axis position in X, Y, Z, A, B, C, so Z with base
    // 130 is $132. The value 80.0004 is written as 80.
    EXPECT_EQ(axis_setting_lines("maxTravel", 130, {{'Z', 80.0004}}), SettingLines(Lines{"$132=80"}));
    // Lines follow the order of the input, not of the axes; lower-case letters are accepted and
    // negative zero is written as 0.
    EXPECT_EQ(axis_setting_lines("stepsPerMM", 100, {{'x', 80}, {'C', 500.25}, {'a', -0.0}}),
              SettingLines(Lines{"$100=80", "$105=500.25", "$103=0"}));
    EXPECT_EQ(axis_setting_lines("maxTravel", 130, {{'Y', -1}}),
              SettingLines(std::unexpected(ControllerError{NegativeError{"maxTravel"}})));
    // NaN is refused with the same error as a negative value.
    EXPECT_EQ(axis_setting_lines("maxTravel", 130, {{'X', NAN}}),
              SettingLines(std::unexpected(ControllerError{NegativeError{"maxTravel"}})));
    // Two entries are bad here, and the unknown axis is the one reported. The valid X entry before
    // them yields no line.
    EXPECT_EQ(axis_setting_lines("stepsPerMM", 100, {{'X', 1}, {'e', 1}, {'Y', -1}}),
              SettingLines(std::unexpected(ControllerError{NoAxisError{"stepsPerMM", "e"}})));
}

TEST(AxisSettingValues, SkipAxesWithoutPlainNumbers) {
    // With base 100 the six axes cover $100 to $105, so $130 is outside. The unreadable $101 and
    // the absent $103 and $104 are left out, while the negative $102 is kept: reading back is less
    // strict than writing.
    SettingsMap settings = {{"$100", "80"}, {"$101", "x"}, {"$102", "-1.5"}, {"$105", "7"}, {"$130", "9"}};
    std::vector<std::pair<char, double>> expected = {{'X', 80}, {'Z', -1.5}, {'C', 7}};
    EXPECT_EQ(axis_setting_values(settings, 100), expected);
}

TEST(NumberTexts, PlainDecimalAndRounding) {
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    // Spaces around the number are allowed here, although settings_lines refuses them. Signs other
    // than a single minus, exponents and a point without digits on both sides give no value.
    for (const auto& c : std::vector<Case>{{"80", 80}, {"-1.5", -1.5}, {" 0.010 ", 0.01}, {"+5", {}}, {".5", {}},
                                           {"5.", {}}, {"1e3", {}}, {"", {}}, {"-", {}}, {"1.2.3", {}}, {"--1", {}}}) {
        EXPECT_EQ(plain_decimal_value(c.text), c.value) << c.text;
    }
    EXPECT_EQ(four_decimal_text(10), "10");
    EXPECT_EQ(four_decimal_text(1.23456), "1.2346");
    // This rounds to negative zero, whose sign must not reach the text.
    EXPECT_EQ(four_decimal_text(-0.00001), "0");
    EXPECT_EQ(non_negative_number_text(-3), "0");
    // NaN becomes 0 like a negative number, so the text is always a usable number.
    EXPECT_EQ(non_negative_number_text(NAN), "0");
    EXPECT_EQ(non_negative_number_text(12.5), "12.5");
}

}  // namespace
}  // namespace cnc::controller
