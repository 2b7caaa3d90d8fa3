/*
 * Turns machine events into what apps and phones receive. The task waits for an event, collects
 * the current Live Activity targets, lets job_event_to_pushes decide on the messages, and puts the
 * results on bounded queues without waiting. The deciding functions do no sending, and what has to
 * survive from one event to the next sits in JobEventsState, which the task owns. A notification
 * goes both to the apps' queue and to the push queue, whereas activity messages go to the push
 * queue alone.
 */
#include "push/job_events.hpp"

#include "logging/logging.hpp"
#include "pairing/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessaline::push {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

spdlog::logger& jobs_log() {
    static const Logger logger = log_target("tessaline_core::jobs");
    return *logger;
}

// An empty text counts as absent.
const std::string* present(const std::optional<std::string>& text) {
    // The pointer refers into the optional passed in, so it must not outlive the event that holds
    // the text.
    return text && !text->empty() ? &*text : nullptr;
}

JobNotification told(std::string_view port, std::string_view title, std::string body, std::string_view event,
                     std::optional<std::string> collapse_id, std::string_view machine_name) {
    JobNotification out;
    out.port = std::string(port);
    auto& n = out.notification;
    // With the machine name "Mill", "Job finished" becomes "Job finished on Mill" and a "machine"
    // extra is added ahead of those the caller appends. An empty name leaves out both.
    n.title = machine_name.empty() ? std::string(title) : fmt::format("{} on {}", title, machine_name);
    n.body = std::move(body);
    n.event = std::string(event);
    n.collapse_id = std::move(collapse_id);
    if (!machine_name.empty()) n.extras.emplace_back("machine", json::Value(std::string(machine_name)));
    return out;
}

// What the end of a run with refused lines says in place of "… is done.":
// the operator must not take it for a clean run.
std::string refused_lines_text(const std::string* name, const RefusedLines& refused) {
    // The list must not be empty, since front() on an empty one is undefined; the caller checks
    // this before calling.
    const auto& first = refused.first.front();
    return fmt::format("{} ran to its end, but the controller refused {} {} of it; the first was line {} ({}): {}.",
                       name ? *name : std::string("The program"), refused.count, refused.count == 1 ? "line" : "lines",
                       first.line, first.text, first.error);
}

json::Value refused_lines_json(const RefusedLines& refused) {
    json::Array lines;
    for (const auto& line : refused.first) {
        json::Object entry;
        entry["line"] = json::Value(line.line);
        entry["text"] = json::Value(line.text);
        // A line without a code still gets the member, as null, so each entry has the same four
        // members.
        entry["code"] = line.code ? json::Value(*line.code) : json::Value();
        entry["error"] = json::Value(line.error);
        lines.push_back(json::Value(std::move(entry)));
    }
    return json::Value(std::move(lines));
}

// The members that the apps' job event repeats from the notification.
constexpr std::string_view kEventExtras[] = {"refused", "refusedLines"};

}  // namespace

// Tries the told kinds in turn and returns nothing for the rest, such as progress or a stop. A
// message or name that is absent or empty gives a fixed sentence in the body and no extra, so a
// reader of the extras never meets an empty text there.
std::optional<JobNotification> job_notification_text(const MachineEvent& event, std::string_view machine_name) {
    using namespace machine_event;
    if (const auto* paused = std::get_if<JobPaused>(&event)) {
        const std::string* message = present(paused->message);
        auto out = told(paused->port, "Action needed",
                        message ? fmt::format("{}. Press \u25B6 in the app to continue.", *message)
                                : "The program is paused. Press \u25B6 in the app to continue.",
                        "paused", "paused", machine_name);
        if (message) out.notification.extras.emplace_back("message", json::Value(*message));
        return out;
    }
    if (const auto* completed = std::get_if<JobCompleted>(&event)) {
        const std::string* name = present(completed->name);
        const auto& refused = completed->refused;
        // The wording is chosen in this order: refused lines first, then the named job, then the
        // sentence without a name. A run called "Lid" with no refusals reads "Lid is done."
        std::string body = refused.count > 0 && !refused.first.empty() ? refused_lines_text(name, refused)
                           : name ? fmt::format("{} is done.", *name)
                                  : std::string("The program ran to its last line.");
        auto out = told(completed->port, "Job finished", std::move(body), "completed", std::nullopt, machine_name);
        if (name) out.notification.extras.emplace_back("name", json::Value(*name));
        if (refused.count > 0) {
            out.notification.extras.emplace_back("refused", json::Value(refused.count));
            out.notification.extras.emplace_back("refusedLines", refused_lines_json(refused));
        }
        return out;
    }
    if (const auto* piece = std::get_if<PieceCompleted>(&event)) {
        // In 64 bits: a driver may send the largest 32-bit piece number.
        auto out = told(piece->port, fmt::format("Piece {} done", piece->piece),
                        fmt::format("Next: piece {} of {}.", std::uint64_t{piece->piece} + 1, piece->piece_count),
                        "pieceCompleted", "piece", machine_name);
        out.notification.extras.emplace_back("piece", json::Value(std::uint64_t{piece->piece}));
        out.notification.extras.emplace_back("pieceCount", json::Value(std::uint64_t{piece->piece_count}));
        return out;
    }
    if (const auto* alarm = std::get_if<JobAlarm>(&event)) {
        const std::string* message = present(alarm->message);
        auto out = told(alarm->port, "Machine alarm", message ? *message : "The machine stopped in alarm.", "alarm",
                        std::nullopt, machine_name);
        if (message) out.notification.extras.emplace_back("message", json::Value(*message));
        return out;
    }
    return std::nullopt;
}

