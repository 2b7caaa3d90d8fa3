/*
 * Feeds hand-made job progress and times to the Live Activity functions and checks the messages
 * they return, with no clock and no network. The content tests look at one progress value at a
 * time. The throttle, start and end tests pass a LiveActivitySlot through a series of calls,
 * because the slot remembers what was last sent and when the job began. The order of calls and the
 * growing times therefore matter: the first progress fills the slot, later calls are measured
 * against it, and the end clears it.
 */
#include "push/live_activity.hpp"

#include <gtest/gtest.h>

namespace tessaline::push {
namespace {

// Epoch time in milliseconds and a whole number of seconds, so T0 / 1000 loses nothing and a few
// added milliseconds vanish in the division: (T0 + 2) / 1000 equals T0 / 1000.
constexpr std::int64_t T0 = 1'767'225'600'000;

// The counts stay at 10 of 100 whatever progress is passed, so a result of 0.1 from another
// progress value shows that the counts were used. A piece brings a piece count of 3 with it, and
// without one both stay empty.
tessaline::JobProgress running(double progress, std::optional<std::uint32_t> piece = std::nullopt) {
    tessaline::JobProgress p;
    p.port = "/dev/ttyUSB0";
    p.phase = JobPhase::Running;
    p.received = 10;
    p.total = 100;
    p.progress = progress;
    p.piece = piece;
    p.piece_count = piece ? std::optional<std::uint32_t>(3) : std::nullopt;
    return p;
}

// The first target is for starting an activity and the second for updating a running one. This
// device has both, while kStarter can only be started.
const ActivityTarget kUpdater{"both", RelayTarget{"https://r", "s1"}, RelayTarget{"https://r", "u1"}};
const ActivityTarget kStarter{"start-only", RelayTarget{"https://r", "s2"}, std::nullopt};

TEST(LiveActivityContent, ProgressIsRoundedToThreeDecimalsAndClamped) {
    // Rounding goes to the nearest thousandth: 0.12345 is 123.45 thousandths and becomes 0.123,
    // 0.1236 is 123.6 and becomes 0.124. Values outside 0 to 1 land on the nearer bound.
    for (auto [given, shown] : {std::pair{0.12345, 0.123}, {0.1236, 0.124}, {1.7, 1.0}, {-0.2, 0.0}}) {
        EXPECT_DOUBLE_EQ(live_activity_content_state(running(given), T0).progress, shown) << given;
    }
}

TEST(LiveActivityContent, ProgressFromTheCountsWhenAbsentOrNotFinite) {
    auto p = running(0);
    p.progress.reset();
    EXPECT_DOUBLE_EQ(live_activity_content_state(p, T0).progress, 0.1);
    // 150 of 100 would be 1.5, so the fraction taken from the counts is clamped too. A total of 0
    // must give 0 and not a division by zero.
    p.received = 150;
    EXPECT_DOUBLE_EQ(live_activity_content_state(p, T0).progress, 1.0);
    p.total = 0;
    EXPECT_DOUBLE_EQ(live_activity_content_state(p, T0).progress, 0.0);
    // NaN compares false with both bounds, so clamping alone would let it through. It has to count
    // as absent, and with the total still 0 the counts then give 0.
    p.progress = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DOUBLE_EQ(live_activity_content_state(p, T0).progress, 0.0);
}

TEST(LiveActivityContent, EstimatedEndReasonToolAndPieces) {
    auto p = running(0.5, 2);
    // Remaining time comes in milliseconds and the end goes out in whole seconds: T0 + 61,500 ms
    // is 1,767,225,661.5 s, cut to 1,767,225,661.
    p.remaining_time = 61'500;
    p.hold_reason = "M6";
    p.tool = "laser";
    auto c = live_activity_content_state(p, T0);
    EXPECT_EQ(c.estimated_end, (T0 + 61'500) / 1000);
    EXPECT_FALSE(c.reason);  // only outside running
    EXPECT_EQ(c.tool, ActivityTool::Laser);
    EXPECT_EQ(c.piece, 2u);
    EXPECT_EQ(c.piece_count, 3u);
    p.phase = JobPhase::Paused;
    c = live_activity_content_state(p, T0);
    EXPECT_FALSE(c.estimated_end);
    EXPECT_EQ(c.reason, "M6");
    p.piece_count = 1;  // a single piece shows no pieces
    p.remaining_time = 0;
    // The tool name is matched with its case, so "Laser" is not the laser and falls back to the
    // spindle.
    p.tool = "Laser";
    c = live_activity_content_state(p, T0);
    EXPECT_FALSE(c.piece);
    EXPECT_EQ(c.tool, ActivityTool::Spindle);
}

TEST(LiveActivityThrottle, UpdatesAreDueByTimeAndChange) {
    struct Case {
        std::int64_t after_ms;
        double progress;
        bool sent;
    };
    // Each case is measured against 0.1 sent at T0. Before 10 s even a jump to 0.9 waits. From 10
    // s a change of 0.06 is enough but 0.04 is not, from 30 s 0.02 is enough but 0.005 is not, and
    // at 120 s an update goes out with no change at all.
    for (const auto& c : {Case{5000, 0.9, false}, Case{9999, 0.6, false}, Case{10000, 0.16, true},
                          Case{10000, 0.14, false}, Case{30000, 0.12, true}, Case{30000, 0.105, false},
                          Case{119999, 0.1, false}, Case{120000, 0.1, true}}) {
        // A fresh slot for each case keeps an update sent in one row from moving the baseline of
        // the next.
        LiveActivitySlot slot;
        auto first = live_activity_on_progress(slot, running(0.1), T0, {kUpdater});
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].urgent, true);
        auto next = live_activity_on_progress(slot, running(c.progress), T0 + c.after_ms, {kUpdater});
        EXPECT_EQ(next.size(), c.sent ? 1u : 0u) << c.after_ms << " ms, " << c.progress;
        if (c.sent) {
            EXPECT_EQ(next[0].urgent, false);
        }
    }
}

TEST(LiveActivityThrottle, PhaseAndPieceChangesGoAtOnce) {
    LiveActivitySlot slot;
    live_activity_on_progress(slot, running(0.1, 1), T0, {kUpdater});
    // One millisecond after the last message and with the same progress, time and change would
    // both hold this back. A new piece passes the throttle but stays non-urgent, while a new phase
    // is urgent as well.
    auto piece = live_activity_on_progress(slot, running(0.1, 2), T0 + 1, {kUpdater});
    ASSERT_EQ(piece.size(), 1u);
    EXPECT_EQ(piece[0].urgent, false);
    auto paused = running(0.1, 2);
    paused.phase = JobPhase::Paused;
    auto phase = live_activity_on_progress(slot, paused, T0 + 2, {kUpdater});
    ASSERT_EQ(phase.size(), 1u);
    EXPECT_EQ(phase[0].urgent, true);
    EXPECT_EQ(phase[0].content.phase, ActivityPhase::Paused);
    // The content goes stale 300 seconds after the time of sending, counted in seconds.
    EXPECT_EQ(phase[0].stale_date, (T0 + 2) / 1000 + 300);
}

TEST(LiveActivityStart, APushToStartComesOnceAfterFifteenSeconds) {
    LiveActivitySlot slot;
    std::vector targets{kUpdater, kStarter};
    auto first = live_activity_on_progress(slot, running(0.1), T0, targets);
    ASSERT_EQ(first.size(), 1u);  // the updater only: too early to start
    EXPECT_EQ(first[0].device_id, "both");
    // Neither rule fires here: a start needs 15,000 ms since the first progress, and the unchanged
    // progress needs 120 s for an update.
    EXPECT_TRUE(live_activity_on_progress(slot, running(0.1), T0 + 14999, targets).empty());
    auto started = live_activity_on_progress(slot, running(0.1), T0 + 15000, targets);
    // The device with both targets gets no start, since it already has an update target, and its
    // own update is not due yet.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].device_id, "start-only");
    EXPECT_EQ(started[0].event, ActivityEvent::Start);
    EXPECT_EQ(started[0].registration, ActivityKind::Start);
    // The flag is optional. This check asks for it to be absent, whereas comparing it with false
    // elsewhere asks for a value that is present and false.
    EXPECT_FALSE(started[0].urgent);
    EXPECT_FALSE(started[0].dismissal_date);
    // never a second start in this job, even with a due update
    auto later = live_activity_on_progress(slot, running(0.9), T0 + 200000, targets);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].device_id, "both");
}

