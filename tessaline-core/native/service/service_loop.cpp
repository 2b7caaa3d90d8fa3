#include "native/service/service_loop.hpp"

#include "logging/logging.hpp"
#include "machine/native/service_log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

namespace tessaline::native {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

unsigned uniform_branch() {
    thread_local std::minstd_rand random{std::random_device{}()};
    return std::uniform_int_distribution<unsigned>(0, 2)(random);
}

}  // namespace

// Asio allocates a coroutine frame this large with aligned_alloc and its
// frame's operator delete hands it back to free; GCC 12 pairs the
// allocation with that operator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> native_service_task(ServiceCore& core, ServiceInboxReceiver inbox, ShutdownReceiver shutdown,
                                          ServiceLoopOptions options) {
    using Clock = std::chrono::steady_clock;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto pick = options.first_branch ? options.first_branch : uniform_branch;
    // The first tick is due at once; a late one is followed by the missed
    // ones, one per pass, until the schedule has caught up.
    auto next_tick = Clock::now();
    std::optional<ServiceMessage> pending;
    bool inbox_closed = false;
    core.before_loop();
    bool stopping = false;  // the signal changed (or its sender went) while the loop waited
    // Set once the shutdown has asked the machine to stop: the loop serves on
    // until the port has ended or this time has come.
    std::optional<Clock::time_point> machine_stop_until;
    bool closing_told = false;

    for (;;) {
        if (machine_stop_until && (!core.open_link() || Clock::now() >= *machine_stop_until)) break;
        auto ready = [&](unsigned branch) {
            switch (branch) {
            case 0: return pending.has_value();
            case 1: return Clock::now() >= next_tick;
            default: return !machine_stop_until && (stopping || shutdown.has_changed() || !shutdown.sender_alive());
            }
        };
        auto choose = [&]() -> std::optional<unsigned> {
            if (!pending && !inbox_closed) {
                if (auto message = inbox.try_recv()) pending = std::move(*message);
            }
            unsigned first = pick() % 3;
            for (unsigned i = 0; i < 3; ++i) {
                if (ready((first + i) % 3)) return (first + i) % 3;
            }
            return std::nullopt;
        };

        auto branch = choose();
        if (!branch) {
            // The taker keeps what it took even when another branch wins the
            // race, so no message is lost to the race.
            auto take = [&]() -> asio::awaitable<void> {
                auto message = co_await inbox.recv();
                if (message) {
                    pending = std::move(*message);
                } else {
                    inbox_closed = true;  // every sender gone: only the tick and the signal are left
                }
            };
            auto signal = [&]() -> asio::awaitable<void> {
                co_await shutdown.changed();
                stopping = true;
            };
            timer.expires_at(machine_stop_until ? std::min(next_tick, *machine_stop_until) : next_tick);
            if (machine_stop_until) {
                // The signal has been heard: only the port's reports and the tick are awaited.
                if (inbox_closed) {
                    co_await timer.async_wait(asio::use_awaitable);
                } else {
                    co_await (take() || timer.async_wait(asio::use_awaitable));
                }
            } else if (inbox_closed) {
                co_await (timer.async_wait(asio::use_awaitable) || signal());
            } else {
                co_await (take() || timer.async_wait(asio::use_awaitable) || signal());
            }
            continue;
        }
        if (*branch == 2) {
            auto open = core.open_link();
            if (!open) break;
            machine::service_log()->info("closing {}", open->port);
            closing_told = true;
            if (!core.stop_machine()) break;
            machine_stop_until = Clock::now() + options.stop_wait;
            continue;
        }
        if (*branch == 0) {
            core.handle_service_message(std::move(*pending));
            pending.reset();
        } else {
            next_tick += options.tick;
        }
        core.after_wake();
    }

    if (auto open = core.open_link()) {
        if (!closing_told) machine::service_log()->info("closing {}", open->port);
        machine::MachineLink* link = open->link;
        link->close();
        // The I/O thread runs detached: the exit must not overtake it while
        // it still closes the port.
        auto limit = options.close_wait;
        co_await spawn_blocking([link, limit] { return link->wait_ended(limit); });
    }
    // What the port's end left for the history is recorded all the same.
    if (pending) core.apply_late(std::move(*pending));
    while (auto message = inbox.try_recv()) core.apply_late(std::move(*message));
    if (auto work = core.final_work()) co_await spawn_blocking(std::move(work));
}
#pragma GCC diagnostic pop

ServicePublisher::ServicePublisher(json::Value first_summary) {
    auto [summary, summary_rx] = watch_channel<json::Value>(std::move(first_summary));
    auto [port, port_rx] = watch_channel<std::optional<std::string>>(std::nullopt);
    auto [view, view_rx] = watch_channel<std::shared_ptr<const LoadedJobView>>(std::make_shared<const LoadedJobView>());
    summary_ = std::move(summary);
    open_port_ = std::move(port);
    loaded_job_ = std::move(view);
}

ServiceHandle ServicePublisher::handle(ServiceInbox inbox) const {
    return ServiceHandle{std::move(inbox), summary_.subscribe(), open_port_.subscribe(), loaded_job_.subscribe()};
}

void ServicePublisher::publish_summary(json::Value summary) {
    if (json::equal_by_value(summary_.get(), summary)) return;
    summary_.send_replace(std::move(summary));
}

void ServicePublisher::publish_open_port(std::optional<std::string> port) {
    if (open_port_.get() == port) return;
    open_port_.send_replace(std::move(port));
}

void ServicePublisher::publish_loaded_job(const ViewKey& key, const std::function<LoadedJobView()>& build) {
    if (view_key_ == key) return;
    view_key_ = key;
    loaded_job_.send_replace(std::make_shared<const LoadedJobView>(build()));
}

}  // namespace tessaline::native
