/*
 * Settles how an update ended and passes the result on to paired devices. The confirming coroutine
 * compares the saved marker with the installed version, waits out the confirm time for a success,
 * clears the marker and publishes the outcome on the updater's channel. The long-lived task
 * receives outcomes, turns each into a notification and finishes sending it before it takes the
 * next.
 */
#include "update/outcome_task.hpp"

#include "update/updater_log.hpp"
#include "logging/logging.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace tessaline::update {
namespace {

}  // namespace

UpdateOutcome install_outcome_from_marker(const InstallingMarker& marker, std::string_view running) {
    auto kind = running == marker.to ? UpdateOutcome::Kind::Installed : UpdateOutcome::Kind::RolledBack;
    return UpdateOutcome{kind, marker.from, marker.to};
}

BroadcastReceiver<UpdateOutcome> subscribe_outcomes(const Updater& updater) { return updater.outcomes.subscribe(); }

boost::asio::awaitable<void> confirm_install_outcome(std::shared_ptr<Updater> updater) {
    struct Seen {
        InstallingMarker marker;
        std::string installed;
    };
    // Marker and version are copied in one with_state call, so they belong together, and the state
    // is not held during the wait below.
    auto seen = updater->with_state([](UpdaterState& state) -> std::optional<Seen> {
        if (!state.settings.installing) return std::nullopt;
        return Seen{*state.settings.installing, state.installed.version};
    });
    if (!seen) co_return;
    auto outcome = install_outcome_from_marker(seen->marker, seen->installed);
    // A rollback is reported at once; only a success has to outlast the wait. The marker stays set
    // meanwhile.
    if (outcome.kind == UpdateOutcome::Kind::Installed) co_await sleep_for(updater->config.timings.confirm_after);
    // The state may have changed during the wait. A marker that was cleared or belongs to another
    // install compares unequal, and then nothing is cleared or sent.
    bool same = updater->with_state([&](UpdaterState& state) { return state.settings.installing == seen->marker; });
    if (!same) co_return;
    set_installing(*updater, std::nullopt);
    updater->outcomes.send(outcome);
}

push::Notification outcome_notification(const UpdateOutcome& outcome, const std::string& machine_name) {
    bool installed = outcome.kind == UpdateOutcome::Kind::Installed;
    push::Notification notification;
    std::string title = installed ? "Server updated" : "Server update cancelled";
    // An empty machine name leaves out both this suffix and the "machine" extra below.
    notification.title = machine_name.empty() ? title : fmt::format("{} on {}", title, machine_name);
    notification.body =
        installed ? fmt::format("Tessaline Server {} is installed and running.", outcome.to)
                  : fmt::format("Version {} did not start properly, so version {} was put back. Nothing else changed.",
                                outcome.to, outcome.from);
    notification.extras.emplace_back("outcome", installed ? "installed" : "rolled-back");
    notification.extras.emplace_back("version", outcome.to);
    notification.extras.emplace_back("previousVersion", outcome.from);
    if (!machine_name.empty()) notification.extras.emplace_back("machine", machine_name);
    notification.event = "update";
    notification.collapse_id = "update";
    return notification;
}

boost::asio::awaitable<void> update_outcome_task(BroadcastReceiver<UpdateOutcome> outcomes, push::PushHandles handles,
                                                 std::string machine_name, ShutdownReceiver shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        // Checked before each wait, so a shutdown that is already set, or whose sender is gone,
        // ends the task without waiting for another change.
        if (!shutdown.sender_alive() || shutdown.get()) co_return;
        // The index follows the operand order: 0 means the shutdown side finished first, 1 an
        // outcome or a receive error.
        auto next = co_await (shutdown.changed() || outcomes.recv());
        if (next.index() == 0) co_return;
        auto& received = std::get<1>(next);
        if (!received) {
            // Lagging is the one receive error that lets the loop go on; others end the task.
            if (received.error().kind == RecvErrorKind::Lagged) continue;
            co_return;
        }
        updater_log()->info("telling paired devices: {}", outcome_text(*received));
        // push_send_all keeps a reference: the notification lives here
        auto notification = outcome_notification(*received, machine_name);
        auto push = push::push_send_all(handles, notification);
        co_await std::move(push);
    }
}

}  // namespace tessaline::update
