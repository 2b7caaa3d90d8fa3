/*
 * Checks the short summary of the hub's state: whether the machine is held or idle, which job is
 * in progress, and when someone last acted by hand. The tests start from open_port(), change
 * single inputs, and pass them to state_summary_json, which works from those inputs alone. Results
 * are compared as JSON text where the whole form matters and member by member where it does not.
 * Times go through the same text form that TimeTextValue tests at its limits.
 */
#include "native/hub/state_summary.hpp"

#include "build_version.hpp"

#include <gtest/gtest.h>

#include <tessaline/json/writer.hpp>

#include <limits>
#include <string>

namespace tessaline::hub {
namespace {

std::string summary_text(const json::Value& value) { return json::write_value(value); }

// An open port with no job and no pieces. Tests override what they need; the protocol object goes
// into the summary as given.
SummaryInputs open_port(std::string state, std::uint32_t sub_state = 0) {
    SummaryInputs inputs;
    inputs.port_open = true;
    inputs.snapshot.status.state = std::move(state);
    inputs.snapshot.status.sub_state = sub_state;
    inputs.protocol = json::Object{{"name", "tessaline"}};
    return inputs;
}

TEST(StateSummaryJson, WithNoPortOpenIsIdleWithoutAJob) {
    SummaryInputs inputs = open_port("Run");
    // The snapshot still says Run and Running, as if left from before. The closed port must win
    // over both: idle, not held, no job.
    inputs.port_open = false;
    inputs.snapshot.workflow = cnc::controller::WorkflowState::Running;
    EXPECT_EQ(summary_text(state_summary_json(inputs)),
              R"({"held":false,"job":null,"jobActive":false,"lastManualActivityAt":null,"machineIdle":true,)"
              R"("protocol":{"name":"tessaline"},"status":"ok","version":")" + std::string(kVersion) + R"("})");
}

// Held needs "Hold" with sub-state 0; sub-state 1 means the machine is still slowing down. Idle is
// decided by exclusion: not Hold, Home, Run or Jog, and no spindle turning by M3 or M4. So Alarm,
// Door and the unmatched lower-case "hold" count as idle.
TEST(StateSummaryJson, TellsHeldAndIdleFromTheControllerState) {
    const struct Case {
        const char* name;
        const char* state;
        std::uint32_t sub_state;
        const char* spindle;
        bool held;
        bool idle;
    } cases[] = {
        {"idle", "Idle", 0, "M5", false, true},
        {"idle with the spindle on", "Idle", 0, "M3", false, false},
        {"idle with the spindle reversed", "Idle", 0, "M4", false, false},
        {"a hold in progress", "Hold", 1, "M5", false, false},
        {"a hold complete", "Hold", 0, "M5", true, false},
        {"homing", "Home", 0, "M5", false, false},
        {"running", "Run", 0, "M5", false, false},
        {"jogging", "Jog", 0, "M5", false, false},
        {"state names compare exactly", "hold", 0, "M5", false, true},
        {"an alarm", "Alarm", 0, "M5", false, true},
        {"a door", "Door", 0, "M5", false, true},
    };
    for (const auto& c : cases) {
        auto inputs = open_port(c.state, c.sub_state);
        inputs.snapshot.parser_state.groups = {{"spindle", {c.spindle}}};
        const auto summary = state_summary_json(inputs);
        EXPECT_EQ(summary.find("held")->as_bool(), c.held) << c.name;
        EXPECT_EQ(summary.find("machineIdle")->as_bool(), c.idle) << c.name;
    }
}

TEST(StateSummaryJson, DescribesAJobInProgress) {
    auto inputs = open_port("Hold", 0);
    // A paused program is still an active job; the pause shows in the job's own paused member.
    // Without piece data, pieces is written as null and not left out.
    inputs.snapshot.workflow = cnc::controller::WorkflowState::Paused;
    inputs.snapshot.sender.name = "part.nc";
    inputs.snapshot.sender.received = 12;
    inputs.snapshot.sender.total = 40;
    auto summary = state_summary_json(inputs);
    EXPECT_TRUE(summary.find("jobActive")->as_bool());
    EXPECT_EQ(summary_text(*summary.find("job")), R"({"name":"part.nc","paused":true,"pieces":null,"received":12,"total":40})");

    inputs.snapshot.workflow = cnc::controller::WorkflowState::Running;
    inputs.pieces = json::Object{{"piece", 2}, {"pieceCount", 4}, {"sourceLine", 7}, {"sourceLines", 9}};
    summary = state_summary_json(inputs);
    EXPECT_EQ(summary_text(*summary.find("job")),
              R"({"name":"part.nc","paused":false,"pieces":{"piece":2,"pieceCount":4,"sourceLine":7,"sourceLines":9},)"
              R"("received":12,"total":40})");
}

TEST(StateSummaryJson, ChangesWithTheLastManualActivityAlone) {
    auto inputs = open_port("Idle");
    const auto before = state_summary_json(inputs);
    // Two summaries of the same inputs must be equal, so the summary may hold nothing that changes
    // by itself, such as the current time.
    EXPECT_TRUE(json::equal_by_value(before, state_summary_json(inputs)));
    // Milliseconds since 1970; the last three digits, 123, return as the fraction of the second.
    inputs.last_manual_activity_at = 1700000000123;
    const auto after = state_summary_json(inputs);
    EXPECT_FALSE(json::equal_by_value(before, after));
    EXPECT_EQ(after.find("lastManualActivityAt")->as_string(), "2023-11-14T22:13:20.123Z");
}

// Zero and times before 1970 are real times and are written: -1 is one millisecond before the
// epoch. The limits of the 64-bit range lie hundreds of millions of years away and give null, as a
// missing time does.
TEST(TimeTextValue, IsNullForTimesItCannotWrite) {
    EXPECT_EQ(summary_text(time_text_value(0)), R"("1970-01-01T00:00:00.000Z")");
    EXPECT_EQ(summary_text(time_text_value(-1)), R"("1969-12-31T23:59:59.999Z")");
    EXPECT_EQ(summary_text(time_text_value(std::nullopt)), "null");
    EXPECT_EQ(summary_text(time_text_value(std::numeric_limits<std::int64_t>::max())), "null");
    EXPECT_EQ(summary_text(time_text_value(std::numeric_limits<std::int64_t>::min())), "null");
}

}  // namespace
}  // namespace tessaline::hub
