#pragma once
// Installing the staged update: the machine gate, the three ways (the
// platform's own task, a driver switched in process, a hand-over to the apply
// helper), the take-over watch and the install window, and an app's request.

#include "runtime/task.hpp"
#include "update/install_blocker.hpp"
#include "update/updater.hpp"

#include <tessaline/json/value.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline::update {

// The machine side's current state: native mode's summary at once, or the
// driver's health answer (2xx JSON of any shape) within 3 s; none otherwise.
// Takes no updater lock.
boost::asio::awaitable<std::optional<json::Value>> update_gate(const DriverLink& machine,
                                                               UpdateTransport::DriverHealth driver_health);

// The gate's answer judged with the install's quiet period.
boost::asio::awaitable<std::optional<InstallBlocker>> current_install_blocker(std::shared_ptr<Updater> updater);

// Half-open [start, end), wrapping past midnight when end < start.
bool in_install_window(std::uint16_t start, std::uint16_t end, std::uint16_t minute);
// Now outside the window, else the window's end.
std::int64_t retry_after_window(const UpdaterClock& clock, std::uint16_t start, std::uint16_t end);

// Arms a watch that gives the hand-over up unless the helper takes over in
// time; a later hand-over disarms it.
void start_helper_takeover_watch(const boost::asio::any_io_executor& executor, std::shared_ptr<Updater> updater,
                                 std::string version);
boost::asio::awaitable<void> helper_takeover_watch(std::string version, std::shared_ptr<Updater> updater,
                                                   std::uint64_t count);

// Restarts the driver (native mode: sends nothing) and waits until it runs
// and stays up; the error text otherwise.
boost::asio::awaitable<std::optional<std::string>> restart_driver_and_wait(std::shared_ptr<Updater> updater);

// One attempt, recorded in the state and the settings; gives the permit back.
boost::asio::awaitable<void> update_install(std::shared_ptr<Updater> updater, StagedUpdate staged,
                                            WorkPermit::Holder permit);

struct InstallRefusal {
    enum class Kind : std::uint8_t { Unmanaged, NothingToInstall, Busy, NeedsAdmin, Blocked };
    Kind kind = Kind::Busy;
    std::string text;  // Unmanaged: the reason; NeedsAdmin: the platform's text
    InstallBlocker blocker = InstallBlocker::DriverUnavailable;
};
std::string_view install_refusal_code(const InstallRefusal& refusal);
std::string install_refusal_text(const InstallRefusal& refusal);

// The acknowledged codes of an install request body; zero bytes are none.
// The reader's fault text with its place.
std::expected<std::vector<std::string>, std::string> read_install_request(std::string_view body);

// Refused, or accepted with the status (the install runs on a task of its
// own, which owns the permit).
boost::asio::awaitable<std::variant<json::Value, InstallRefusal>> handle_install_request(
    std::shared_ptr<Updater> updater, std::vector<std::string> acknowledged);

// The updater task's install half of a cycle: hold, gate, install.
boost::asio::awaitable<void> install_cycle(std::shared_ptr<Updater> updater, StagedUpdate staged, ClockReading now,
                                           bool held);

}  // namespace tessaline::update
