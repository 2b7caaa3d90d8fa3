/*
 * Turns driver status codes into words and builds two records a run starts from: the driver link
 * of native mode and an event bus with no session yet. Both are made by opening channels and
 * keeping the ends that later users need. The start time is set by its first reader.
 */
#include "state/app_state.hpp"

#include "time_text.hpp"

namespace tessaline {

std::string_view driver_status_name(std::uint16_t code) {
    switch (code) {
        case 0: return "starting";
        case 1: return "running";
        case 2: return "degraded";
        case 3: return "restarting";
        // Code 4 ends here, and so does a code outside the table.
        default: return "stopped";
    }
}

DriverLink native_driver_link(WatchReceiver<MachineStateSummary> state_summary) {
    auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{1, 0});
    auto [job_tx, job_rx] = watch_channel<bool>(false);
    job_tx.close();  // never changes
    auto [restart_tx, restart_rx] = bounded_queue<DriverRestartRequest>(1);
    restart_rx.close();  // nobody restarts a driver in native mode: requests fail at once
    DriverLink link;
    link.core_key = std::make_shared<const std::string>();
    link.driver_status = std::move(status_rx);
    link.job_active = std::move(job_rx);
    link.restart = std::move(restart_tx);
    // A link gets copied, so the sender is shared and lives as long as the last copy.
    link.native = NativeExtras{std::move(state_summary), std::make_shared<WatchSender<DriverStatus>>(std::move(status_tx))};
    return link;
}

std::shared_ptr<MachineEventBus> new_machine_event_bus() {
    auto bus = std::make_shared<MachineEventBus>();
    auto [link_tx, link_rx] = watch_channel<DriverLinkState>(DriverLinkState{});
    bus->link_state = std::move(link_tx);
    auto [events_tx, events_rx] = broadcast_channel<MachineEvent>(1024);
    bus->machine_events = std::move(events_tx);
    return bus;
}

std::int64_t started_at_ms() {
    // Initialised once even if threads race here; later clock changes do not move it.
    static const std::int64_t first = wall_clock_ms();
    return first;
}

}  // namespace tessaline
