/*
 * Checks two things the hub does with lines read from the controller: how a setting or report is
 * worded for the apps, and whether a line is passed on at all. The wording functions map arguments
 * to text and keep no state. The pass-on tests share an EchoFlags value, which note_client_line
 * marks from an app's line and echo_read_line reads and uses up, so the order of calls decides
 * each result. The controller state is handed over as a callable, which lets a test see when it is
 * read.
 */
#include "native/hub/event_echo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::hub {
namespace {

using cnc::controller::GrblLineKind;
using cnc::controller::SettingLine;
using cnc::controller::WorkflowState;

TEST(SettingEcho, DescribesKnownSettingsWithoutAComment) {
    EXPECT_EQ(setting_echo(SettingLine{"$0", "10", ""}, "$0=10"), "$0=10 (Step pulse time, microseconds)");
    EXPECT_EQ(setting_echo(SettingLine{"$120", "10.000", ""}, "$120=10.000"),
              "$120=10.000 (X-axis acceleration, mm/sec^2)");
    EXPECT_EQ(setting_echo(SettingLine{"$32", "1", ""}, "$32=1"), "$32=1 (Laser-mode enable, boolean)");
    // A setting line with a comment of its own, and an unlisted setting, read as they came.
    EXPECT_EQ(setting_echo(SettingLine{"$0", "10", "(step pulse, usec)"}, "$0=10 (step pulse, usec)"),
              "$0=10 (step pulse, usec)");
    EXPECT_EQ(setting_echo(SettingLine{"$999", "1", ""}, "$999=1"), "$999=1");
}

// The count catches both a lost and an added entry among $0 to $199. The key includes the dollar
// sign, so "0" finds nothing, and $7 is a gap in the numbering.
TEST(SettingText, KnowsTheThirtyFourStandardSettings) {
    int known = 0;
    for (int number = 0; number < 200; ++number) known += setting_text("$" + std::to_string(number)).has_value();
    EXPECT_EQ(known, 34);
    EXPECT_FALSE(setting_text("$7").has_value());
    EXPECT_FALSE(setting_text("0").has_value());
    EXPECT_EQ(setting_text("$27")->description, "Homing switch pull-off distance");
    EXPECT_EQ(setting_text("$132")->unit, "millimeters");
}

// Wrapping is skipped when the message already equals prefix plus code, which would otherwise read
// "error:99 (error:99)". With no code, the prefix is dropped too and the message stands alone.
TEST(ReportEcho, AddsTheCodeUnlessTheMessageIsTheReceivedLine) {
    EXPECT_EQ(report_echo("error:", 9, "G-code lock"), "error:9 (G-code lock)");
    EXPECT_EQ(report_echo("ALARM:", 1, "Hard limit"), "ALARM:1 (Hard limit)");
    EXPECT_EQ(report_echo("error:", 99, "error:99"), "error:99");
    EXPECT_EQ(report_echo("ALARM:", 99, "ALARM:99"), "ALARM:99");
    EXPECT_EQ(report_echo("error:", std::nullopt, "Probe failed"), "Probe failed");
}

EchoMoment idle() { return {}; }

// A question from an app buys one report: the second Status is hidden again. The blank and line
// feed around "?" do not stop it from being recognised.
TEST(EchoReadLine, EchoesAStatusReportOnlyOnceAfterAnAppAsked) {
    EchoFlags flags;
    EXPECT_FALSE(echo_read_line(flags, GrblLineKind::Status, idle));
    note_client_line(flags, " ?\n");
    EXPECT_TRUE(echo_read_line(flags, GrblLineKind::Status, idle));
    EXPECT_FALSE(echo_read_line(flags, GrblLineKind::Status, idle));
}

TEST(EchoReadLine, EchoesTheParserStateAndItsOkOnlyWhenAsked) {
    EchoFlags flags;
    // The server's own poll: both lines hidden, even while idle.
    EXPECT_FALSE(echo_read_line(flags, GrblLineKind::ParserState, idle));
    // Hidden although idle, because the ParserState line just before left a mark in the flags.
    // This "ok" uses the mark up, so the flags equal a fresh value afterwards.
    EXPECT_FALSE(echo_read_line(flags, GrblLineKind::Ok, idle));
    EXPECT_EQ(flags, EchoFlags{});

    // One "$G" covers the pair, the state line and the "ok" that follows it.
    note_client_line(flags, "$G");
    EXPECT_TRUE(echo_read_line(flags, GrblLineKind::ParserState, idle));
    EXPECT_TRUE(echo_read_line(flags, GrblLineKind::Ok, idle));
    EXPECT_EQ(flags, EchoFlags{});
    // The next "ok" is an ordinary one again.
    EXPECT_TRUE(echo_read_line(flags, GrblLineKind::Ok, idle));
}

TEST(EchoReadLine, HidesTheOkLinesOfARunningProgram) {
    // The boolean in each moment tells whether every line sent has been answered. It changes the
    // outcome only while paused.
    const struct Case {
        const char* name;
        EchoMoment moment;
        bool echoed;
    } cases[] = {
        {"idle", {WorkflowState::Idle, true}, true},
        {"idle with lines unanswered", {WorkflowState::Idle, false}, true},
        {"running", {WorkflowState::Running, true}, false},
        {"paused with lines unanswered", {WorkflowState::Paused, false}, false},
        {"paused with every line answered", {WorkflowState::Paused, true}, true},
    };
    for (const auto& c : cases) {
        EchoFlags flags;
        EXPECT_EQ(echo_read_line(flags, GrblLineKind::Ok, [&] { return c.moment; }), c.echoed) << c.name;
    }
}

TEST(EchoReadLine, NeverAsksTheControllerStateOutsideAnOk) {
    EchoFlags flags;
    // The return type must be spelled out, since a braced list gives the lambda nothing to deduce
    // from. ADD_FAILURE does not stop the test, so the remaining kinds are still checked.
    const auto never = []() -> EchoMoment {
        ADD_FAILURE() << "the controller state was read";
        return {};
    };
    EXPECT_FALSE(echo_read_line(flags, GrblLineKind::Status, never));
    EXPECT_FALSE(echo_read_line(flags, GrblLineKind::Error, never));
    EXPECT_FALSE(echo_read_line(flags, GrblLineKind::Alarm, never));
    for (const auto kind : {GrblLineKind::Parameters, GrblLineKind::Message, GrblLineKind::Setting,
                            GrblLineKind::Welcome, GrblLineKind::Help, GrblLineKind::Version, GrblLineKind::Options,
                            GrblLineKind::Echo, GrblLineKind::Other})
        EXPECT_TRUE(echo_read_line(flags, kind, never));
}

}  // namespace
}  // namespace tessaline::hub