TEST(LiveActivityEnd, EndsByHowTheJobEnded) {
    struct Case {
        const char* name;
        bool alarm_first;
        JobEnd end;
        ActivityPhase phase;
        double progress;
        std::int64_t dismissal_after;
    };
    // Completion lifts progress from 0.4 to 1.0, but after an alarm the alarm phase and the 0.4
    // stay, however the job ended. A plain stop may be dismissed at the moment of the end, and the
    // other endings stay for 900 seconds.
    for (const auto& c : {Case{"completed", false, JobEnd::Completed, ActivityPhase::Finished, 1.0, 900},
                          Case{"stopped", false, JobEnd::Stopped, ActivityPhase::Stopped, 0.4, 0},
                          Case{"completed after an alarm", true, JobEnd::Completed, ActivityPhase::Alarm, 0.4, 900},
                          Case{"stopped after an alarm", true, JobEnd::Stopped, ActivityPhase::Alarm, 0.4, 900}}) {
        LiveActivitySlot slot;
        auto p = running(0.4);
        // Gives the running job an estimated end, so the later checks show that the alarm and the
        // end really drop it.
        p.remaining_time = 5000;
        live_activity_on_progress(slot, p, T0, {kUpdater});
        if (c.alarm_first) {
            auto alarm = live_activity_on_alarm(slot, T0 + 1, {kUpdater});
            ASSERT_EQ(alarm.size(), 1u);
            EXPECT_EQ(alarm[0].content.phase, ActivityPhase::Alarm);
            EXPECT_FALSE(alarm[0].content.estimated_end);
        }
        // Two targets go in and one message comes out: a device that has only a start target has
        // nothing to end.
        auto end = live_activity_on_end(slot, c.end, T0 + 2000, {kUpdater, kStarter});
        ASSERT_EQ(end.size(), 1u) << c.name;
        EXPECT_EQ(end[0].event, ActivityEvent::End);
        EXPECT_EQ(end[0].content.phase, c.phase) << c.name;
        EXPECT_DOUBLE_EQ(end[0].content.progress, c.progress) << c.name;
        EXPECT_EQ(end[0].dismissal_date, (T0 + 2000) / 1000 + c.dismissal_after) << c.name;
        EXPECT_FALSE(end[0].stale_date);
        EXPECT_FALSE(end[0].urgent);
        EXPECT_FALSE(end[0].content.estimated_end);
        // The end empties the slot, so progress after it counts as the first of a new job.
        EXPECT_FALSE(slot.state);
    }
}