json::Value job_event_payload(std::string_view port, const Notification& notification) {
    json::Object payload;
    payload["event"] = json::Value(notification.event);
    payload["port"] = json::Value(std::string(port));
    payload["title"] = json::Value(notification.title);
    payload["body"] = json::Value(notification.body);
    for (const auto& [name, value] : notification.extras) {
        // Copies just the extras listed in kEventExtras. The others, such as "machine" or "piece",
        // reach the phones but not this payload.
        if (std::ranges::find(kEventExtras, name) != std::end(kEventExtras)) payload[name] = value;
    }
    return json::Value(std::move(payload));
}

// Reads the "activity" object among the device's other members. Either registration may be missing
// or unusable, and one is enough; with neither, the device yields no target, so the fan-out never
// meets an empty one.
std::optional<ActivityTarget> device_activity_target(const pairing::PairedDevice& device) {
    auto activity = device.other.find("activity");
    if (activity == device.other.end() || !activity->second.is_object()) return std::nullopt;
    ActivityTarget target{device.device_id, std::nullopt, std::nullopt};
    if (const json::Value* start = activity->second.find("start")) target.start = relay_target(*start);
    if (const json::Value* update = activity->second.find("update")) target.update = relay_target(*update);
    if (!target.start && !target.update) return std::nullopt;
    return target;
}

std::vector<ActivityTarget> live_activity_targets(pairing::PairingService& pairing) {
    std::vector<ActivityTarget> targets;
    auto devices = copy_paired_devices(pairing);
    // When the devices cannot be copied the list is empty: this event's activity messages have no
    // receivers, but its notification still goes out.
    if (!devices) return targets;
    for (const auto& device : *devices)
        if (auto target = device_activity_target(device)) targets.push_back(std::move(*target));
    return targets;
}

// Changes state.activity as it decides, so events must be passed in the order they happened and
// once each. The time and the targets are handed in, which makes the result depend on the
// arguments alone.
JobPushes job_event_to_pushes(JobEventsState& state, const MachineEvent& event, std::int64_t now_ms,
                              const std::vector<ActivityTarget>& targets) {
    JobPushes out;
    if (!is_driver_event_kind(event)) {
        // Forgets the followed job without an end message. The next progress then opens a fresh
        // state, with its own start delay and its own set of started devices.
        state.activity.state.reset();
        return out;
    }
    if (const auto* progress = std::get_if<machine_event::JobProgress>(&event))
        out.activities = live_activity_on_progress(state.activity, progress->progress, now_ms, targets);
    else if (std::holds_alternative<machine_event::JobCompleted>(event))
        out.activities = live_activity_on_end(state.activity, JobEnd::Completed, now_ms, targets);
    else if (std::holds_alternative<machine_event::JobStopped>(event))
        out.activities = live_activity_on_end(state.activity, JobEnd::Stopped, now_ms, targets);
    else if (std::holds_alternative<machine_event::JobAlarm>(event))
        out.activities = live_activity_on_alarm(state.activity, now_ms, targets);
    out.notification = job_notification_text(event, state.machine_name);
    return out;
}

template <typename T>
void drop_when_full(const QueueSender<T>& queue, T item, std::string_view what) {
    if (!queue.try_send(std::move(item))) jobs_log().warn("dropping {}: too many waiting", what);
}
// The template's body is in this source file, so other sources can link only against the
// instantiations named here. A queue of another item type needs its own line.
template void drop_when_full(const QueueSender<json::Value>&, json::Value, std::string_view);
template void drop_when_full(const QueueSender<PushWork>&, PushWork, std::string_view);

// Asio allocates a coroutine frame this large with aligned_alloc and its
// frame's operator delete hands it back to free; GCC 12 pairs the
// allocation with that operator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> job_events_task(JobEventsSetup setup) {
    auto [push_queue, push_receiver] = bounded_queue<PushWork>(kPushQueueCapacity);
    // setup.push is copied rather than moved, because the loop below still reads its pairing
    // pointer for every event.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, push_dispatch(std::move(push_receiver), setup.push),
                          boost::asio::detached);
    JobEventsState state;
    state.machine_name = std::move(setup.machine_name);
    for (;;) {
        // Whichever wait finishes first cancels the other. Index 0 is the shutdown, index 1 the
        // outcome of the receive.
        auto woken = co_await (wait_for_shutdown(setup.shutdown) || setup.events.recv());
        if (woken.index() == 0) co_return;
        auto& received = std::get<1>(woken);
        if (!received) {
            // A closed channel ends the task. After a lag the missed events are gone, so the loop
            // logs their number and carries on with the state it has.
            if (received.error().kind == RecvErrorKind::Closed) co_return;
            if (received.error().kind == RecvErrorKind::Lagged)
                jobs_log().warn("missed {} machine events", received.error().missed);
            continue;
        }
        std::int64_t now = setup.clock();
        // Fetched anew for each event, so a device that registers or leaves during a job is taken
        // into account from the next event on.
        auto targets = live_activity_targets(*setup.push.pairing);
        auto pushes = job_event_to_pushes(state, *received, now, targets);
        if (pushes.notification) {
            auto& [port, notification] = *pushes.notification;
            jobs_log().info("job {} on {}: {}", notification.event, port, notification.body);
            // The payload is built before the next line moves the notification away; swapping the
            // two would send the apps empty texts. Each queue drops on its own, so a full one does
            // not keep the item from the other.
            drop_when_full(setup.app_events, job_event_payload(port, notification), "a job event for the apps");
            drop_when_full(push_queue, PushWork(std::move(notification)), "a job notification");
        }
        // Most progress reports need not produce a message, and an empty list would take up a
        // place in the queue for nothing.
        if (!pushes.activities.empty())
            drop_when_full(push_queue, PushWork(std::move(pushes.activities)), "a Live Activity update");
    }
}
#pragma GCC diagnostic pop

}  // namespace tessaline::push
