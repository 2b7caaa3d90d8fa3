/*
 * Plays the machine driver against a channel session over pipes, with one coroutine driving each
 * test. attach() joins a session to a FakeDriverEnd, connect() takes it through hello, welcome and
 * snapshot, and the tests then write lines as the driver and watch the events, the link state, the
 * log and the lines the core sends back. The channel outlives its sessions and carries what they
 * share: the event bus, the link state, the current session and the run of request ids. Tests that
 * watch events subscribe before they attach, and closing the driver's output is how a test ends a
 * session.
 */
#include "driver/channel/requests.hpp"
#include "driver/channel/session.hpp"
#include "driver/channel/wire.hpp"

#include "build_version.hpp"

#include "../../job/store_testing.hpp"
#include "../../runtime/run_coro.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tessaline {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::LogCapture;
using testing::run_coro;

// The leading 0x1e byte marks a line as a channel message; a line without it is the driver's plain
// output and goes to the log. The escape ends at the brace, which is no hex digit.
const std::string kHello = "\x1e{\"type\":\"hello\",\"protocol\":1,\"driver\":\"fake\"}\n";
// Built from kVersion, so that a new version number does not break the comparison.
const std::string kWelcome = "\x1e{\"type\":\"welcome\",\"protocol\":1,\"core\":\"" + std::string(kVersion) + "\"}\n";
const std::string kSnapshot =
    "\x1e{\"type\":\"event\",\"event\":\"snapshot\",\"data\":{\"jobActive\":false,\"machineIdle\":true,\"ports\":[]}}\n";

// The driver's end of one session: it writes what the driver would print and
// reads what the core sends to the driver's standard input.
struct FakeDriverEnd {
    DriverPipe to_core;    // the driver's standard output
    DriverPipe from_core;  // the driver's standard input
    // Bytes read past the last returned line. async_read_until may read beyond the LF, so they
    // have to be kept for the next read_line().
    std::string incoming;

    // text is taken by value so that it lives in the coroutine frame: the buffer only points at
    // it, also while the write is suspended.
    asio::awaitable<void> write(std::string text) {
        co_await asio::async_write(to_core, asio::buffer(text), asio::use_awaitable);
    }
    // One line from the core, LF included; empty at the end of the stream.
    asio::awaitable<std::string> read_line() {
        // as_tuple hands an error back as a value instead of throwing, which lets the end of the
        // stream become an empty string. n counts up to and including the LF: with "a\nb" read, n
        // is 2 and b stays in incoming.
        auto [error, n] = co_await asio::async_read_until(from_core, asio::dynamic_buffer(incoming), '\n',
                                                          asio::as_tuple(asio::use_awaitable));
        if (error) co_return std::string();
        std::string line = incoming.substr(0, n);
        incoming.erase(0, n);
        co_return line;
    }
    // The session still reads what is left in the pipe and then meets the end of the stream.
    void close_output() { to_core.close(); }
};

// The read end comes first, then the write end. O_CLOEXEC closes both in a program started by
// exec, which could otherwise hold the pipe open and put off the end of the stream.
std::pair<int, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    return {fds[0], fds[1]};
}

// Attaches a session of `channel` to fresh pipes on the caller's executor.
asio::awaitable<std::pair<AttachedSession, FakeDriverEnd>> attach(const std::shared_ptr<DriverChannel>& channel) {
    auto executor = co_await asio::this_coro::executor;
    // The two pipes cross over: the session writes to in_write and reads from out_read, and the
    // fake driver holds the opposite ends.
    auto [out_read, out_write] = make_pipe();
    auto [in_read, in_write] = make_pipe();
    auto session = attach_driver_session(channel, DriverPipe(executor, in_write), DriverPipe(executor, out_read));
    co_return std::pair{std::move(session), FakeDriverEnd{DriverPipe(executor, out_write), DriverPipe(executor, in_read), {}}};
}

