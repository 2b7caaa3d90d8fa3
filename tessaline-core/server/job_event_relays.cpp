/*
 * Carries job events out of the core through two similar relays, one to the machine service and
 * one to the driver. Each makes a bounded queue, moves the reading end into a spawned task and
 * returns the writing end. The task handle is not kept, so a relay stops through its queue: recv
 * yields nothing once the writers are gone, and the loop ends.
 */
#include "server/job_event_relays.hpp"

#include "push/job_events.hpp"
#include "driver/channel/requests.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"

namespace tessaline {

namespace {

asio::awaitable<void> service_job_event_relay_task(QueueReceiver<json::Value> events, native::ServiceHandle service) {
    while (auto event = co_await events.recv()) service.send(native::message::JobEvent{std::move(*event)});
}

// One event at a time, each offered once; what the driver answers only
// decides the log line.
asio::awaitable<void> tell_apps_job_event_task(QueueReceiver<json::Value> events, std::shared_ptr<MachineEventBus> bus) {
    static const auto log = log_target("tessaline_core::jobs");
    while (auto event = co_await events.recv()) {
        auto outcome = co_await driver_broadcast(bus, "job:event", std::move(*event));
        // A failure is only logged and the loop goes on to the next event, so a refused event does
        // not stop those behind it.
        if (outcome) continue;
        const auto& kind = outcome.error().kind;
        if (std::holds_alternative<driver_request_error::NotConnected>(kind)) {
            log->debug("no driver to tell the apps a job event");
        } else if (const auto* refused = std::get_if<driver_request_error::Refused>(&kind);
                   refused && refused->error.code == "unknown_command") {
            // A refusal with the code unknown_command is expected from such a driver, so it stays
            // at debug level; a refusal with another code falls through to the warning.
            log->debug("this driver tells the apps job events itself");
        } else {
            log->warn("cannot tell the apps a job event: {}", outcome.error().text());
        }
    }
}

}  // namespace

QueueSender<json::Value> spawn_job_event_relay(const boost::asio::any_io_executor& executor,
                                               std::shared_ptr<MachineEventBus> bus) {
    auto [sender, receiver] = bounded_queue<json::Value>(push::kAppEventQueueCapacity);
    spawn_task(executor, "job event relay", tell_apps_job_event_task(std::move(receiver), std::move(bus)));
    return sender;
}

QueueSender<json::Value> spawn_service_job_event_relay(const boost::asio::any_io_executor& executor,
                                                       native::ServiceHandle service) {
    auto [sender, receiver] = bounded_queue<json::Value>(push::kAppEventQueueCapacity);
    spawn_task(executor, "service job event relay", service_job_event_relay_task(std::move(receiver), std::move(service)));
    return sender;
}

}  // namespace tessaline
