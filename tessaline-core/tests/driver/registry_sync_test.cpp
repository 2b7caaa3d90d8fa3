/*
 * Checks how the pairing registry reaches the driver, in three layers: the JSON document, the HTTP
 * PUT that carries it, and the task that decides when to send. The pairing service gets an
 * io_context with a thread of its own, while the transport and the sync task run on a second
 * io_context that the test's thread drives. The scripted server keeps the request heads, and the
 * tests count these to learn what was sent. In the sync tests a script publishes driver statuses
 * and has to send the shutdown, or the run does not end.
 */
#include "driver/registry_sync.hpp"
#include "pairing/registrations.hpp"
#include "server/registry_transport.hpp"
#include "tests/update/scripted_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <thread>

namespace tessaline {
namespace {

using update::answer;
using update::ScriptedServer;

constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z

// The result of the parse is used unchecked, so other_json has to be valid JSON and an object. Its
// members are the device's extra ones, beside the four fixed fields.
pairing::PairedDevice device(std::string id, std::string other_json = "{}") {
    return {std::move(id), "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'),
            json::parse(other_json)->as_object()};
}

// The request expires two minutes after kNow. Only status and token vary between the cases.
pairing::PendingRequest request(pairing::PendingStatus status, std::optional<std::string> token) {
    return {"req-1", std::string(64, 'e'), "Tablet", "uuid-t", "2026-01-01T00:00:00.000Z", "2026-01-01T00:02:00.000Z",
            status, std::move(token)};
}

// A pairing service on a runtime of its own, as the server has it.
class RegistryFixture : public ::testing::Test {
protected:
    // The thread's destructor joins, and it runs after this body. stop() is what makes run()
    // return, so without it the join could wait forever.
    ~RegistryFixture() override {
        pairing.reset();
        work.reset();
        pairing_io.stop();
    }
    // Has to be called before anything uses pairing, which is null until then. The clock given to
    // the service stands still at kNow, so the request made by request() does not reach its expiry
    // while a test runs.
    void start(std::vector<pairing::PairedDevice> devices, std::optional<pairing::PendingRequest> pending = {}) {
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices = std::move(devices);
        pairing = pairing::start_pairing(std::move(core), dir.path() / "tessaline-core.json", [] { return kNow; },
                                         pairing_io.get_executor());
        // Set after the start, which drops a decided request of the file.
        pairing->change([&](pairing::PairingState& s, std::int64_t) { s.core.pending_pairing_request = pending; });
    }
    std::string registry_text() { return json::write_value(driver_registry_json(*pairing)); }

    tessaline::testing::TempDir dir;
    asio::io_context pairing_io;
    // Keeps run() from returning at once, since the context has no work yet when the thread
    // starts. The thread is declared after the context and this guard because it needs them from
    // its first moment; members are destroyed in reverse order, so it is joined before either of
    // them goes.
    asio::executor_work_guard<asio::io_context::executor_type> work{pairing_io.get_executor()};
    std::jthread pairing_thread{[this] { pairing_io.run(); }};
    std::shared_ptr<pairing::PairingService> pairing;
};

struct DocumentCase {
    const char* name;
    std::vector<pairing::PairedDevice> devices;
    std::optional<pairing::PendingRequest> pending;
    std::string text;
};

class RegistryDocument : public RegistryFixture, public ::testing::WithParamInterface<DocumentCase> {};

// Members stand in sorted order without spaces, because the tests compare the whole text and not
// the parsed values.
const std::string kDevice =
    R"({"device_id":"d1","device_name":"Phone","fingerprint":")" + std::string(64, 'f') +
    R"(","issued_at":"2026-01-01T00:00:00.000Z"})";
// Ends after the fingerprint, since the members that sort behind it (issued_token, request_id,
// status) differ from case to case.
const std::string kPendingHead = R"({"client_uuid":"uuid-t","created_at":"2026-01-01T00:00:00.000Z",)"
                                 R"("device_name":"Tablet","expires_at":"2026-01-01T00:02:00.000Z","fingerprint":")" +
                                 std::string(64, 'e') + "\",";

