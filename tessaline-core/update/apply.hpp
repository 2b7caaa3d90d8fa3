#pragma once
// The apply step: the last stage of a core update, run outside the core it
// replaces. It stops the running core, switches the files to the staged
// version, starts the new core and keeps it once "/api/health" reports the
// expected version and stays up; otherwise it puts the old files and core
// back and records the failure, so that version is not offered again.

#include "error.hpp"
#include "update/plan.hpp"

#include <boost/asio/awaitable.hpp>
#include <tessaline/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaline::update {

// Reads a plan file whole: the system's error text when it cannot be read,
// the JSON reader's ("missing field `x`", "duplicate field `x`") when it
// cannot be parsed. Without "timings" the waits are 60/60/60/1 s.
[[nodiscard]] Result<Plan> read_plan(const std::filesystem::path& path);
// The same from the file's text.
[[nodiscard]] Result<Plan> parse_plan(std::string_view text);

// How the server programs are stopped and started around the switch. Both
// are blocking and answer nothing or an error text; the apply step runs them
// off its runtime's threads.
class RestartHandler {
public:
    virtual ~RestartHandler() = default;
    virtual std::expected<void, std::string> stop(const Plan& plan) const = 0;
    virtual std::expected<void, std::string> start(const Plan& plan) const = 0;
};

struct ApplyResult {
    enum class Kind {
        Kept,         // the new core is up and stable
        NotSwitched,  // the running core could not be stopped; nothing was switched
        Reverted,     // the old files and core were put back as far as possible
    };
    Kind kind = Kind::Kept;
    std::string reason;  // empty for Kept

    static ApplyResult kept() { return {Kind::Kept, {}}; }
    static ApplyResult not_switched(std::string reason) { return {Kind::NotSwitched, std::move(reason)}; }
    static ApplyResult reverted(std::string reason) { return {Kind::Reverted, std::move(reason)}; }
    friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

// One GET "/api/health" to the local server at a port: the JSON value of a
// 2xx answer, nothing for any other status or failure. Bounded by the
// request's own time limit.
using HealthRequest = std::function<boost::asio::awaitable<std::optional<json::Value>>(std::uint16_t port)>;

// The time source of the health wait: the steady clock and timer waits, or a
// test's own.
struct ApplyClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
    static ApplyClock steady();
};

// The whole step, once. Nothing is written on success.
// The plan and the handler must outlive the step; the request and the clock
// are kept in it.
boost::asio::awaitable<ApplyResult> apply_plan(const Plan& plan, const RestartHandler& handler,
                                               HealthRequest request_health, ApplyClock clock = ApplyClock::steady());

// Puts the old files and core back after `reason`: stops the new core when
// it was started, switches back, records the failure, starts the old core.
// No step stops the others; their errors are only logged.
boost::asio::awaitable<ApplyResult> roll_back(const Plan& plan, const RestartHandler& handler, std::string reason,
                                              bool new_core_started);

// Adds or replaces the failure of the plan's to_version in its settings file,
// stamped now; a failure to write is logged, never returned.
void record_apply_failure(const Plan& plan, const std::string& reason);

}  // namespace tessaline::update
