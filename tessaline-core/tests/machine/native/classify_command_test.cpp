// The command gate: each class of name in each workflow state, with and
// without lines still waiting for the machine's answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "machine/native/classify_command.hpp"

namespace tessaline::machine {
namespace {

using cnc::controller::CommandRefusal;
using cnc::controller::WorkflowState;

// What the gate says, as a short word: "pass", "running", "moving" or "job".
std::string verdict(bool all_lines_answered, WorkflowState state, std::string_view name) {
    // An empty result means that the command may go ahead; a value is the reason for refusing it.
    const auto refusal = classify_command(all_lines_answered, state, name);
    if (!refusal) return "pass";
    // There is no default case, so a compiler that checks switches over enums can point out a new
    // refusal. A value outside these cases ends as "?", which matches no table entry and fails the
    // test.
    switch (*refusal) {
        case CommandRefusal::JobRunning:
            return "running";
        case CommandRefusal::StillMoving:
            return "moving";
        case CommandRefusal::JobInProgress:
            return "job";
        case CommandRefusal::InAlarm:
            return "alarm";
    }
    return "?";
}

// Expected words for one command name. Idle and running have one column each, because unanswered
// lines must make no difference there; they matter only while paused.
struct Row {
    const char* name;
    // Idle, running, paused with every line answered, paused with a line waiting.
    const char* idle;
    // "running" tells the user to pause first, "job" marks commands that stay refused until the
    // job is over.
    const char* running;
    const char* paused_answered;
    // A paused job with a line still waiting may have moves under way, so an ordinary command gets
    // "moving" here but passes once every line is answered.
    const char* paused_waiting;
};

// Names match as a whole and with exact case. "jog:stop" is always allowed while "jog" is gated,
// and "stop " with a trailing space falls into the last group like an unknown name. That group is
// the default: a new command is held back during a job unless it is listed as always allowed.
const Row kRows[] = {
    // Always allowed.
    {"stop", "pass", "pass", "pass", "pass"},
    {"pause", "pass", "pass", "pass", "pass"},
    {"reset", "pass", "pass", "pass", "pass"},
    {"resume", "pass", "pass", "pass", "pass"},
    {"feedhold", "pass", "pass", "pass", "pass"},
    {"cyclestart", "pass", "pass", "pass", "pass"},
    {"statusreport", "pass", "pass", "pass", "pass"},
    {"reset:unlock", "pass", "pass", "pass", "pass"},
    {"jog:stop", "pass", "pass", "pass", "pass"},
    {"jogCancel", "pass", "pass", "pass", "pass"},
    {"gcode:stop", "pass", "pass", "pass", "pass"},
    {"gcode:pause", "pass", "pass", "pass", "pass"},
    {"gcode:resume", "pass", "pass", "pass", "pass"},
    {"gcode:singleblock", "pass", "pass", "pass", "pass"},
    {"feeder:start", "pass", "pass", "pass", "pass"},
    {"feeder:stop", "pass", "pass", "pass", "pass"},
    {"feedOverride", "pass", "pass", "pass", "pass"},
    {"rapidOverride", "pass", "pass", "pass", "pass"},
    {"spindleOverride", "pass", "pass", "pass", "pass"},
    {"autolevel:stop", "pass", "pass", "pass", "pass"},
    {"autolevel:saveToFile", "pass", "pass", "pass", "pass"},
    {"autolevel:loadFromFile", "pass", "pass", "pass", "pass"},
    {"autolevel:getProbeState", "pass", "pass", "pass", "pass"},
    // Job commands.
    {"job:create", "pass", "job", "job", "job"},
    {"job:update", "pass", "job", "job", "job"},
    {"job:load", "pass", "job", "job", "job"},
    {"job:unload", "pass", "job", "job", "job"},
    {"job:start", "pass", "job", "job", "job"},
    {"job:startFrom", "pass", "job", "job", "job"},
    {"autolevel:start", "pass", "job", "job", "job"},
    // Every other name, known or not.
    {"gcode:start", "pass", "running", "pass", "moving"},
    {"homing", "pass", "running", "pass", "moving"},
    {"macro:run", "pass", "running", "pass", "moving"},
    {"jog", "pass", "running", "pass", "moving"},
    {"settings:read", "pass", "running", "pass", "moving"},
    {"", "pass", "running", "pass", "moving"},
    // Case and surrounding text matter.
    {"Stop", "pass", "running", "pass", "moving"},
    {"JOB:START", "pass", "running", "pass", "moving"},
    {"stop ", "pass", "running", "pass", "moving"},
    {"job:start:x", "pass", "running", "pass", "moving"},
};

// Checks each row six times: three states, each with and without waiting lines. The idle and
// running columns are used twice, which proves that the flag has no effect in those states.
TEST(ClassifyCommand, EachNameInEachState) {
    for (const Row& row : kRows) {
        // All rows run in one test, so the trace is what tells which command a failure belongs to;
        // the quotes make trailing spaces visible.
        SCOPED_TRACE(std::string("command \"") + row.name + "\"");
        EXPECT_EQ(verdict(true, WorkflowState::Idle, row.name), row.idle);
        EXPECT_EQ(verdict(false, WorkflowState::Idle, row.name), row.idle);
        EXPECT_EQ(verdict(true, WorkflowState::Running, row.name), row.running);
        EXPECT_EQ(verdict(false, WorkflowState::Running, row.name), row.running);
        EXPECT_EQ(verdict(true, WorkflowState::Paused, row.name), row.paused_answered);
        EXPECT_EQ(verdict(false, WorkflowState::Paused, row.name), row.paused_waiting);
    }
}

TEST(ClassifyCommand, RefusalsCarryTheirCodes) {
    // The numbers are fixed as well as the names, so reordering the enumerators breaks this test.
    // The three calls are chosen to be refused, since the result is dereferenced without a check.
    EXPECT_EQ(static_cast<int>(*classify_command(true, WorkflowState::Running, "homing")), 0);
    EXPECT_EQ(static_cast<int>(*classify_command(false, WorkflowState::Paused, "homing")), 1);
    EXPECT_EQ(static_cast<int>(*classify_command(true, WorkflowState::Paused, "job:start")), 2);
}

// In alarm the machine takes no G-code and the feeder writes nothing: what
// would move, zero, probe or feed lines is refused here with a reason, and
// what unlocks, homes, resets, stops, reads or writes settings passes.
TEST(ClassifyInAlarm, WhatAMachineInAlarmRefuses) {
    struct Case {
        const char* name;
        const char* alarm;  // the verdict in alarm; every other state passes
    };
    // The default is the reverse of the one in classify_command: a name that is not listed passes,
    // as "Jog" and "gcode " show. A new command that moves the machine or feeds lines must
    // therefore be added to the refused names. Pairs such as spindle:on and spindle:off show that
    // the part after the colon counts, and that switching off stays possible in alarm.
    const Case cases[] = {
        {"jog", "alarm"},          {"jog:start", "alarm"},    {"move:to", "alarm"},
        {"wcs:zero", "alarm"},     {"wcs:select", "alarm"},   {"probe:run", "alarm"},
        {"probe:axis", "alarm"},   {"macro:run", "alarm"},    {"tool:change", "alarm"},
        {"spindle:on", "alarm"},   {"lasertest:on", "alarm"}, {"laserpointer:on", "alarm"},
        {"autolevel:start", "alarm"}, {"gcode", "alarm"},     {"feeder:feed", "alarm"},
        {"unlock", "pass"},        {"homing", "pass"},        {"reset", "pass"},
        {"reset:unlock", "pass"},  {"statusreport", "pass"},  {"stop", "pass"},
        {"feeder:stop", "pass"},   {"settings:read", "pass"}, {"settings:write", "pass"},
        {"sleep", "pass"},         {"spindle:off", "pass"},   {"lasertest:off", "pass"},
        {"jog:stop", "pass"},      {"Jog", "pass"},           {"gcode ", "pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("command \"") + c.name + "\"");
        // A refusal with another reason turns into "?", so the test fails if the gate refuses but
        // names the wrong cause.
        const auto verdict_in = [&](std::string_view state) {
            auto refusal = classify_in_alarm(state, c.name);
            if (!refusal) return std::string("pass");
            return *refusal == CommandRefusal::InAlarm ? std::string("alarm") : std::string("?");
        };
        EXPECT_EQ(verdict_in("Alarm"), c.alarm);
        // Only the exact text "Alarm" triggers the refusal. "Alarm:1" and "alarm" pass like any
        // other state, so a caller has to hand in the state without a sub-code.
        for (std::string_view state : {"Idle", "Hold:0", "Home", "Run", "Alarm:1", "alarm", ""}) {
            EXPECT_EQ(verdict_in(state), "pass") << state;
        }
    }
}

}  // namespace
}  // namespace tessaline::machine