TEST_P(RegistryDocument, IsTheCompactSortedTextOfCopies) {
    const auto& c = GetParam();
    start(c.devices, c.pending);
    auto before = pairing->paired_devices();
    EXPECT_EQ(registry_text(), c.text);
    EXPECT_EQ(pairing->paired_devices(), before);  // the registrations stay in the server
}

// A device loses push, push_token, push_environment and activity, while other members such as
// color and zeta are passed on. Objects are sorted at each depth but arrays keep their order, so
// {"b":2,"a":1} inside zeta turns into {"a":1,"b":2}. Devices stay in stored order, d2 before d1.
// For that case replace(14, 2, "d2") hits the id, because {"device_id":" fills positions 0 to 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryDocument,
    ::testing::Values(
        DocumentCase{"NothingPaired", {}, std::nullopt, R"({"devices":[],"pending":null})"},
        DocumentCase{"OneDevice", {device("d1")}, std::nullopt, R"({"devices":[)" + kDevice + R"(],"pending":null})"},
        DocumentCase{"RegistrationsStayOtherMembersGo",
                     {device("d1", R"({"push":{"relayUrl":"https://r","ticket":"t","key":"k"},"push_token":"ab",)"
                                   R"("push_environment":"sandbox","activity":{"start":{"relayUrl":"https://r",)"
                                   R"("ticket":"s"}},"zeta":[1,{"b":2,"a":1}],"color":"red"})")},
                     std::nullopt,
                     R"({"devices":[{"color":"red","device_id":"d1","device_name":"Phone","fingerprint":")" +
                         std::string(64, 'f') +
                         R"(","issued_at":"2026-01-01T00:00:00.000Z","zeta":[1,{"a":1,"b":2}]}],"pending":null})"},
        DocumentCase{"DevicesInStoredOrder",
                     {device("d2"), device("d1")},
                     std::nullopt,
                     R"({"devices":[)" + std::string(kDevice).replace(14, 2, "d2") + "," + kDevice +
                         R"(],"pending":null})"},
        DocumentCase{"DeniedRequestWithoutToken",
                     {device("d1")},
                     request(pairing::PendingStatus::Denied, std::nullopt),
                     R"({"devices":[)" + kDevice + R"(],"pending":)" + kPendingHead +
                         R"("issued_token":null,"request_id":"req-1","status":"denied"}})"},
        DocumentCase{"ApprovedRequestWithItsToken",
                     {device("d1")},
                     request(pairing::PendingStatus::Approved, "tok.en.x"),
                     R"({"devices":[)" + kDevice + R"(],"pending":)" + kPendingHead +
                         R"("issued_token":"tok.en.x","request_id":"req-1","status":"approved"}})"}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

// The transport against a real server on the loopback address.
struct TransportCase {
    const char* name;
    ScriptedServer::Answer answer;
    std::string failure;  // empty: taken
};

class RegistryTransportAnswers : public ::testing::TestWithParam<TransportCase> {};

// Sends one PUT on an io_context that lives only for this call. run() returns once the coroutine
// has ended, so get() finds its result ready; it also rethrows what the coroutine threw.
Result<> put_once(std::uint16_t port, std::chrono::milliseconds deadline) {
    asio::io_context io;
    auto client = http::new_driver_client();
    auto transport = driver_registry_transport(client, deadline);
    auto done = asio::co_spawn(io, transport(port, "k3y", R"({"devices":[],"pending":null})"), asio::use_future);
    io.run();
    client->close_idle();  // its sockets go with this runtime
    return done.get();
}

TEST_P(RegistryTransportAnswers, SayWhetherTheDriverTookIt) {
    const auto& c = GetParam();
    ScriptedServer server([&](const std::string&) { return c.answer; });
    // Cuts off the scheme, the IPv4 loopback host and the colon, 7 + 9 + 1 = 17 characters, which
    // leaves the port.
    auto port = static_cast<std::uint16_t>(std::stoi(server.url("").substr(17)));
    auto taken = put_once(port, std::chrono::milliseconds(300));
    if (c.failure.empty()) {
        EXPECT_TRUE(taken) << taken.error().message();
    } else {
        // ASSERT leaves the test here when the PUT was taken, as there would be no error to read
        // in the next check.
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message(), c.failure);
    }
    auto heads = server.heads();
    // One request even after a failure: the transport does not try again by itself, the sync task
    // does that.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("PUT /internal/pairing HTTP/1.1\r\n")) << heads[0];
    // The line break in front pins the name to the start of a header line. The search is
    // case-sensitive, so the lower-case names are part of what is checked.
    EXPECT_NE(heads[0].find("\r\ncontent-type: application/json\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\r\nx-tessaline-core-key: k3y\r\n"), std::string::npos) << heads[0];
}

