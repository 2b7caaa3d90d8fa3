#pragma once
// The server as systemd runs it (Type=notify): "service run" reports the
// service running, runs the server, and shuts it down when systemd stops it
// (SIGTERM) or the machine shuts down.

#include "options/run_args.hpp"
#include "error.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tessaline {

// The stop requests from the control handler to the waiting service body:
// empty messages, one receiver, the senders closing it when they go.
class StopChannel {
public:
    void send();
    void close();
    // Until a message arrives (true) or the channel is closed (false).
    bool wait();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t messages_ = 0;
    bool closed_ = false;
};

// The controls a service is sent, by their service-manager codes.
enum ServiceControl : std::uint32_t {
    kControlStop = 1,
    kControlPause = 2,
    kControlContinue = 3,
    kControlInterrogate = 4,
    kControlShutdown = 5,
};

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;

// Stop and Shutdown send one stop request; Interrogate does nothing; each
// answers 0. Any other code answers 120. The handler never reports a state.
std::uint32_t service_control_handler(std::uint32_t control, StopChannel& stop);

// What the body tells the service manager, at the two moments that matter
// to it: once the server serves (its listener bound and accepting), and when
// the shutdown begins.
struct ServiceReports {
    std::function<Result<>()> serving;
    std::function<void()> stopping;
};

// Starts the server with the service's timings, reports it serving, waits
// for a stop request, reports the stop and shuts the server down. A start
// that fails reports nothing; a serving report that fails stops the server
// again and is the body's error. The channel outlives the body.
boost::asio::awaitable<Result<>> service_run_body(RunArgs args, StopChannel& stop, ServiceReports reports);

// The service's entry: takes the run options out of the slot, runs the body
// with "READY=1" and "STOPPING=1" as its reports, and logs ERROR "service
// failed: {}" when any of that failed. Its error is returned too, so that
// the process ends with 1 and systemd's Restart=on-failure applies. systemd
// holds `systemctl start` until READY=1 comes, and a process that ends
// before it is a failed start: READY=1 therefore goes out only once the
// server answers.
[[nodiscard]] Result<> service_main();

// The "service run" action: sets up logging, fills the run-options slot,
// runs service_main on its own thread while this thread hands SIGTERM and
// SIGINT to the control handler as Stop. Without NOTIFY_SOCKET (not started
// by systemd) "IO error in systemd call".
[[nodiscard]] Result<> start_service_dispatcher(const RunArgs& args);

}  // namespace tessaline
