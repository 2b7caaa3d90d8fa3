/*
 * Checks the two gates that decide whether a client may send something while a job exists: one for
 * named commands, one for raw text written to the port. Both take the acknowledgement flag and the
 * workflow state and return a refusal reason, or nothing when the input may pass. Raw text is let
 * through during a job if it is a single realtime character, and is otherwise treated like an
 * ordinary command. The last test fixes the sentence that belongs to each reason.
 */
#include "machine/native/command_gate.hpp"

#include <gtest/gtest.h>

namespace tessaline::machine {
namespace {

using cnc::controller::WorkflowState;

struct GateCase {
    // Becomes part of the test name, so it must be unique in its table and consist of letters and
    // digits.
    const char* label;
    bool all_acknowledged;
    WorkflowState workflow;
    const char* name;
    std::optional<RefusalReason> expected;
};

class NamedCommandGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(NamedCommandGate, GivesTheVerdict) {
    const auto& c = GetParam();
    EXPECT_EQ(classify_named_command(c.all_acknowledged, c.workflow, c.name), c.expected);
}

// The flag is often set against the expected result: homing while running is refused although
// every line is answered, and homing while idle passes although one is not. This shows that the
// state is weighed before the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, NamedCommandGate,
    ::testing::Values(
        GateCase{"PauseWhileRunningPasses", false, WorkflowState::Running, "pause", std::nullopt},
        GateCase{"AutolevelStopWhileRunningPasses", false, WorkflowState::Running, "autolevel:stop", std::nullopt},
        GateCase{"HomingWhileRunningIsRunning", true, WorkflowState::Running, "homing", RefusalReason::Running},
        GateCase{"HomingWhilePausedWithALineUnansweredIsMoving", false, WorkflowState::Paused, "homing",
                 RefusalReason::Moving},
        GateCase{"HomingWhilePausedWithEveryLineAnsweredPasses", true, WorkflowState::Paused, "homing", std::nullopt},
        GateCase{"HomingWhileIdlePasses", false, WorkflowState::Idle, "homing", std::nullopt},
        GateCase{"JobStartWhilePausedIsJobInProgress", true, WorkflowState::Paused, "job:start",
                 RefusalReason::JobInProgress},
        GateCase{"AutolevelStartWhileRunningIsJobInProgress", true, WorkflowState::Running, "autolevel:start",
                 RefusalReason::JobInProgress},
        GateCase{"JobLoadWhileIdlePasses", true, WorkflowState::Idle, "job:load", std::nullopt},
        GateCase{"CapitalStopIsAnOtherName", true, WorkflowState::Running, "Stop", RefusalReason::Running},
        GateCase{"UnknownNameWhileRunningIsRunning", true, WorkflowState::Running, "macro:run",
                 RefusalReason::Running}),
    [](const auto& info) { return std::string(info.param.label); });

struct RawCase {
    const char* label;
    bool all_acknowledged;
    WorkflowState workflow;
    // Holds raw bytes, so one character can take two of them.
    std::string text;
    std::optional<RefusalReason> expected;
};

class RawWriteGate : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawWriteGate, GivesTheVerdict) {
    const auto& c = GetParam();
    EXPECT_EQ(classify_raw_write(c.all_acknowledged, c.workflow, c.text), c.expected);
}

// "\xC2\x91" is the UTF-8 form of the single character U+0091 and passes during a job. "!!" is two
// characters, so it counts as a line and is refused, although each of them would pass alone.
INSTANTIATE_TEST_SUITE_P(
    Table, RawWriteGate,
    ::testing::Values(RawCase{"FeedHoldWhileRunningPasses", false, WorkflowState::Running, "!", std::nullopt},
                      RawCase{"SoftResetWhileRunningPasses", false, WorkflowState::Running, "\x18", std::nullopt},
                      RawCase{"OverrideCharacterWhileRunningPasses", false, WorkflowState::Running, "\xC2\x91",
                              std::nullopt},
                      RawCase{"GcodeWhileRunningIsRunning", true, WorkflowState::Running, "G0 X1",
                              RefusalReason::Running},
                      RawCase{"TwoRealtimeCharactersAreALine", true, WorkflowState::Running, "!!",
                              RefusalReason::Running},
                      RawCase{"GcodeWhilePausedWithLinesUnansweredIsMoving", false, WorkflowState::Paused, "G0 X1",
                              RefusalReason::Moving},
                      RawCase{"GcodeWhilePausedWithEveryLineAnsweredPasses", true, WorkflowState::Paused, "G0 X1",
                              std::nullopt},
                      RawCase{"GcodeWhileIdlePasses", false, WorkflowState::Idle, "G0 X1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Characters from U+0080 to U+00FF may come as two UTF-8 bytes, and 0x85 is also accepted as a
// bare byte. C3 BF is U+00FF, the last one in range; C4 80 is U+0100 and already too high.
TEST(RealtimeCommand, IsExactlyOneRealtimeCharacter) {
    for (const char* text : {"?", "!", "~", "\x18", "\x85", "\xC2\x85", "\xC3\xBF"}) {
        EXPECT_TRUE(is_realtime_command(text)) << text;
    }
    for (const char* text : {"", "a", "$", "??", "! ", "\xC4\x80", "\xE2\x82\xAC"}) {
        EXPECT_FALSE(is_realtime_command(text)) << text;
    }
}

// The sentences are compared in full, so a change of wording has to be made here too.
TEST(RefusalText, IsTheHubsText) {
    EXPECT_EQ(refusal_text(RefusalReason::Running), "A job is running. Pause it before sending commands.");
    EXPECT_EQ(refusal_text(RefusalReason::Moving),
              "The machine is still finishing the queued moves. Try again once it has stopped.");
    EXPECT_EQ(refusal_text(RefusalReason::JobInProgress), "A job is in progress. Stop it first.");
}

}  // namespace
}  // namespace tessaline::machine