// The status alone decides. 200 and 204 count as taken even when the body is long or never comes,
// and an interim 100 is passed over for the answer behind it. The words in the error follow from
// the code and not from the server's reason: a 401 sent as "Nope" still reads "Unauthorized", and
// 599 has no known text. NoHeadInTime sends nothing, so the 300 ms deadline ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryTransportAnswers,
    ::testing::Values(TransportCase{"NoContent", {answer(204, "No Content", "")}, ""},
                      TransportCase{"InterimAnswerFirst",
                                    {"HTTP/1.1 100 Continue\r\n\r\n" + answer(401, "Unauthorized", "")},
                                    "driver answered 401 Unauthorized"},
                      TransportCase{"OkWithABodyLeftUnread", {answer(200, "OK", std::string(100000, 'x'))}, ""},
                      TransportCase{"HeadWithoutItsBody",
                                    {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", true}, ""},
                      TransportCase{"Unauthorized", {answer(401, "Nope", "")}, "driver answered 401 Unauthorized"},
                      TransportCase{"Redirect", {answer(307, "Temporary Redirect", "")},
                                    "driver answered 307 Temporary Redirect"},
                      TransportCase{"UnknownStatus", {answer(599, "Odd", "")},
                                    "driver answered 599 <unknown status code>"},
                      TransportCase{"NoHeadInTime", {"", true}, "deadline has elapsed"}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

TEST(RegistryTransport, NobodyListeningIsTheClientsOwnWords) {
    std::uint16_t port;
    {
        // The server is destroyed at the end of this block, which leaves the number of a port that
        // nobody listens on any more.
        ScriptedServer gone([](const std::string&) { return ScriptedServer::Answer{}; });
        port = static_cast<std::uint16_t>(std::stoi(gone.url("").substr(17)));
    }
    // Two seconds, so that the refusal ends the attempt and not the deadline.
    auto taken = put_once(port, std::chrono::milliseconds(2000));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "Connection refused");
}

// The sync task with the real transport; the test plays the supervisor.
class RegistrySyncTask : public RegistryFixture {
protected:
    // Runs `script` beside the sync task; the task must end by itself once
    // the script has set the shutdown signal.
    void run(const std::function<asio::awaitable<void>(WatchSender<DriverStatus>&, ShutdownSender&)>& script) {
        asio::io_context io;
        // The status starts as code 0 without a port. The scripts then send 1 for a healthy
        // driver, 2 for a degraded one and 3 while it restarts.
        auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{0, 0});
        auto signal = make_shutdown_signal();
        auto client = http::new_driver_client();
        RegistrySync sync{pairing, pairing->subscribe_changes(), std::move(status_rx), std::string(64, '7'),
                          driver_registry_transport(client)};
        auto task = asio::co_spawn(io, driver_registry_sync(std::move(sync), signal.receiver), asio::use_future);
        auto driver = asio::co_spawn(io, script(status_tx, signal.sender), asio::use_future);
        // Returns only when both coroutines have ended, so a task that missed the shutdown would
        // hang the test here. The script and the senders it takes by reference live in this
        // function and outlast the coroutines.
        io.run();
        client->close_idle();
        // get() rethrows an exception from the coroutine, which would otherwise stay unnoticed in
        // the future.
        task.get();
        driver.get();
    }
    // Counts the requests that arrived, whatever their answer was, so a refused PUT counts too.
    std::size_t puts() { return server.heads().size(); }
    // Waits (without a time limit of its own) until the server has `n` PUTs.
    asio::awaitable<void> until_puts(std::size_t n) {
        while (puts() < n) co_await sleep_for(std::chrono::milliseconds(5));
    }
    // Lets the task look at the latest change and find nothing to do.
    asio::awaitable<void> settle() { co_await sleep_for(std::chrono::milliseconds(100)); }
    // Makes a new revision of the pairing state. The same registration is stored each time and the
    // test still expects a PUT afterwards: the change counts, not a difference in content.
    void change_pairing() {
        pairing->change([](pairing::PairingState& s, std::int64_t) {
            pairing::set_push_registration(s, "d1", json::parse(R"({"token":"ab","environment":"sandbox"})").value());
        });
    }
    // Same cut of 17 characters as in the transport tests.
    std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(server.url("").substr(17))); }

    // Set this before the first request and keep at least one entry in it, since size() - 1 would
    // wrap around on an empty vector.
    std::vector<int> statuses{204};  // the answers in turn; the last one repeats
    std::atomic<std::size_t> answered{0};
    // Declared after statuses and answered, which its answers use, so it is destroyed before them.
    // With {401, 401, 204} the first two requests get 401 and the third 204; a fourth would get
    // 204 again, because the index stops at 2.
    ScriptedServer server{[this](const std::string&) {
        auto at = std::min(answered++, statuses.size() - 1);
        return ScriptedServer::Answer{answer(statuses[at], statuses[at] == 204 ? "No Content" : "Unauthorized", "")};
    }};
};

