#pragma once
// The updater's engine: the long-lived task that checks on schedule, one
// update check, and the download task that a check starts.

#include "runtime/task.hpp"
#include "update/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tessaline::update {

// One check with the permit already taken: fetches and verifies the
// channel's manifest pair, chooses what this system needs, records it and
// starts the download, to which it hands the permit; otherwise the permit is
// given back before it returns.
boost::asio::awaitable<void> update_check_loop(std::shared_ptr<Updater> updater, WorkPermit::Holder permit,
                                               bool asked_by_app);

// Downloads and verifies the chosen update, then gives the permit back.
boost::asio::awaitable<void> update_check_task(std::shared_ptr<Updater> updater, AvailableUpdate update,
                                               WorkPermit::Holder permit);

// Every cycle: a check when one is due and the policy allows it, and the
// administrator test of a staged update. Ends on shutdown.
boost::asio::awaitable<void> updater_task(std::shared_ptr<Updater> updater, ShutdownReceiver shutdown);

}  // namespace tessaline::update
