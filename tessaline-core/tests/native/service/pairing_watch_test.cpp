/*
 * Tests the watch over pairing changes at two levels. The functions revoked_sockets and
 * request_to_offer run over tables of cases, the second with a remembered id passed from one call
 * to the next. The task itself then runs on a pairing service whose state file path lies in a
 * temporary directory, and its output is read from a service inbox. It has two ways to end, the
 * shutdown signal and the loss of the pairing service; each is tested by joining the task, which
 * would hang if the task lived on.
 */
#include "native/service/pairing_watch.hpp"
#include "tests/runtime/run_coro.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace tessaline::native {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tessaline::testing::run_coro;

// Fixed values fill the other fields, so devices built here differ by id alone.
pairing::PairedDevice device(std::string id) { return pairing::PairedDevice{std::move(id), "Phone", "", "f", {}}; }

// Waiting is the default because it is the status that leads to an offer; cases name a status only
// for a request that has been approved or denied.
pairing::PendingRequest request(std::string id, pairing::PendingStatus status = pairing::PendingStatus::Waiting) {
    pairing::PendingRequest out;
    out.request_id = std::move(id);
    out.status = status;
    return out;
}

struct RevokedCase {
    std::string name;
    std::map<std::string, std::string, std::less<>> sockets;  // socket id to device id
    std::vector<std::string> paired;
    // Compared as a vector, so order counts as well as content: s1 must come before s3.
    std::vector<std::string> revoked;
    // GoogleTest finds this by argument-dependent lookup and prints the case name on a failure
    // instead of the raw bytes of the struct.
    friend void PrintTo(const RevokedCase& c, std::ostream* out) { *out << c.name; }
};

class RevokedSockets : public ::testing::TestWithParam<RevokedCase> {};

// With s1 and s3 on d1, s2 on d2 and only d2 paired, the result is s1 and s3: each socket is
// judged by its device, so one device can lose several. An empty device id matches no paired
// device and its socket is reported too.
TEST_P(RevokedSockets, AreThoseOfDevicesNoLongerPaired) {
    const auto& c = GetParam();
    std::vector<pairing::PairedDevice> paired;
    for (const auto& id : c.paired) paired.push_back(device(id));
    EXPECT_EQ(revoked_sockets(c.sockets, paired), c.revoked);
}

// The lambda at the end turns the case name into the test name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RevokedSockets,
    ::testing::Values(RevokedCase{"NoSockets", {}, {"d1"}, {}},
                      RevokedCase{"EveryDeviceStillPaired", {{"s1", "d1"}, {"s2", "d2"}}, {"d1", "d2"}, {}},
                      RevokedCase{"BothSocketsOfTheRevokedDevice",
                                  {{"s1", "d1"}, {"s2", "d2"}, {"s3", "d1"}},
                                  {"d2"},
                                  {"s1", "s3"}},
                      RevokedCase{"AnEmptyDeviceIdIsNoPairedDevice", {{"s1", ""}}, {"d1"}, {"s1"}},
                      RevokedCase{"NothingPairedAnyMore", {{"s1", "d1"}}, {}, {"s1"}}),
    [](const ::testing::TestParamInfo<RevokedCase>& info) { return info.param.name; });

// One pairing change after another, with the id offered last carried along.
struct OfferStep {
    // Empty when no request is pending at this step.
    std::optional<pairing::PendingRequest> pending;
    std::optional<std::string> offered;  // what goes to every app, if anything
};
struct OfferCase {
    std::string name;
    // The id taken as already offered when the first step runs; empty for none.
    std::optional<std::string> offered_before;
    std::vector<OfferStep> steps;
    friend void PrintTo(const OfferCase& c, std::ostream* out) { *out << c.name; }
};

class PairingOffers : public ::testing::TestWithParam<OfferCase> {};