TEST_F(RegistrySyncTask, PushesOncePerDriverPortAndRevision) {
    start({device("d1")});
    run([&](WatchSender<DriverStatus>& status, ShutdownSender& shutdown) -> asio::awaitable<void> {
        co_await settle();
        EXPECT_EQ(puts(), 0u) << "nothing while the driver is starting";
        status.send_replace(DriverStatus{1, port()});
        co_await until_puts(1);
        // These four sends repeat a port and a revision that the driver has already taken. Neither
        // a repeated status nor the step from code 1 to 2 is a reason to send again.
        for (int probe = 0; probe < 3; ++probe) status.send_replace(DriverStatus{1, port()});  // healthy probes
        status.send_replace(DriverStatus{2, port()});                                           // degraded
        co_await settle();
        EXPECT_EQ(puts(), 1u) << "same port, same revision";
        change_pairing();
        co_await until_puts(2);
        status.send_replace(DriverStatus{3, 0});  // restarting: nothing goes out
        // This change comes while there is no port to send to. One PUT has to make up for it when
        // the port is back, which takes the count from 2 to 3.
        change_pairing();
        co_await settle();
        EXPECT_EQ(puts(), 2u);
        status.send_replace(DriverStatus{1, port()});  // back up with a revision it has not taken
        co_await until_puts(3);
        // Gives a surplus fourth PUT the time to show up before the count is checked.
        co_await settle();
        shutdown.send(true);
    });
    EXPECT_EQ(puts(), 3u);
}

TEST_F(RegistrySyncTask, RetriesARefusalUntilTaken) {
    // Two refusals, then a success: three PUTs in all. The script sends one status and changes
    // nothing afterwards, so the second and third PUT can only come from the task's own retry.
    statuses = {401, 401, 204};
    start({device("d1")});
    run([&](WatchSender<DriverStatus>& status, ShutdownSender& shutdown) -> asio::awaitable<void> {
        status.send_replace(DriverStatus{1, port()});
        co_await until_puts(3);
        co_await settle();
        shutdown.send(true);
    });
    EXPECT_EQ(puts(), 3u) << "nothing after the one that was taken";
}

TEST_F(RegistrySyncTask, ShutdownInTheRetryWaitEndsIt) {
    statuses = {401};
    start({device("d1")});
    run([&](WatchSender<DriverStatus>& status, ShutdownSender& shutdown) -> asio::awaitable<void> {
        status.send_replace(DriverStatus{1, port()});
        co_await until_puts(1);
        // With 401 as the only answer the task would go on retrying, so the return of run()
        // already shows that the signal ended it.
        shutdown.send(true);
    });
    // A task that slept through the signal would have tried once more.
    EXPECT_EQ(puts(), 1u);
}

}  // namespace
}  // namespace tessaline
