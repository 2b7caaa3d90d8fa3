/*
 * Checks what the server announces over mDNS. The first tests call plain functions that build the
 * TXT properties, check them and form the instance and host names. The others run discovery_task
 * on an io_context with its own thread, against a real pairing service and a fake responder that
 * records its calls. A test changes the pairing state, the install state or the clock, waits until
 * the record shows up in the shared log, and ends the task with the shutdown signal.
 */
#include "discovery/discovery.hpp"

#include "pairing/service.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace tessaline::discovery {
namespace {

using namespace std::chrono_literals;
// Milliseconds since the Unix epoch: 2026-01-01T00:00:00.000Z, the time the expected texts below
// are written for.
constexpr std::int64_t T0 = 1'767'225'600'000;

// The fingerprint decides the scheme in the expected texts: none gives http and an empty
// tls_fingerprint, a value gives https and the value behind "sha256:".
DiscoveryInfo info(std::optional<std::string> fingerprint = std::nullopt) {
    DiscoveryInfo i;
    i.server.host_name = "Shop-PC";
    i.server.controller = "Grbl";
    i.server.platform = "linux";
    i.server.tls_fingerprint = std::move(fingerprint);
    i.server_id = "00000000-0000-4000-8000-000000000000";
    i.port = 8000;
    return i;
}

// Keeps the order of the properties, so comparing the joined text also checks their order. An
// empty value still shows, as "key=;".
std::string joined(const TxtProperties& txt) {
    std::string out;
    for (const auto& [k, v] : txt) out += k + "=" + v + ";";
    return out;
}

TEST(DiscoveryTxt, PropertiesInTheirOrder) {
    struct Case {
        const char* name;
        DiscoveryInfo info;
        bool open;
        std::optional<std::int64_t> deadline;
        std::size_t count;
        std::optional<std::string> install;
        std::string expected;
    };
    // info() sets no version, so the 0.6.0 here has to match the default that the tested code
    // fills in.
    const std::string head = "version=0.6.0;protocol=cncjs-socketio;controller=Grbl;server_id=00000000-0000-4000-8000-000000000000;";
    std::vector<Case> cases = {
        {"first boot", info(), true, std::nullopt, 0, std::nullopt,
         head + "pairing_open=true;paired_count=0;pairing_window_expires_at=;scheme=http;tls_fingerprint=;platform=linux;pairing_at_boot=false;"},
        {"window with a deadline, TLS on, installing", info(std::string(64, 'a')), true, T0, 12, "installing",
         head + "pairing_open=true;paired_count=12;pairing_window_expires_at=2026-01-01T00:00:00.000Z;scheme=https;tls_fingerprint=sha256:" +
             std::string(64, 'a') + ";platform=linux;pairing_at_boot=false;update=installing;"},
        {"closed", info(), false, std::nullopt, 1, std::nullopt,
         head + "pairing_open=false;paired_count=1;pairing_window_expires_at=;scheme=http;tls_fingerprint=;platform=linux;pairing_at_boot=false;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joined(txt_properties(c.info, c.open, c.deadline, c.count, c.install)), c.expected);
    }
}

// check_txt returns something when it objects, so EXPECT_FALSE means accepted. A TXT string holds
// at most 255 bytes, key and equals sign included: "k" and 253 characters make 1 + 1 + 253 = 255
// and pass, one more makes 256 and fails. A key must be ASCII and hold no equals sign.
TEST(DiscoveryTxt, ChecksKeysAndLengths) {
    EXPECT_FALSE(check_txt({{"version", "0.6.0"}, {"empty", ""}}));
    EXPECT_TRUE(check_txt({{"a=b", "x"}}));
    EXPECT_TRUE(check_txt({{"schlüssel", "x"}}));
    EXPECT_FALSE(check_txt({{"k", std::string(253, 'x')}}));
    EXPECT_TRUE(check_txt({{"k", std::string(254, 'x')}}));
}

// The instance name comes from the server's name, and the prefix is not added twice; that
// comparison minds letter case, so "tessaline-mill" still gets it. The host label comes from the
// computer's name without its domain and trailing dots, and from the server's name when there is
// none.
TEST(DiscoveryNames, InstanceAndHost) {
    struct Case {
        std::optional<std::string> computer;
        const char* server;
        const char* instance;
        const char* host;
    };
    std::vector<Case> cases = {
        {"Shop-PC", "Shop-PC", "Tessaline-Shop-PC", "Shop-PC"},
        {"Shop-PC.local.", "Shop-PC", "Tessaline-Shop-PC", "Shop-PC"},
        {"desk..", "desk", "Tessaline-desk", "desk"},
        {std::nullopt, "fallback", "Tessaline-fallback", "fallback"},
        {"x", "Tessaline-Mill", "Tessaline-Mill", "x"},
        {"x", "tessaline-mill", "Tessaline-tessaline-mill", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(instance_name(c.server), c.instance);
        EXPECT_EQ(host_label(c.computer, c.server), c.host);
    }
}

// Records what the task asks of the responder.
struct FakeResponder : MdnsResponder {
    // Shared by the test and the responder, which the task owns and may destroy before the test
    // reads the log. The mutex guards both vectors, as the task writes them on the runtime thread;
    // the two switches are atomic, so a test can flip them without the lock.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::vector<ServiceRecord> records;
        std::atomic<bool> refuse{false};
        std::atomic<bool> fail_register{false};
        void add(std::string call) {
            std::lock_guard g(mutex);
            calls.push_back(std::move(call));
        }
        // Returns a copy, so the caller can index it without the lock while the task goes on
        // adding calls.
        std::vector<std::string> snapshot() {
            std::lock_guard g(mutex);
            return calls;
        }
    };
    explicit FakeResponder(std::shared_ptr<Log> log) : log(std::move(log)) {}
    // A refusal leaves no trace in `calls`; a test can see it only by the missing register entry.
    std::optional<std::string> check(const ServiceRecord&) override {
        if (log->refuse) return std::string("refused");
        return std::nullopt;
    }
    // The call and its record are logged even when the registration is then made to fail, so a
    // logged "register" does not mean that it succeeded.
    std::optional<std::string> register_service(const ServiceRecord& record) override {
        std::lock_guard g(log->mutex);
        log->calls.push_back("register " + record.full_name());
        log->records.push_back(record);
        if (log->fail_register) return std::string("the daemon went away");
        return std::nullopt;
    }
    void unregister_service(const std::string& name) override { log->add("unregister " + name); }
    void shutdown() override { log->add("shutdown"); }
    // The daemon's own name, which a conflict on the network changed.
    void watch_host_name(std::function<void(std::string_view)> seen) override { seen("Shop-PC-2.local"); }
    std::shared_ptr<Log> log;
};

class DiscoveryTaskTest : public ::testing::Test {
protected:
    // The thread starts before anything is posted; `work_` keeps run() from returning while there
    // is nothing to do.
    void SetUp() override {
        runtime_ = std::jthread([this] { io_.run(); });
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        pairing_ = pairing::start_pairing(core, dir_ / "tessaline-core.json", [this] { return now_.load(); },
                                          io_.get_executor());
    }
    // Stopping ends run() even when timers or tasks are still pending. Without it, joining the
    // thread could wait for as long as they last.
    void TearDown() override {
        work_.reset();
        io_.stop();
    }
    // Polls for up to about 2 s (400 times 5 ms), then asks once more for the answer. The
    // condition runs many times, so it must have no side effects.
    template <typename Pred>
    static bool eventually(Pred pred) {
        for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        return pred();
    }

    testing::TempDir dir_;
    // Atomic because the test sets the clock while the pairing service may read it on the runtime
    // thread.
    std::atomic<std::int64_t> now_{T0};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    // Declared after `io_` and `work_`, so it is destroyed, and thereby joined, before the context
    // it runs.
    std::jthread runtime_;
    std::shared_ptr<pairing::PairingService> pairing_;
};

// Each step changes one input and waits for exactly one more logged call, so the counts 1 to 4
// depend on the order of the steps.
TEST_F(DiscoveryTaskTest, RegistersAgainOnEachChangeAndWithdrawsAtStop) {
    auto log = std::make_shared<FakeResponder::Log>();
    auto shutdown = make_shutdown_signal();
    auto [install_tx, install_rx] = watch_channel<std::optional<std::string>>(std::nullopt);
    auto task = spawn_task(io_.get_executor(), "discovery",
                           discovery_task(info(), pairing_, install_rx, shutdown.receiver,
                                          [log] { return Result<std::unique_ptr<MdnsResponder>>(std::make_unique<FakeResponder>(log)); }));
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 1; }));
    const std::string name = "register Tessaline-Shop-PC._tessaline._tcp.local.";
    EXPECT_EQ(log->snapshot()[0], name);

    // The first pairing closes the window that stood open without a deadline, so the record must
    // go from open with 0 devices to closed with 1.
    pairing_->change([](pairing::PairingState& s, std::int64_t now) {
        return pairing::submit_pairing_request(s, "Phone", "u", std::nullopt, now);
    });
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 2; }));
    {
        // The block frees the lock before the next snapshot(), which takes the same mutex and
        // would otherwise deadlock.
        std::lock_guard g(log->mutex);
        auto txt = joined(log->records.back().txt);
        EXPECT_NE(txt.find("pairing_open=false;paired_count=1;"), std::string::npos) << txt;
    }

    // a refused record leaves the earlier one and the loop goes on
    log->refuse = true;
    pairing_->change([](pairing::PairingState& s, std::int64_t now) {
        pairing::open_pairing_window(s, std::nullopt, pairing::WindowReason::LocalRequest, 120, now);
    });
    // That nothing happens cannot be waited for, so the task gets a fixed time to handle the
    // change before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log->snapshot().size(), 2u);
    log->refuse = false;

    // The new record is built from the state as it is now, so it also carries the window opened
    // during the refusal: T0 plus 120 s is 00:02:00.
    install_tx.send(std::string("installing"));
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 3; }));
    {
        std::lock_guard g(log->mutex);
        auto txt = joined(log->records.back().txt);
        EXPECT_NE(txt.find("pairing_window_expires_at=2026-01-01T00:02:00.000Z;"), std::string::npos) << txt;
        EXPECT_TRUE(txt.ends_with("update=installing;")) << txt;
    }
    // a deadline that has passed reads closed even before its timer ran
    now_ = T0 + 120'000;
    // The clock now stands exactly on the deadline, which already counts as passed. Clearing the
    // install state makes the task build a new record, and the update property must be gone from
    // it rather than empty.
    install_tx.send(std::nullopt);
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 4; }));
    {
        std::lock_guard g(log->mutex);
        auto txt = joined(log->records.back().txt);
        EXPECT_NE(txt.find("pairing_open=false;paired_count=1;pairing_window_expires_at=;"), std::string::npos) << txt;
        EXPECT_EQ(txt.find("update="), std::string::npos);
    }

    shutdown.sender.send(true);
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    auto calls = log->snapshot();
    // Four registrations, then the withdrawal and the shutdown, in that order: the name must be
    // withdrawn while the responder still runs.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4], "unregister Tessaline-Shop-PC._tessaline._tcp.local.");
    EXPECT_EQ(calls[5], "shutdown");
}