// Throws when the bus yields nothing, so that a test stops there instead of reading an empty
// result.
asio::awaitable<MachineEvent> next_event(BroadcastReceiver<MachineEvent>& events) {
    auto got = co_await events.recv();
    if (!got) throw std::runtime_error("no machine event");
    co_return std::move(*got);
}

// Leaves the session connected and takes its DriverSnapshot off the receiver, so the next event a
// caller gets is a later one. The welcome is read here too, which keeps it out of the caller's
// read_line() calls.
asio::awaitable<void> connect(FakeDriverEnd& driver, BroadcastReceiver<MachineEvent>& events) {
    co_await driver.write(kHello);
    auto got1 = co_await driver.read_line();
    // The coroutines use EXPECT because the ASSERT macros contain a plain return, which does not
    // compile in a coroutine.
    EXPECT_EQ(got1, kWelcome);
    co_await driver.write(kSnapshot);
    auto connected = co_await next_event(events);
    EXPECT_TRUE(std::holds_alternative<machine_event::DriverSnapshot>(connected));
}

std::uint64_t request_id(const std::string& line) {
    auto split = split_driver_line(line);
    // the core's request line read back as a driver would: its id is the number after "id":
    auto at = line.find("\"id\":");
    // The text "id": is 5 characters long and stoull stops at the first character that is no
    // digit, so "id":12,"command" gives 12. 0 stands for no id, as the ids in these tests begin at
    // 1.
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 5));
}

// Starts a request at once; its outcome arrives on the receiver.
template <class T>
OneshotReceiver<T> start(const asio::any_io_executor& executor, asio::awaitable<T> work) {
    // An awaitable can only be moved, hence the moves into and out of the lambda, which co_spawn
    // keeps alive until its coroutine ends. Running the request apart from the test leaves the
    // test free to play the driver while the request waits.
    auto [tx, rx] = oneshot<T>();
    asio::co_spawn(
        executor,
        [work = std::move(work), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            tx.send(co_await std::move(work));
        },
        asio::detached);
    // rx is a structured binding, which a return statement does not move from by itself.
    return std::move(rx);
}

// The receiver is held by reference, so it has to stay alive until the outcome is in.
template <class T>
asio::awaitable<T> outcome_of(OneshotReceiver<T>& started) {
    auto got = co_await started.recv();
    if (!got) throw std::runtime_error("the request never ended");
    co_return std::move(*got);
}

