/*
 * Tests the task that asks for a remembered machine connection to be opened again, by watching the
 * OpenPort messages it posts. Service holds what the task works with: the inbox, the watched name
 * of the open port, a port lister, a reader for the remembered connection and the shutdown signal.
 * A test sets these, starts the task and takes messages within a time limit; for several tests,
 * silence until the limit is the expected result. The lister and reader point back into Service,
 * so the task must be joined before its Service is destroyed.
 */
#include "native/service/reconnect.hpp"
#include "tests/runtime/run_coro.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace tessaline::native {
namespace {

namespace cc = cnc::controller;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tessaline::testing::run_coro;

// Kept short because the tests that expect silence sit through three or four whole periods, 120 to
// 160 ms.
constexpr auto kPeriod = 40ms;
// How long a test waits for a message that is due; only a loaded machine needs it.
constexpr auto kDue = 10s;

// The service's side as the reconnection task sees it.
struct Service {
    ServiceHandle handle;
    ServiceInboxReceiver inbox;
    WatchSender<std::optional<std::string>> open_port;
    ShutdownSignal shutdown = make_shutdown_signal();
    // Counts lister calls. Atomic, so the lister may run on another thread than the test's
    // coroutine.
    std::atomic<int> listed{0};
    std::mutex ports_mutex;
    std::vector<machine::PortEntry> ports;  // under ports_mutex once the task runs
    // Has no lock, unlike ports: set it before the task starts and leave it alone afterwards.
    // Empty means there is nothing to reconnect to.
    std::optional<machine::RememberedConnection> remembered;
    std::chrono::milliseconds period = kPeriod;

    // Both channel ends are moved into members so that they live as long as the Service. The watch
    // starts empty, which stands for no open port.
    Service() {
        auto [sender, receiver] = service_inbox();
        handle.inbox = std::move(sender);
        inbox = std::move(receiver);
        auto [port_sender, port_receiver] = watch_channel<std::optional<std::string>>(std::nullopt);
        open_port = std::move(port_sender);
        handle.open_port = std::move(port_receiver);
    }

    // Captures this, so a Service must stay where it is while a task runs. The list is copied
    // under the lock, which lets a test change ports in the meantime.
    std::shared_ptr<const machine::PortLister> lister() {
        return std::make_shared<const machine::PortLister>([this]() -> machine::PortList {
            ++listed;
            std::lock_guard lock(ports_mutex);
            return ports;
        });
    }
    RememberedConnectionReader reader() {
        return [this] { return remembered; };
    }
    TaskHandle start(const asio::any_io_executor& executor) {
        return spawn_task(executor, "reconnect",
                          machine_connection_task(handle, lister(), reader(), shutdown.receiver, period));
    }
    // Starts the task, takes the first OpenPort within `limit` (or none) and stops it.
    std::optional<message::OpenPort> first_open(std::chrono::milliseconds limit) {
        return run_coro([&]() -> asio::awaitable<std::optional<message::OpenPort>> {
            auto task = start(co_await asio::this_coro::executor);
            auto open = co_await next_open(limit);
            // Sent whether or not a message came, because join would otherwise wait for a task
            // that keeps ticking.
            shutdown.sender.send(true);
            co_await task.join();
            co_return open;
        }());
    }
    // The next OpenPort within `limit`, or none.
    asio::awaitable<std::optional<message::OpenPort>> next_open(std::chrono::milliseconds limit) {
        // The operator resumes when one side finishes and cancels the other. Index 1 means the
        // time ran out; index 0 holds the received message, itself empty when the inbox gave none.
        auto got = co_await (inbox.recv() || sleep_for(limit));
        if (got.index() == 1 || !std::get<0>(got)) co_return std::nullopt;
        // Throws if the message is of another kind, so an unexpected message fails the test
        // instead of being skipped.
        co_return std::get<message::OpenPort>(std::move(*std::get<0>(got)));
    }
};

// Comparing JSON text checks all options at once. Keys come out in alphabetical order, and pin is
// left out when it is not set.
std::string options_text(const message::OpenPort& open) { return json::write_value(open.options); }

TEST(Reconnect, ARememberedPortThatIsPresentIsOpenedAtOnce) {
    Service service;
    service.ports = {{"/dev/ttyUSB0", std::nullopt, false}};
    service.remembered = machine::RememberedConnection{"/dev/ttyUSB0", {"Grbl", 115200, false, std::nullopt}};
    service.period = 1h;  // only the first tick can post it
    auto open = service.first_open(kDue);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->port, "/dev/ttyUSB0");
    // The task asks on its own account, so the request names no socket.
    EXPECT_FALSE(open->socket);
    EXPECT_EQ(options_text(*open), R"({"baudrate":115200,"controllerType":"Grbl","rtscts":false})");
}

