#pragma once
// The Live Activity that follows the running job on the phones: what its card
// shows, when an update is worth sending, which device gets a push-to-start
// (once per job, not in its first 15 s) and how it ends. Pure decisions on
// values handed in: no I/O, no lock, no failure.

#include "pairing/push_registration.hpp"
#include "state/machine_event.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::push {

enum class ActivityPhase : std::uint8_t { Running, Paused, Alarm, Finished, Stopped };
std::string_view activity_phase_name(ActivityPhase phase);

enum class ActivityTool : std::uint8_t { Spindle, Laser };

struct ContentState {
    ActivityPhase phase = ActivityPhase::Running;
    double progress = 0;                       // 0 to 1, three decimals
    std::optional<std::int64_t> estimated_end;  // Unix seconds
    std::optional<std::string> reason;
    ActivityTool tool = ActivityTool::Spindle;
    std::optional<std::uint32_t> piece;
    std::optional<std::uint32_t> piece_count;
    friend bool operator==(const ContentState&, const ContentState&) = default;
};

// One paired device's Live Activity registrations.
struct ActivityTarget {
    std::string device_id;
    std::optional<RelayTarget> start;
    std::optional<RelayTarget> update;
    friend bool operator==(const ActivityTarget&, const ActivityTarget&) = default;
};

enum class ActivityEvent : std::uint8_t { Start, Update, End };
std::string_view activity_event_name(ActivityEvent event);

struct LiveActivityMessage {
    ContentState content;
    std::optional<std::int64_t> stale_date;      // Unix seconds
    std::optional<std::int64_t> dismissal_date;  // Unix seconds
    ActivityEvent event = ActivityEvent::Update;
    std::optional<bool> urgent;
    std::string device_id;
    RelayTarget target;
    ActivityKind registration = ActivityKind::Update;
    friend bool operator==(const LiveActivityMessage&, const LiveActivityMessage&) = default;
};

// The Live Activity of the job being followed.
struct LiveActivityState {
    JobProgress progress;
    std::optional<ContentState> last_sent;
    std::int64_t last_sent_at = 0;  // Unix ms
    std::set<std::string> started;  // devices offered a push-to-start
    std::int64_t created_at = 0;    // Unix ms, the job's first progress
};

// The job-events task's slot: no state between jobs.
struct LiveActivitySlot {
    std::optional<LiveActivityState> state;
    std::int64_t start_interval_ms = 15000;
};

enum class StartMode : std::uint8_t { WithStarts, StartsOnly, NoStarts };
enum class JobEnd : std::uint8_t { Completed, Stopped };

ContentState live_activity_content_state(const JobProgress& progress, std::int64_t now_ms);

std::vector<LiveActivityMessage> live_activity_on_progress(LiveActivitySlot& slot, const JobProgress& progress,
                                                           std::int64_t now_ms,
                                                           const std::vector<ActivityTarget>& targets);
std::vector<LiveActivityMessage> live_activity_on_alarm(LiveActivitySlot& slot, std::int64_t now_ms,
                                                        const std::vector<ActivityTarget>& targets);
std::vector<LiveActivityMessage> live_activity_on_end(LiveActivitySlot& slot, JobEnd end, std::int64_t now_ms,
                                                      const std::vector<ActivityTarget>& targets);

// The per-device fan-out of one content.
std::vector<LiveActivityMessage> live_activity_messages(LiveActivitySlot& slot, const ContentState& content,
                                                        std::optional<std::int64_t> stale_date,
                                                        std::optional<std::int64_t> dismissal_date,
                                                        ActivityEvent event, std::optional<bool> urgent, StartMode mode,
                                                        std::int64_t now_ms,
                                                        const std::vector<ActivityTarget>& targets);

}  // namespace tessaline::push