// The session takes messages in turn: hello, then a readable snapshot, then events. What comes out
// of turn is logged and skipped, and a snapshot with missing members does not end the session, as
// the next good one still connects it.
TEST(DriverSession, HandshakeSnapshotEventsAndEnd) {
    auto channel = new_machine_event_bus();
    auto events = channel->machine_events.subscribe();
    LogCapture session_log("tessaline_core::driver::channel::session");
    run_coro([&]() -> asio::awaitable<int> {
        auto [session, driver] = co_await attach(channel);
        EXPECT_EQ(session.number, 1u);
        co_await driver.write("starting up\n");
        co_await driver.write("\x1e{\"type\":\"event\",\"event\":\"port.closed\",\"data\":{\"port\":\"p\"}}\n");  // out of turn
        co_await driver.write(kHello);
        auto got2 = co_await driver.read_line();
        EXPECT_EQ(got2, kWelcome);
        co_await driver.write(kHello);  // a second hello: out of turn
        co_await driver.write("\x1e{\"type\":\"event\",\"event\":\"snapshot\",\"data\":{\"jobActive\":false}}\n");
        co_await driver.write(kSnapshot);
        auto connected = co_await next_event(events);
        auto* snapshot = std::get_if<machine_event::DriverSnapshot>(&connected);
        EXPECT_TRUE(snapshot);
        if (snapshot) {
            EXPECT_EQ(snapshot->driver, "fake");
            EXPECT_EQ(snapshot->session, 1u);
            EXPECT_TRUE(snapshot->snapshot.machine_idle);
        }
        // Read right after the event, so the link state has to be set by the time a subscriber
        // sees the snapshot.
        EXPECT_EQ(channel->link_state.get(), DriverLinkState(DriverLinkConnected{1, "fake"}));
        co_await driver.write("\x1e{\"type\":\"event\",\"event\":\"workflow.state\",\"data\":{\"port\":\"p\",\"state\":\"paused\"}}\n");
        co_await driver.write("\x1e{\"type\":\"event\",\"event\":\"snapshot\",\"data\":{}}\n");  // dropped
        co_await driver.write("\x1e{\"type\":\"event\",\"event\":\"job.stopped\",\"data\":{\"port\":\"p\"}}\n");
        // The dropped snapshot was written between these two events, so getting them back to back
        // shows that it published nothing.
        auto got3 = co_await next_event(events);
        EXPECT_EQ(got3, MachineEvent(machine_event::WorkflowState{"p", WorkflowRunState::Paused}));
        auto got4 = co_await next_event(events);
        EXPECT_EQ(got4, MachineEvent(machine_event::JobStopped{"p"}));
        driver.close_output();
        auto got5 = co_await next_event(events);
        EXPECT_EQ(got5, MachineEvent(machine_event::DriverGone{1}));
        auto closed = co_await driver.read_line();
        EXPECT_EQ(closed, "");  // the writer closed the driver's input
        // Waits for the reader to end, so that the checks below see the channel in its final
        // state.
        co_await session.reader.join();
        co_return 0;
    }());
    EXPECT_EQ(channel->link_state.get(), DriverLinkState{});
    EXPECT_FALSE(channel->current_session);
    const auto lines = session_log.lines();
    auto has = [&](std::string_view text) { return std::ranges::find(lines, std::string(text)) != lines.end(); };
    EXPECT_TRUE(has(R"(DEBUG ignoring out-of-turn message from the machine driver: {"type":"event","event":"port.closed","data":{"port":"p"}})"));
    EXPECT_TRUE(has(R"(DEBUG ignoring out-of-turn message from the machine driver: {"type":"hello","protocol":1,"driver":"fake"})"));
    EXPECT_TRUE(has("WARN unreadable snapshot from the machine driver: missing field `machineIdle`"));
    EXPECT_TRUE(has("INFO machine driver fake connected (driver protocol 1)"));
    // Only the start is compared, since the message goes on with the list of known names.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.starts_with("DEBUG ignoring machine driver event snapshot: unknown variant `snapshot`");
    }));
}

TEST(DriverSession, AnotherProtocolIsRefused) {
    auto channel = new_machine_event_bus();
    LogCapture session_log("tessaline_core::driver::channel::session");
    const std::string reason =
        "the core speaks driver protocol 1, driver d2 speaks 2: install matching versions";
    run_coro([&]() -> asio::awaitable<int> {
        auto [session, driver] = co_await attach(channel);
        co_await driver.write("\x1e{\"type\":\"hello\",\"protocol\":2,\"driver\":\"d2\"}\n");
        auto got6 = co_await driver.read_line();
        EXPECT_EQ(got6, "\x1e{\"type\":\"refused\",\"protocol\":1,\"reason\":\"" + reason + "\"}\n");
        // The 1 is the session's number and not the protocol; the reason is the same text that
        // went to the driver.
        EXPECT_EQ(channel->link_state.get(), DriverLinkState(DriverLinkRefused{1, reason}));
        // On a refused link a request fails without a line to the driver, which the empty read
        // after the close confirms.
        auto request = co_await driver_broadcast(channel, "job", json::Value());
        EXPECT_FALSE(request);
        if (!request) {
            EXPECT_EQ(request.error().text(), "the machine driver is not connected");
        }
        driver.close_output();
        auto nothing = co_await driver.read_line();
        EXPECT_EQ(nothing, "");  // nothing more was written
        co_return 0;
    }());
    EXPECT_EQ(session_log.lines().at(0), "ERROR machine driver refused: " + reason);
}

