#pragma once
// What the people watching a job are told: for every machine event of the
// mode in use, the job event for the apps ("job:event"), the push
// notification and the Live Activity messages, handed to bounded queues so
// that a slow relay or driver never holds back the reading of machine events.

#include "push/live_activity.hpp"
#include "push/notification.hpp"
#include "push/push_dispatch.hpp"
#include "push/push_send.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "state/machine_event.hpp"
#include "time_text.hpp"

#include <tessaline/json/value.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::push {

inline constexpr std::size_t kAppEventQueueCapacity = 256;

// The job-events task's state between events.
struct JobEventsState {
    LiveActivitySlot activity;
    std::string machine_name;
};

// A job event's port and notification.
struct JobNotification {
    std::string port;
    Notification notification;
};

struct JobPushes {
    std::vector<LiveActivityMessage> activities;
    std::optional<JobNotification> notification;
};

// The four kinds that are told: paused, completed, piece completed, alarm.
std::optional<JobNotification> job_notification_text(const MachineEvent& event, std::string_view machine_name);
// {"body", "event", "port", "title"}.
json::Value job_event_payload(std::string_view port, const Notification& notification);
std::optional<ActivityTarget> device_activity_target(const pairing::PairedDevice& device);
std::vector<ActivityTarget> live_activity_targets(pairing::PairingService& pairing);
JobPushes job_event_to_pushes(JobEventsState& state, const MachineEvent& event, std::int64_t now_ms,
                              const std::vector<ActivityTarget>& targets);

// Puts `item` on `queue` without waiting; a full queue drops it with a WARN
// naming `what`.
template <typename T>
void drop_when_full(const QueueSender<T>& queue, T item, std::string_view what);

struct JobEventsSetup {
    std::string machine_name;
    BroadcastReceiver<MachineEvent> events;
    QueueSender<json::Value> app_events;
    PushHandles push;
    WallClock clock;
    ShutdownReceiver shutdown;
};

// Starts `push_dispatch` on the push queue, then reads machine events until
// the shutdown or the channel's end.
boost::asio::awaitable<void> job_events_task(JobEventsSetup setup);

}  // namespace tessaline::push
