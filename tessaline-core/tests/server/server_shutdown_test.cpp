#include "server/run.hpp"

#include "pairing/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <chrono>
#include <memory>

namespace tessaline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t kShutdownT0 = 1'767'225'600'000;

pairing::CoreState state_with_one_device() {
    pairing::CoreState core;
    core.secret = std::string(64, 'a');
    core.server_id = "00000000-0000-4000-8000-000000000000";
    core.paired_devices.push_back(
        pairing::PairedDevice{"d1", "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}});
    return core;
}

// A pairing request waits in its long poll, its frame holding the pairing
// service as the route's does, when the server ends: the end must wake it, or
// the waiter map and the frame keep each other (and the connection's buffers)
// alive for good.
TEST(ServerShutdown, EndsTheLongPollsOfPairingRequestsStillWaiting) {
    testing::TempDir dir;
    auto io = std::make_unique<asio::io_context>();
    auto service = pairing::start_pairing(state_with_one_device(), dir / "tessaline-core.json",
                                          [] { return kShutdownT0; }, io->get_executor());
    auto request = service->change([](pairing::PairingState& s, std::int64_t now) {
        return pairing::submit_pairing_request(s, "Tablet", "u", std::nullopt, now);
    });
    ASSERT_EQ(request.kind, pairing::SubmitOutcome::Kind::Pending);
    auto [sender, receiver] = oneshot<pairing::PairingOutcome>();
    {
        auto guard = service->lock();
        service->add_waiter_locked(request.request_id, std::move(sender));
    }

    bool woken = false;
    bool outcome_given = true;
    asio::co_spawn(
        *io,
        [held = service, rx = std::move(receiver), &woken, &outcome_given]() mutable -> asio::awaitable<void> {
            auto outcome = co_await rx.recv();
            woken = true;
            outcome_given = outcome.has_value();
        },
        asio::detached);
    std::weak_ptr<pairing::PairingService> watched = service;
    auto kept = service;  // the test's own look at the waiters, given up before the last check

    RunningServer server;
    server.pairing = std::move(service);
    asio::co_spawn(*io, shutdown_server(std::move(server)), asio::detached);
    // The request's expiry timer keeps the context busy for a minute: run it
    // until the poll wakes, with a bound.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!woken && std::chrono::steady_clock::now() < limit) io->run_one_for(50ms);

    ASSERT_TRUE(woken) << "the long poll still waits after the server's end";
    EXPECT_FALSE(outcome_given) << "the end is no decision";
    EXPECT_EQ(kept->waiting_request_count(), 0u);

    // A request read just before the end adds its waiter after it: the poll
    // ends at once instead of waiting out its minute.
    auto [late, late_rx] = oneshot<pairing::PairingOutcome>();
    {
        auto guard = kept->lock();
        kept->add_waiter_locked(request.request_id, std::move(late));
    }
    EXPECT_EQ(kept->waiting_request_count(), 0u);
    EXPECT_FALSE(late_rx.try_recv());

    kept.reset();
    io.reset();  // what the runtime still held of the timers goes with it
    EXPECT_TRUE(watched.expired()) << "something still holds the pairing service";
}

}  // namespace
}  // namespace tessaline