// A refusal that comes after the snapshot stops the driver's events but not the requests: one
// started later is still written and answered. The link state turns to refused, and DriverGone
// still follows at the end of the stream.
TEST(DriverSession, RefusalFromTheDriverKeepsTheSessionCurrent) {
    auto channel = new_machine_event_bus();
    auto events = channel->machine_events.subscribe();
    LogCapture session_log("tessaline_core::driver::channel::session");
    run_coro([&]() -> asio::awaitable<int> {
        auto [session, driver] = co_await attach(channel);
        co_await connect(driver, events);
        co_await driver.write("\x1e{\"type\":\"refused\",\"protocol\":3,\"reason\":\"too old\"}\n");
        co_await driver.write("\x1e{\"type\":\"event\",\"event\":\"job.stopped\",\"data\":{\"port\":\"p\"}}\n");
        auto request = start(co_await asio::this_coro::executor, driver_request(channel, "c", json::Value(), std::chrono::hours(1)));
        auto line = co_await driver.read_line();
        co_await driver.write("\x1e{\"type\":\"response\",\"id\":" + std::to_string(request_id(line)) + ",\"result\":5}\n");
        auto answer = co_await outcome_of(request);
        EXPECT_EQ(answer, json::Value(5u));
        EXPECT_EQ(channel->link_state.get(), DriverLinkState(DriverLinkRefused{1, "too old"}));
        driver.close_output();
        // the refused session had connected: it is gone, and the event after the refusal never came
        auto got7 = co_await next_event(events);
        EXPECT_EQ(got7, MachineEvent(machine_event::DriverGone{1}));
        co_return 0;
    }());
    const auto lines = session_log.lines();
    EXPECT_NE(std::ranges::find(lines, "ERROR the machine driver refused the core (its protocol 3): too old"), lines.end());
}

// Follows one run of ids through each way a request can end: an answer, a refusal, a passed
// deadline and the end of the stream.
TEST(DriverRequests, AnswersByIdTimeOutsAndEnds) {
    auto channel = new_machine_event_bus();
    auto events = channel->machine_events.subscribe();
    run_coro([&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        auto [session, driver] = co_await attach(channel);
        co_await connect(driver, events);

        // two at once, answered in the other order
        json::Object data;
        data.emplace("title", json::Value("done"));
        auto first = start(executor, driver_broadcast(channel, "job:event", json::Value(data)));
        // Reading this line before the second request starts fixes the ids, 1 for the first and 2
        // for the second.
        auto line1 = co_await driver.read_line();
        auto second = start(executor, driver_broadcast(channel, "job:event", json::Value()));
        auto line2 = co_await driver.read_line();
        EXPECT_EQ(line1, "\x1e{\"type\":\"request\",\"id\":1,\"command\":\"broadcast\",\"args\":{\"data\":{\"title\":\"done\"},"
                         "\"event\":\"job:event\"}}\n");
        EXPECT_EQ(request_id(line2), 2u);
        // An answer with neither result nor error counts as success with a null result.
        co_await driver.write("\x1e{\"type\":\"response\",\"id\":2}\n");
        co_await driver.write("\x1e{\"type\":\"response\",\"id\":1,\"error\":{\"code\":\"unknown_command\",\"message\":\"no\"}}\n");
        auto a1 = co_await outcome_of(first);
        auto a2 = co_await outcome_of(second);
        EXPECT_FALSE(a1);
        if (!a1) {
            EXPECT_EQ(a1.error().text(), "the machine driver refused (unknown_command): no");
            auto* refused = std::get_if<driver_request_error::Refused>(&a1.error().kind);
            EXPECT_TRUE(refused && refused->error.code == "unknown_command");
        }
        EXPECT_EQ(a2, json::Value());

        // no answer within the deadline, then a late one that nobody takes
        auto late = co_await driver_request(channel, "c", json::Value(), std::chrono::milliseconds(1));
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_EQ(late.error().text(), "the machine driver did not answer in time");
        }
        auto line3 = co_await driver.read_line();
        EXPECT_EQ(request_id(line3), 3u);
        co_await driver.write("\x1e{\"type\":\"response\",\"id\":3,\"result\":1}\n");

        // the driver goes away while a request waits
        auto waiting = start(executor, driver_request(channel, "c", json::Value(), std::chrono::hours(1)));
        auto line4 = co_await driver.read_line();
        EXPECT_EQ(request_id(line4), 4u);
        driver.close_output();
        auto gone = co_await outcome_of(waiting);
        EXPECT_FALSE(gone);
        if (!gone) {
            EXPECT_EQ(gone.error().text(), "the machine driver went away before answering");
        }
        co_await session.reader.join();
        auto ended = co_await next_event(events);
        EXPECT_EQ(ended, MachineEvent(machine_event::DriverGone{1}));

        // a new session continues the ids
        auto [session2, driver2] = co_await attach(channel);
        // Session numbers and request ids both go on, so an id used in session 1 does not come up
        // again in session 2.
        EXPECT_EQ(session2.number, 2u);
        co_await connect(driver2, events);
        auto next = start(executor, driver_broadcast(channel, "e", json::Value()));
        auto line5 = co_await driver2.read_line();
        EXPECT_EQ(request_id(line5), 5u);
        co_await driver2.write("\x1e{\"type\":\"response\",\"id\":5,\"result\":[1]}\n");
        auto answer = co_await outcome_of(next);
        EXPECT_TRUE(answer);
        driver2.close_output();
        co_await session2.reader.join();
        co_return 0;
    }());
}

