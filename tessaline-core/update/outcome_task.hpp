#pragma once
// Telling paired devices how an install ended: the outcome confirmed at the
// next start from the installing marker, and the long-lived task that pushes
// every published outcome.

#include "push/notification.hpp"
#include "push/push_send.hpp"
#include "runtime/task.hpp"
#include "update/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tessaline::update {

// Installed when the running version is the marker's to version, else
// rolled back.
UpdateOutcome install_outcome_from_marker(const InstallingMarker& marker, std::string_view running);

BroadcastReceiver<UpdateOutcome> subscribe_outcomes(const Updater& updater);

// Confirms a handed-over install: an installed one only after it kept running
// for the confirm time and while the marker is still the same.
boost::asio::awaitable<void> confirm_install_outcome(std::shared_ptr<Updater> updater);

push::Notification outcome_notification(const UpdateOutcome& outcome, const std::string& machine_name);

// One outcome at a time; the shutdown is watched only between pushes, and
// outcomes missed while behind are skipped silently.
boost::asio::awaitable<void> update_outcome_task(BroadcastReceiver<UpdateOutcome> outcomes, push::PushHandles handles,
                                                 std::string machine_name, ShutdownReceiver shutdown);

}  // namespace tessaline::update