// The variable last lives outside the loop because request_to_offer both reads and updates it. For
// r1 waiting, r1 approved, r1 waiting, the offers are r1, nothing, r1: the approved step clears
// the memory, so the same id can be offered again.
TEST_P(PairingOffers, GoToEveryAppOncePerWaitingRequest) {
    const auto& c = GetParam();
    std::optional<std::string> last = c.offered_before;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        auto offer = request_to_offer(last, c.steps[i].pending);
        // Reduced to the id, with an absent offer kept absent, so one comparison covers both
        // "nothing offered" and "the wrong request offered".
        std::optional<std::string> offered;
        if (offer) offered = offer->request_id;
        EXPECT_EQ(offered, c.steps[i].offered) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairingOffers,
    ::testing::Values(
        OfferCase{"NoRequest", std::nullopt, {{std::nullopt, std::nullopt}}},
        OfferCase{"ANewRequestOnceWhileItWaits",
                  std::nullopt,
                  {{request("r1"), "r1"}, {request("r1"), std::nullopt}, {request("r1"), std::nullopt}}},
        OfferCase{"TheRequestWaitingAtStartIsNotOfferedAgain", "r1", {{request("r1"), std::nullopt}}},
        OfferCase{"ARequestThatEndedLetsTheNextBeOffered",
                  std::nullopt,
                  {{request("r1"), "r1"},
                   {request("r1", pairing::PendingStatus::Approved), std::nullopt},
                   {request("r1"), "r1"}}},
        OfferCase{"ADeniedRequestIsNeverOffered", std::nullopt,
                  {{request("r1", pairing::PendingStatus::Denied), std::nullopt}}},
        OfferCase{"AnotherRequestReplacesTheOneOffered", std::nullopt, {{request("r1"), "r1"}, {request("r2"), "r2"}}}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return info.param.name; });

class PairingWatchTask : public ::testing::Test {
protected:
    // Owned by the fixture, so the directory exists for the whole test body in which the pairing
    // service runs.
    tessaline::testing::TempDir dir_;

    // Gives a service that already has d1 paired and whose clock returns one constant, so time
    // plays no part in the results.
    std::shared_ptr<pairing::PairingService> start_pairing(const asio::any_io_executor& executor) {
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices.push_back(device("d1"));
        // The namespace is needed: an unqualified start_pairing would find this member instead.
        return pairing::start_pairing(core, dir_.path() / "tessaline-core.json",
                                      [] { return std::int64_t{1'767'225'600'000}; }, executor);
    }
};

TEST_F(PairingWatchTask, PostsPairingChangedForAChangeAndEndsOnShutdown) {
    auto [inbox, inbox_rx] = service_inbox();
    // A coroutine lambda reads its captures through the closure object, not from the coroutine
    // frame. The closure is a temporary that lives to the end of the full expression, so it
    // outlasts the run only because run_coro returns after the coroutine is done.
    bool changed = run_coro([&, inbox = inbox, rx = std::move(inbox_rx)]() mutable -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        auto pairing = start_pairing(executor);
        auto shutdown = make_shutdown_signal();
        ServiceHandle service;
        service.inbox = inbox;
        auto task = spawn_task(executor, "pairing watch", pairing_watch_task(shutdown.receiver, pairing, service));
        pairing->change([](pairing::PairingState& s, std::int64_t) { s.effects.emplace_back(pairing::effect::SummaryChanged{}); });
        auto message = co_await rx.recv();
        bool got = message && std::holds_alternative<message::PairingChanged>(*message);
        // Sent only after the message has arrived, so the shutdown cannot overtake the change
        // being tested.
        shutdown.sender.send(true);
        // This is the check for the second half of the test name: join returns once the task has
        // ended.
        co_await task.join();
        co_return got;
    }());
    EXPECT_TRUE(changed);
}

TEST_F(PairingWatchTask, EndsWhenThePairingStateIsGone) {
    auto [inbox, inbox_rx] = service_inbox();
    run_coro([&, inbox = inbox]() mutable -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        auto shutdown = make_shutdown_signal();
        ServiceHandle service;
        service.inbox = inbox;
        // The pairing service is passed straight in and no variable here keeps it alive. The
        // shutdown sender stays in scope and sends nothing, so the loss of the service is the one
        // thing left to end the task.
        auto task = spawn_task(executor, "pairing watch", pairing_watch_task(shutdown.receiver, start_pairing(executor), service));
        co_await task.join();
        co_return 0;
    }());
    // Losing the pairing state must not be posted as a pairing change.
    EXPECT_FALSE(inbox_rx.try_recv());
}

}  // namespace
}  // namespace tessaline::native