// Attaching session 2 makes it current without ending session 1: the next event is its
// DriverSnapshot and not a DriverGone. When session 1 does end, its DriverGone is published, but
// the current session and the link state belong to session 2 and have to stay as they are.
TEST(DriverSession, NewerSessionStaysCurrentWhenAnOlderEnds) {
    auto channel = new_machine_event_bus();
    auto events = channel->machine_events.subscribe();
    run_coro([&]() -> asio::awaitable<int> {
        auto [one, driver1] = co_await attach(channel);
        co_await connect(driver1, events);
        auto [two, driver2] = co_await attach(channel);
        co_await connect(driver2, events);
        driver1.close_output();
        auto got8 = co_await next_event(events);
        EXPECT_EQ(got8, MachineEvent(machine_event::DriverGone{1}));
        {
            // The block releases the lock before the next co_await; a mutex held across a
            // suspension could block the code that runs meanwhile.
            std::lock_guard lock(channel->session_mutex);
            EXPECT_TRUE(channel->current_session && channel->current_session->number == 2);
        }
        EXPECT_EQ(channel->link_state.get(), DriverLinkState(DriverLinkConnected{2, "fake"}));
        driver2.close_output();
        co_await two.reader.join();
        co_return 0;
    }());
}

TEST(DriverSession, LongLinesAreCutAndALastLineWithoutLineFeedCounts) {
    auto channel = new_machine_event_bus();
    LogCapture driver_log("driver");
    const std::size_t nine_mib = 9 * 1024 * 1024;
    run_coro([&]() -> asio::awaitable<int> {
        auto [session, driver] = co_await attach(channel);
        // Longer than kDriverLineLimit, so it is cut once: the first piece has the length of the
        // limit, the second is the rest. The log entries come without the LF.
        std::string big(nine_mib, 'a');
        // This LF ends the long line; the one added in the write below makes the empty entry,
        // lines[2].
        big += '\n';
        // The write depends on the session reading at the same time, as 9 MiB do not fit in a
        // pipe's buffer. No hello was sent, so read_line() gets nothing, and || cancels it when
        // the write is done.
        co_await (driver.write(big + "\n" + "last words") || driver.read_line());
        driver.close_output();
        co_await session.reader.join();
        co_return 0;
    }());
    const auto lines = driver_log.lines();
    // ASSERT works here, outside the coroutine, and stops the test before the indexing below could
    // go past the end.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "INFO " + std::string(kDriverLineLimit, 'a'));
    EXPECT_EQ(lines[1], "INFO " + std::string(nine_mib - kDriverLineLimit, 'a'));
    EXPECT_EQ(lines[2], "INFO ");
    EXPECT_EQ(lines[3], "INFO last words");
}

}  // namespace
}  // namespace tessaline