// An empty slot means no job has been shown, so an alarm or an end has nothing to change and sends
// nothing.
TEST(LiveActivityEnd, NothingBeforeTheFirstProgress) {
    LiveActivitySlot slot;
    EXPECT_TRUE(live_activity_on_alarm(slot, T0, {kUpdater}).empty());
    EXPECT_TRUE(live_activity_on_end(slot, JobEnd::Completed, T0, {kUpdater}).empty());
}

TEST(LiveActivityThrottle, ADueUpdateWithoutTargetsStillCounts) {
    LiveActivitySlot slot;
    EXPECT_TRUE(live_activity_on_progress(slot, running(0.1), T0, {}).empty());
    // The first update is recorded as sent although nobody received it. That is why the device
    // added 5 s later still waits, and why its message at 10 s, with a change of 0.1, is not
    // urgent as a first one would be.
    ASSERT_TRUE(slot.state && slot.state->last_sent);
    // a device that registers meanwhile gets the next update the throttle lets through
    EXPECT_TRUE(live_activity_on_progress(slot, running(0.12), T0 + 5000, {kUpdater}).empty());
    auto next = live_activity_on_progress(slot, running(0.2), T0 + 10000, {kUpdater});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].urgent, false);
}

}  // namespace
}  // namespace tessaline::push
