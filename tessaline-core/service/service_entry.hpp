#pragma once
// The server as systemd runs it (Type=notify): "service run" reports the
// service running, runs the server, and shuts it down when systemd stops it
// (SIGTERM) or the machine shuts down.

#include "options/run_args.hpp"
#include "error.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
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

// Starts the server with the service's timings, waits for a stop request,
// shuts the server down. The channel outlives the body.
boost::asio::awaitable<Result<>> service_run_body(RunArgs args, StopChannel& stop);

// The service's entry: takes the run options out of the slot, reports
// "READY=1", runs the body, reports "STOPPING=1", and logs ERROR
// "service failed: {}" when any of that failed. Its error is returned too,
// so that the process ends with 1 and systemd's Restart=on-failure applies.
[[nodiscard]] Result<> service_main();

// The "service run" action: sets up logging, fills the run-options slot,
// runs service_main on its own thread while this thread hands SIGTERM and
// SIGINT to the control handler as Stop. Without NOTIFY_SOCKET (not started
// by systemd) "IO error in systemd call".
[[nodiscard]] Result<> start_service_dispatcher(const RunArgs& args);

}  // namespace tessaline
