/*
 * Runs a real pairing service against a temporary state file and checks what each change step
 * leaves behind. A step edits the state under the service's lock and queues effects; once the lock
 * is released, these lead to saving the file, raising the change counter, answering waiters,
 * announcing devices and arming timers. Wall-clock time comes from an atomic the test sets, but
 * timers sleep in real time on a separate runtime thread. Tests therefore combine short real
 * sleeps with jumps of the fake clock, and poll where the outcome arrives on that thread.
 */
#include "pairing/service.hpp"

#include "logging/logging.hpp"
#include "pairing/registrations.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <fstream>
#include <thread>
#include <vector>

namespace tessaline::pairing {
namespace {

using namespace std::chrono_literals;
// Milliseconds, like all deadlines here: adding 60 to it means 60 ms later.
constexpr std::int64_t kServiceT0 = 1'767'225'600'000;

// A running pairing service on its own runtime thread with a clock the test sets.
class PairingServiceTest : public ::testing::Test {
protected:
    // The work guard already exists at this point, so run() does not return while the service has
    // nothing scheduled.
    void SetUp() override {
        runtime_ = std::jthread([this] { io_.run(); });
    }
    // The service goes first, while its executor is still running. Stopping the context then makes
    // run() return even with a timer pending, such as a 30-minute request expiry, so joining the
    // thread does not wait for it.
    void TearDown() override {
        service_.reset();
        work_.reset();
        io_.stop();
    }