TEST_F(DiscoveryTaskTest, TheNameTheResponderPublishesIsOneOfTheServers) {
    auto log = std::make_shared<FakeResponder::Log>();
    auto shutdown = make_shutdown_signal();
    auto advertised = info();
    // The set starts without the "-2" name. The fake responder reports "Shop-PC-2.local", and the
    // lookup below uses lower case, so the match must ignore case.
    advertised.host_names = std::make_shared<HostNames>("Shop-PC", "", [] { return std::vector<std::string>{}; });
    EXPECT_FALSE(advertised.host_names->contains("shop-pc-2.local"));
    auto task = spawn_task(io_.get_executor(), "discovery",
                           discovery_task(advertised, pairing_, std::nullopt, shutdown.receiver, [log] {
                               return Result<std::unique_ptr<MdnsResponder>>(std::make_unique<FakeResponder>(log));
                           }));
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 1; }));
    // Checked without waiting, so this relies on the name being added before the first
    // registration is logged.
    EXPECT_TRUE(advertised.host_names->contains("shop-pc-2.local"));
    shutdown.sender.send(true);
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
}

TEST_F(DiscoveryTaskTest, AnUnavailableResponderEndsTheTask) {
    auto shutdown = make_shutdown_signal();
    auto [advertising, advertised] = watch_channel<bool>(false);
    auto task = spawn_task(io_.get_executor(), "discovery",
                           discovery_task(info(), pairing_, std::nullopt, shutdown.receiver,
                                          [] { return Result<std::unique_ptr<MdnsResponder>>(fail("no daemon")); },
                                          std::move(advertising)));
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    // Having no responder is an ordinary end of the task, not a failure of it.
    EXPECT_FALSE(task.failure());
    // Nothing was ever published: an app must be given the address.
    EXPECT_FALSE(advertised.get());
    // Also rules out a brief true that was taken back, which get() alone would miss.
    EXPECT_FALSE(advertised.has_changed());
}

