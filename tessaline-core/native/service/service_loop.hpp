#pragma once
// The service task's loop: it waits for the first of a message, the
// one-second tick and the shutdown signal, applies what came, runs the
// after-wake steps after every message and every tick, and on shutdown
// closes the open port and waits (briefly) for its I/O thread to end. What a
// message does and what the after-wake steps are belongs to the service
// state behind ServiceCore; the loop itself touches no file, port or network.

#include "machine/native/machine_link.hpp"
#include "native/service/service_handle.hpp"
#include "native/service/service_message.hpp"
#include "runtime/task.hpp"

#include <tessaline/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline::native {

class ServiceCore {
public:
    virtual ~ServiceCore() = default;
    // Once, when the task starts, before anything is waited for.
    virtual void before_loop() {}
    virtual void handle_service_message(ServiceMessage message) = 0;
    virtual void after_wake() = 0;
    struct OpenLink {
        std::string port;
        machine::MachineLink* link = nullptr;
    };
    // The port open at shutdown, if any.
    virtual std::optional<OpenLink> open_link() = 0;
    // At shutdown, first: asks the open port's link to bring the machine to
    // a stop and then to end. True when it was asked: the loop then goes on
    // serving the port's reports (and the results they lead to) until the
    // port's end arrives, for at most `stop_wait`. Requests of the apps are
    // the core's to refuse meanwhile.
    virtual bool stop_machine() { return false; }
    // At shutdown, once the open port's I/O thread has ended (or the wait for
    // it has), each message still in the inbox, in order: the port's end
    // among them.
    virtual void apply_late(ServiceMessage) {}
    // Then the work that must still be done before the task ends (run on the
    // blocking pool and waited for), or none.
    virtual std::move_only_function<void()> final_work() { return {}; }
};

struct ServiceLoopOptions {
    std::chrono::milliseconds tick{1000};
    // How long the shutdown lets the machine take to stop (beyond the I/O
    // thread's own wait for the hold) before it closes the port regardless.
    std::chrono::milliseconds stop_wait{7000};
    // How long the shutdown waits for the open port's I/O thread to end.
    std::chrono::milliseconds close_wait{3000};
    // Picks the branch each pass starts looking at (0, 1 or 2); uniform by default.
    std::function<unsigned()> first_branch;
};

asio::awaitable<void> native_service_task(ServiceCore& core, ServiceInboxReceiver inbox, ShutdownReceiver shutdown,
                                          ServiceLoopOptions options = {});

// The writing ends of the three values in the ServiceHandle; readers are
// woken only when a value really changed.
class ServicePublisher {
public:
    explicit ServicePublisher(json::Value first_summary = json::Value(json::Object{}));

    // A handle over `inbox` and this publisher's values.
    ServiceHandle handle(ServiceInbox inbox) const;

    // Structural JSON equality decides whether the readers wake.
    void publish_summary(json::Value summary);
    void publish_open_port(std::optional<std::string> port);
    // The view is rebuilt only when the key changed (the loaded program's
    // sha256 or none, and the hub's job-change counter).
    struct ViewKey {
        std::optional<std::string> program_sha256;
        std::uint64_t job_changes = 0;
        friend bool operator==(const ViewKey&, const ViewKey&) = default;
    };
    void publish_loaded_job(const ViewKey& key, const std::function<LoadedJobView()>& build);

private:
    WatchSender<json::Value> summary_;
    WatchSender<std::optional<std::string>> open_port_;
    WatchSender<std::shared_ptr<const LoadedJobView>> loaded_job_;
    std::optional<ViewKey> view_key_;
};

}  // namespace tessaline::native