    // Calling this again replaces the fixture's service, which one test uses to start twice on the
    // same file. The returned pointer is shared with the fixture.
    std::shared_ptr<PairingService> start(CoreState core) {
        service_ = start_pairing(
            std::move(core), path(),
            [this] {
                // The clock is read from the runtime thread as well as from the test, hence the
                // atomics. The count lets a test notice a timer that keeps waking.
                ++clock_reads_;
                return now_.load();
            },
            io_.get_executor());
        return service_;
    }
    // With a device already paired, a new request has to wait for approval. On an empty state it
    // would be paired at once.
    std::shared_ptr<PairingService> start_with_device() {
        auto core = base();
        core.paired_devices.push_back(PairedDevice{"d1", "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}});
        return start(std::move(core));
    }
    static CoreState base() {
        CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        return core;
    }
    std::filesystem::path path() const { return dir_ / "tessaline-core.json"; }
    bool file_exists() const { return std::filesystem::exists(path()); }

    // Polls by the steady clock, so moving the fake clock neither shortens nor extends the limit.
    // The last check after the loop covers a condition that came true during the final sleep.
    template <typename Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    // Declaration order matters: members are destroyed in reverse, so the thread is joined before
    // the context it runs and before the clock values that the service's callback reads.
    testing::TempDir dir_;
    std::atomic<std::int64_t> now_{kServiceT0};
    std::atomic<int> clock_reads_{0};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::jthread runtime_;
    std::shared_ptr<PairingService> service_;
};

TEST_F(PairingServiceTest, AChangeThatQueuesNothingWritesNothingAndRaisesNothing) {
    auto service = start_with_device();
    auto changes = service->subscribe_changes();
    // No pending request has this id, so the step finds nothing to forget and queues no effect.
    service->change([](PairingState& s, std::int64_t) { forget_pending_request(s, "nothing", std::nullopt); });
    EXPECT_FALSE(file_exists());
    EXPECT_FALSE(changes.has_changed());
}

TEST_F(PairingServiceTest, PairingAtOnceRaisesTheCounterOnceAndSavesOwnerOnly) {
    auto service = start(base());
    auto changes = service->subscribe_changes();
    auto events = service->subscribe_events();
    // Takes the present counter as the baseline, so that the check after the step measures that
    // step alone.
    auto before = changes.get_and_update();
    auto outcome = service->change([](PairingState& s, std::int64_t now) {
        return submit_pairing_request(s, "Phone", "u", "127.0.0.1", now);
    });
    ASSERT_EQ(outcome.kind, SubmitOutcome::Kind::Paired);
    EXPECT_EQ(changes.get(), before + 1);
    ASSERT_TRUE(file_exists());
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // the first device is not announced
    EXPECT_EQ(events.try_recv().error().kind, RecvErrorKind::Empty);
    EXPECT_TRUE(service->authenticate_token(outcome.token));
}

TEST_F(PairingServiceTest, WaitersGetTheirOwnCopyAndTheApproverIsAnnounced) {
    auto service = start_with_device();
    auto events = service->subscribe_events();
    auto pending = service->change([](PairingState& s, std::int64_t now) {
        return submit_pairing_request(s, "Tablet", "u", std::nullopt, now);
    });
    auto [tx1, rx1] = oneshot<PairingOutcome>();
    auto [tx2, rx2] = oneshot<PairingOutcome>();
    {
        // Adding a waiter requires the lock to be held. The guard's scope ends before the next
        // change step, because that step takes the same lock itself.
        auto guard = service->lock();
        service->add_waiter_locked(pending.request_id, std::move(tx1));
        service->add_waiter_locked(pending.request_id, std::move(tx2));
    }
    auto device = service->change([&](PairingState& s, std::int64_t now) {
        return approve_request(s, pending.request_id, "d1", now);
    });
    ASSERT_TRUE(device);
    // The approved request stays in the state with the token it was issued, so the test can
    // compare what the waiters got with it.
    auto token = *service->pending_request()->issued_token;
    // Receiving without waiting is enough, since the effects of a step are applied before change()
    // returns on this thread.
    EXPECT_EQ(rx1.try_recv(), (PairingOutcome{PairingOutcome::Kind::Approved, token}));
    EXPECT_EQ(rx2.try_recv(), (PairingOutcome{PairingOutcome::Kind::Approved, token}));
    EXPECT_EQ(service->waiting_request_count(), 0u);
    auto event = events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->device_id, *device);
    EXPECT_EQ(event->approved_by, "d1");
}

TEST_F(PairingServiceTest, ANewerRequestSupersedesTheWaitersOfTheOlder) {
    auto service = start_with_device();
    auto first = service->change([](PairingState& s, std::int64_t now) {
        return submit_pairing_request(s, "Tablet", "u", std::nullopt, now);
    });
    auto [tx, rx] = oneshot<PairingOutcome>();
    {
        auto guard = service->lock();
        service->add_waiter_locked(first.request_id, std::move(tx));
    }
    // A request with another name and agent text replaces the pending one, and whoever waited on
    // the old id is told so without a token.
    service->change([](PairingState& s, std::int64_t now) {
        return submit_pairing_request(s, "Laptop", "v", std::nullopt, now);
    });
    EXPECT_EQ(rx.try_recv(), (PairingOutcome{PairingOutcome::Kind::Superseded}));
}

// Holds the thread that logs a device paired, until released: a change step
// stopped there has released the lock but not yet applied what follows.
class HoldingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit HoldingSink(std::thread::id held) : held_(held) {}
    void wait_until_holding() {
        std::unique_lock lock(state_);
        // The limit keeps the test from hanging if the expected log line does not come. It then
        // goes on, and its later expectations decide.
        changed_.wait_for(lock, 5s, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lock(state_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    // Other threads pass through: the sink's own lock is a null one.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // This needs no lock because the thread id is set once in the constructor and not changed
        // afterwards.
        if (std::this_thread::get_id() != held_) return;
        std::string_view text(msg.payload.data(), msg.payload.size());
        // The hold depends on the wording of this log message. If the message changes, no thread
        // is held and the overlap of the two steps is no longer tested.
        if (!text.starts_with("new device paired")) return;
        std::unique_lock lock(state_);
        holding_ = true;
        changed_.notify_all();
        // Waiting gives up the mutex, which is what allows wait_until_holding() and release() to
        // get in.
        changed_.wait_for(lock, 5s, [&] { return released_; });
    }
    void flush_() override {}

private:
    std::thread::id held_;
    std::mutex state_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

// An approval, then a request paired at once that takes the approved request
// out and resolves its waiters as superseded. The second step finishes while
// the first has not yet applied its effects: the waiter must still hear the
// approval, which made its device.
TEST_F(PairingServiceTest, AWaiterHearsTheStepThatEndedItsRequest) {
    auto service = start_with_device();
    auto [tx, rx] = oneshot<PairingOutcome>();
    // The order inside this step matters. The request is submitted while the window is closed, so
    // it stays pending; opening the window afterwards is what lets the next request pair at once.
    auto pending = service->change([&](PairingState& s, std::int64_t now) {
        auto submitted = submit_pairing_request(s, "Tablet", "u", std::nullopt, now);
        // The step already runs under the service's lock, so the waiter is added directly without
        // taking it again.
        service->add_waiter_locked(submitted.request_id, std::move(tx));
        open_pairing_window(s, std::nullopt, WindowReason::LocalRequest, 120, now);
        return submitted;
    });
    ASSERT_EQ(pending.kind, SubmitOutcome::Kind::Pending);

    auto log = log_target("tessaline_core::pairing");
    auto level = log->level();
    // The sink needs the approver's thread id, so the thread must exist before the sink does. The
    // promise holds it back until the sink is attached.
    std::promise<void> start;
    std::optional<std::expected<std::string, DecisionError>> approved;
    std::jthread approver([&, started = start.get_future()] {
        started.wait();
        approved = service->change([&](PairingState& s, std::int64_t now) {
            return approve_request(s, pending.request_id, "d1", now);
        });
    });
    auto sink = std::make_shared<HoldingSink>(approver.get_id());
    log->sinks().push_back(sink);
    // The level must let the pairing message through, or the sink would not see it and could not
    // hold the thread.
    log->set_level(spdlog::level::info);
    start.set_value();
    sink->wait_until_holding();
    // Runs to its end on the test's thread while the approver is still held in its log call, so
    // this step's effects are ready before those of the approval.
    auto paired = service->change([](PairingState& s, std::int64_t now) {
        return submit_pairing_request(s, "Laptop", "v", std::nullopt, now);
    });
    sink->release();
    // Joining comes before reading the approver's result and before taking the sink out, as the
    // thread uses both.
    approver.join();
    log->sinks().pop_back();
    log->set_level(level);

    ASSERT_EQ(paired.kind, SubmitOutcome::Kind::Paired);
    ASSERT_TRUE(approved && *approved);
    auto heard = rx.try_recv();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->kind, PairingOutcome::Kind::Approved);
    // The token that was heard must also work: the approved device stays paired although its
    // request was replaced.
    auto device = service->authenticate_token(heard->token);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device_id, **approved);
}

TEST_F(PairingServiceTest, AWindowTimerWokenBeforeTheDeadlineSleepsAgainAndThenCloses) {
    auto service = start_with_device();
    // A window of 60 ms by the wall clock, armed at kServiceT0.
    service->change([](PairingState& s, std::int64_t now) {
        s.window_open = true;
        s.window_deadline = now + 60;
        s.effects.emplace_back(effect::ArmWindowExpiry{now + 60});
    });
    // The wall clock is stepped back: when the timer wakes it is still kServiceT0.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(service->read([](const PairingState& s, std::int64_t) { return s.window_open; }));
    // Reaches the deadline exactly. A timer that had given up after its early wake would leave the
    // window open, and the polling below would run out.
    now_ = kServiceT0 + 60;
    EXPECT_TRUE(eventually([&] { return !service->read([](const PairingState& s, std::int64_t) { return s.window_open; }); }));
}

TEST_F(PairingServiceTest, AStaleWindowTimerLeavesANewerWindowOpen) {
    auto service = start_with_device();
    service->change([](PairingState& s, std::int64_t now) {
        s.window_open = true;
        s.window_deadline = now + 30;
        s.effects.emplace_back(effect::ArmWindowExpiry{now + 30});
    });
    // reopened with a later deadline before the first timer fires
    service->change([](PairingState& s, std::int64_t now) { open_pairing_window(s, std::nullopt, WindowReason::LocalRequest, 120, now); });
    // 1,000 ms is past the first deadline of 30 ms but far short of the second at 120,000 ms. When
    // the first timer wakes it must go by the window's present deadline, not by the one it was
    // armed with.
    now_ = kServiceT0 + 1'000;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service->pairing_window_status().open);
}

TEST_F(PairingServiceTest, AWindowBeyondTheTimersRangeStaysOpenWithoutPolling) {
    auto service = start_with_device();
    // about 317 years: more nanoseconds than the runtime's timer holds
    service->change([](PairingState& s, std::int64_t now) {
        // 10,000,000,000 seconds are 10^19 nanoseconds, while a signed 64-bit count ends near 9.2
        // * 10^18. An overflowed delay could lie in the past and make the timer fire at once,
        // again and again.
        open_pairing_window(s, std::nullopt, WindowReason::LocalRequest, 10'000'000'000, now);
    });
    // Read after the window is opened, so the clock reads of that step do not count. The limit of
    // 5 leaves room for a few wakes but not for a loop.
    int reads = clock_reads_;
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(clock_reads_ - reads, 5) << "the expiry timer wakes again and again";
    EXPECT_TRUE(service->pairing_window_status().open);
}

TEST_F(PairingServiceTest, ConcurrentChangeStepsEachRaiseTheCounter) {
    auto service = start_with_device();
    auto changes = service->subscribe_changes();
    constexpr int kThreads = 4, kSteps = 2000;
    {
        // Leaving this scope joins the threads, so the counter is read only after the last step
        // has finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                // Each step queues one effect that raises the counter, so 4 threads with 2,000
                // steps must give exactly 8,000. A lost update between threads would show as a
                // smaller number.
                for (int i = 0; i < kSteps; ++i)
                    service->change([](PairingState& s, std::int64_t) { s.effects.emplace_back(effect::SummaryChanged{}); });
            });
    }
    EXPECT_EQ(changes.get(), std::uint64_t{kThreads * kSteps});
}

TEST_F(PairingServiceTest, RequestTimersExpireAndForget) {
    auto service = start_with_device();
    auto pending = service->change([](PairingState& s, std::int64_t now) {
        auto outcome = submit_pairing_request(s, "Tablet", "u", std::nullopt, now);
        // replace the 30-minute expiry with a short one for the test
        s.effects.emplace_back(effect::ArmRequestExpiry{outcome.request_id, now + 20});
        return outcome;
    });
    // The fake clock stands still in this test, so the 20 ms run out in real time only. Unlike the
    // window timer, this one does not wait for the clock to reach the deadline. The expired
    // request stays readable until the cleanup removes it.
    EXPECT_TRUE(eventually([&] { return service->pending_request()->status == PendingStatus::Expired; }));
    service->change([&](PairingState& s, std::int64_t now) {
        s.effects.emplace_back(effect::ArmRequestCleanup{pending.request_id, now + 20, PendingStatus::Expired});
    });
    EXPECT_TRUE(eventually([&] { return !service->pending_request(); }));
}

TEST_F(PairingServiceTest, ASaveFailureKeepsTheChangeInMemory) {
    // the state file's folder is a regular file: every save fails
    std::ofstream(dir_ / "blocker") << "x";
    // Started directly because the fixture's start() uses its own path, which can be written.
    service_ = start_pairing(base(), dir_ / "blocker" / "tessaline-core.json", [this] { return now_.load(); },
                             io_.get_executor());
    auto outcome = service_->change([](PairingState& s, std::int64_t now) {
        return submit_pairing_request(s, "Phone", "u", std::nullopt, now);
    });
    ASSERT_EQ(outcome.kind, SubmitOutcome::Kind::Paired);
    // The step still reports success and the device remains paired in the running service, even
    // though nothing reached the disk.
    EXPECT_EQ(service_->paired_devices().size(), 1u);
}

TEST_F(PairingServiceTest, StartSavesOnlyWhenAStoredRequestIsDropped) {
    auto core = base();
    core.paired_devices.push_back(PairedDevice{"d1", "Phone", "t", "f", {}});
    // Passes a copy, so the same state can be given a request and started again below.
    start(core);
    EXPECT_FALSE(file_exists());
    core.pending_pairing_request =
        PendingRequest{"r", "f", "n", "u", "2026-01-01T00:00:00.000Z", "2026-01-01T00:10:00.000Z",
                       PendingStatus::Denied, std::nullopt};
    // A denied request is not carried over a start. Dropping it changes the stored state, and that
    // is what causes the save the first start did not need.
    start(core);
    ASSERT_TRUE(file_exists());
    // Reads the file back, so the check covers what was written and not only the service's memory.
    auto loaded = load_core_state(path(), std::nullopt);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->pending_pairing_request);
}

TEST_F(PairingServiceTest, RegistrationsAreSetMergedAndForgottenOnlyWhenStillTheSame) {
    auto service = start_with_device();
    auto changes = service->subscribe_changes();
    auto target = [](const char* ticket) {
        return json::parse(std::string(R"({"relayUrl":"https://r.example","ticket":")") + ticket + "\",\"key\":\"K\"}")
            .value();
    };
    // Asks the service again on each call, so every check sees the state after the latest step.
    auto other = [&] { return service->paired_devices()[0].other; };

    service->change([](PairingState& s, std::int64_t) {
        auto& d = s.core.paired_devices[0];
        d.other["push_token"] = "old";
        d.other["push_environment"] = "production";
        d.other["color"] = "red";
    });
    // Storing the new form removes both older members, "push_token" and "push_environment", and
    // leaves unrelated ones alone: three members become two. An unknown device id makes the call
    // return false.
    EXPECT_TRUE(service->change([&](PairingState& s, std::int64_t) { return set_push_registration(s, "d1", target("new")); }));
    EXPECT_EQ(other().size(), 2u);  // "color" and "push"
    EXPECT_EQ(other().at("push"), target("new"));
    EXPECT_FALSE(service->change([&](PairingState& s, std::int64_t) { return set_push_registration(s, "ghost", target("x")); }));

    // a refusal for an older ticket leaves the newer registration
    changes.get_and_update();
    forget_push_registration(*service, "d1", "https://r.example", "old");
    EXPECT_TRUE(other().contains("push"));
    EXPECT_FALSE(changes.has_changed());
    // Url and ticket both match the stored registration now, so it is removed and the counter
    // rises.
    forget_push_registration(*service, "d1", "https://r.example", "new");
    EXPECT_FALSE(other().contains("push"));
    EXPECT_TRUE(changes.has_changed());

    // clearing without a registration still saves and raises the counter
    std::filesystem::remove(path());
    changes.get_and_update();
    EXPECT_TRUE(service->change([](PairingState& s, std::int64_t) { return set_push_registration(s, "d1", std::nullopt); }));
    // The file was deleted just before, so its presence proves that this step wrote it again.
    EXPECT_TRUE(file_exists());
    EXPECT_TRUE(changes.has_changed());

    auto relay = [](const char* t) { return json::parse(std::string(R"({"relayUrl":"u","ticket":")") + t + "\"}").value(); };
    service->change([&](PairingState& s, std::int64_t) { return set_activity_registration(s, "d1", {{"update", relay("u1")}}); });
    // Setting one kind merges into the stored object: "update" from the previous step stays, which
    // gives two entries.
    service->change([&](PairingState& s, std::int64_t) { return set_activity_registration(s, "d1", {{"start", relay("s1")}}); });
    EXPECT_EQ(other().at("activity").as_object().size(), 2u);
    // The ticket differs from the stored "s1", so nothing is removed. With the right one, only the
    // "start" entry goes.
    forget_activity_registration(*service, "d1", push::ActivityKind::Start, "u", "other");
    EXPECT_EQ(other().at("activity").as_object().size(), 2u);
    forget_activity_registration(*service, "d1", push::ActivityKind::Start, "u", "s1");
    EXPECT_EQ(other().at("activity").as_object().size(), 1u);
    // An entry without a value clears that kind. It was the last one left, so the whole "activity"
    // member goes instead of staying as an empty object.
    service->change([&](PairingState& s, std::int64_t) { return set_activity_registration(s, "d1", {{"update", std::nullopt}}); });
    EXPECT_FALSE(other().contains("activity"));

    // a stored "activity" of another type is replaced by the entries alone
    service->change([](PairingState& s, std::int64_t) { s.core.paired_devices[0].other["activity"] = "junk"; });
    service->change([&](PairingState& s, std::int64_t) { return set_activity_registration(s, "d1", {{"start", relay("s2")}}); });
    EXPECT_EQ(json::write_value(other().at("activity")), R"({"start":{"relayUrl":"u","ticket":"s2"}})");
}

}  // namespace
}  // namespace tessaline::pairing