// Whether the record is out there, for those who must tell the user the
// address when it is not.
TEST_F(DiscoveryTaskTest, TellsWhetherTheRecordIsPublished) {
    auto log = std::make_shared<FakeResponder::Log>();
    auto shutdown = make_shutdown_signal();
    auto [advertising, advertised] = watch_channel<bool>(false);
    auto task = spawn_task(io_.get_executor(), "discovery",
                           discovery_task(info(), pairing_, std::nullopt, shutdown.receiver,
                                          [log] { return Result<std::unique_ptr<MdnsResponder>>(std::make_unique<FakeResponder>(log)); },
                                          std::move(advertising)));
    ASSERT_TRUE(eventually([&] { return advertised.get(); }));

    // The window change makes the task register again, and that attempt fails, so the flag must
    // drop although an earlier registration had succeeded.
    log->fail_register = true;
    pairing_->change([](pairing::PairingState& s, std::int64_t now) {
        pairing::open_pairing_window(s, std::nullopt, pairing::WindowReason::LocalRequest, 120, now);
    });
    ASSERT_TRUE(eventually([&] { return !advertised.get(); }));

    log->fail_register = false;
    // Any further change brings another attempt; this one succeeds and the flag must rise again.
    pairing_->change([](pairing::PairingState& s, std::int64_t now) {
        return pairing::submit_pairing_request(s, "Phone", "u", std::nullopt, now);
    });
    ASSERT_TRUE(eventually([&] { return advertised.get(); }));

    shutdown.sender.send(true);
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    // Withdrawing the record at stop must also clear the flag, which is read after the task has
    // finished.
    EXPECT_FALSE(advertised.get());
}

}  // namespace
}  // namespace tessaline::discovery