TEST(Reconnect, AnAbsentPortIsLookedForUntilItAppears) {
    Service service;
    service.remembered = machine::RememberedConnection{"/dev/ttyACM0", {"grbl", 250000, true, json::parse(R"({"dtr":true})").value()}};
    auto open = run_coro([&]() -> asio::awaitable<std::optional<message::OpenPort>> {
        auto task = service.start(co_await asio::this_coro::executor);
        auto early = co_await service.next_open(kPeriod * 3);
        EXPECT_FALSE(early);
        // Shows that the silence came from looking and not finding, and not from a task that never
        // ran.
        EXPECT_GE(service.listed.load(), 1);
        {
            // The inner block releases the lock before the next co_await; held across it, the lock
            // would block the lister that has to see the new port.
            std::lock_guard lock(service.ports_mutex);
            service.ports = {{"/dev/ttyACM0", std::nullopt, false}};
        }
        auto open = co_await service.next_open(kDue);
        service.shutdown.sender.send(true);
        co_await task.join();
        co_return open;
    }());
    ASSERT_TRUE(open);
    EXPECT_EQ(options_text(*open), R"({"baudrate":250000,"controllerType":"grbl","pin":{"dtr":true},"rtscts":true})");
}

// The port is both remembered and present, so only the open_port value can keep the task quiet.
// Zero lister calls show that this value is checked before ports are listed.
TEST(Reconnect, TheOpenPortCausesNoListAndNoMessage) {
    Service service;
    service.ports = {{"COM3", std::nullopt, false}};
    service.remembered = machine::RememberedConnection{"COM3", {"Grbl", 115200, false, std::nullopt}};
    service.open_port.send(std::string("COM3"));
    auto open = service.first_open(kPeriod * 3);
    EXPECT_FALSE(open);
    EXPECT_EQ(service.listed.load(), 0);
}

TEST(Reconnect, NothingIsRememberedNothingHappens) {
    Service service;
    auto open = service.first_open(kPeriod * 3);
    EXPECT_FALSE(open);
    EXPECT_EQ(service.listed.load(), 0);
}

// The ports list is empty here, so an address looked up in it would never be asked for.
TEST(Reconnect, ANetworkMachineIsAskedForWithoutAListAndOneAttemptAtATime) {
    Service service;
    service.remembered = machine::RememberedConnection{"tcp://127.0.0.1:23", {"Grbl", 115200, false, std::nullopt}};
    run_coro([&]() -> asio::awaitable<int> {
        auto task = service.start(co_await asio::this_coro::executor);
        auto first = co_await service.next_open(kDue);
        EXPECT_TRUE(first);
        // EXPECT_TRUE does not stop the coroutine, and ASSERT_TRUE cannot be used in one because
        // it expands to a plain return. This branch avoids reading an empty optional and still
        // ends the task properly.
        if (!first) {
            service.shutdown.sender.send(true);
            co_await task.join();
            co_return 0;
        }
        // Unanswered: no second attempt, however many ticks pass.
        auto during = co_await service.next_open(kPeriod * 4);
        EXPECT_FALSE(during);
        first->ack(json::Array{});
        first->ack(json::Array{});  // a second answer changes nothing
        auto next = co_await service.next_open(kDue);
        EXPECT_TRUE(next);
        // Dropping the acknowledgement uncalled ends the wait too.
        next.reset();
        auto after_drop = co_await service.next_open(kDue);
        EXPECT_TRUE(after_drop);
        // after_drop is still held and unanswered at this point, so the join also shows that a
        // shutdown ends the wait for an answer.
        service.shutdown.sender.send(true);
        co_await task.join();
        co_return 0;
    }());
    EXPECT_EQ(service.listed.load(), 0);
}

// Calls 1 and 2 fail and call 3 lists COM3. The count stays at exactly 3 because the resulting
// request is held unanswered until the task is joined, and no new attempt starts meanwhile.
TEST(Reconnect, AFailingListIsTriedAgainAtTheNextTick) {
    Service service;
    service.remembered = machine::RememberedConnection{"COM3", {"Grbl", 115200, false, std::nullopt}};
    std::atomic<int> calls{0};
    auto failing = std::make_shared<const machine::PortLister>([&]() -> machine::PortList {
        if (++calls < 3) return cnc::io::io_error(cnc::io::IoErrorKind::Other, "no ports");
        return std::vector<machine::PortEntry>{{"COM3", std::nullopt, false}};
    });
    auto open = run_coro([&]() -> asio::awaitable<std::optional<message::OpenPort>> {
        auto task = spawn_task(co_await asio::this_coro::executor, "reconnect",
                               machine_connection_task(service.handle, failing, service.reader(),
                                                       service.shutdown.receiver, kPeriod));
        auto open = co_await service.next_open(kDue);
        service.shutdown.sender.send(true);
        co_await task.join();
        co_return open;
    }());
    ASSERT_TRUE(open);
    EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace tessaline::native
