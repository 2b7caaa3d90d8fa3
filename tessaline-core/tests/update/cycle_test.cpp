// The updater's own schedule end to end in process: the updater task checks
// a signed manifest on a loopback server, downloads and verifies the driver,
// and installs it by itself inside the install window when the machine rests;
// otherwise it holds the staged update with the reason.

#include "update/check.hpp"
#include "update/install.hpp"
#include "update/outcome_task.hpp"

#include "tests/update/publisher.hpp"
#include "tests/update/recording_platform.hpp"
#include "tests/update/scripted_server.hpp"
#include "time_text.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace tessaline::update {
namespace {

constexpr std::string_view kDriver = "driver 0.6.1, the new one";

json::Value summary(bool job_active) {
    return *json::parse(fmt::format(R"({{"status":"ok","jobActive":{},"machineIdle":true,"lastManualActivityAt":null}})",
                                     job_active));
}

// The update server of one release, 0.6.1, whose driver alone is new: the
// signed manifest pair and the driver file, each request recorded.
struct ReleaseServer {
    Publisher publisher;
    std::mutex mutex;  // the server's thread reads what the constructor writes
    std::string manifest;
    std::string signature;
    ScriptedServer server{[this](const std::string& head) { return serve(head); }};

    ReleaseServer() {
        std::lock_guard lock(mutex);
        auto driver = publisher.release("0.6.1", kDriver);
        manifest = fmt::format(
            R"({{"schema": 1, "channel": "stable", "version": "0.6.1", "protocol": 1, "published_at": "t", "platforms":
            {{"linux-x64": {{"core": {{"version": "0.6.0", "url": "{}", "sha256": "00", "size": 1, "key_id": "{}",
            "signature": "s"}}, "driver": {{"version": "0.6.1", "url": "{}", "sha256": "{}", "size": {}, "key_id": "{}",
            "signature": "{}"}}}}}}}})",
            server.url("/files/core"), driver.key_id, server.url("/files/driver"), driver.sha256, driver.size,
            driver.key_id, driver.signature);
        signature = publisher.signature_document(manifest);
    }
    ScriptedServer::Answer serve(const std::string& head) {
        std::lock_guard lock(mutex);
        if (head.starts_with("GET /v1/channels/stable/manifest.json.sig ")) return {answer(200, "OK", signature)};
        if (head.starts_with("GET /v1/channels/stable/manifest.json ")) return {answer(200, "OK", manifest)};
        if (head.starts_with("GET /files/driver ")) return {answer(200, "OK", kDriver)};
        return {answer(404, "Not Found", "")};
    }
    // The request lines in order.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        for (const auto& head : server.heads()) lines.push_back(head.substr(0, head.find(" HTTP/")));
        return lines;
    }
};

const std::vector<std::string> kCheckAndDownload = {"GET /v1/channels/stable/manifest.json",
                                                    "GET /v1/channels/stable/manifest.json.sig", "GET /files/driver"};

// A managed install at 0.6.0 whose updater runs its own task, its first
// check due at once, with the machine side a native summary the test sets.
struct CycleFixture : ::testing::Test {
    TempDir dir;
    fs::path root = dir / "T";
    fs::path data = dir / "data";
    ReleaseServer release;
    std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
    // The clock is read on the updater's thread and moved by the test's.
    std::atomic<std::int64_t> unix_ms{kNoon};
    std::atomic<std::uint16_t> local_minute{180};  // inside the default window 02:00-05:00
    WatchSender<MachineStateSummary> machine;
    std::shared_ptr<Updater> updater;

    void SetUp() override {
        fs::create_directories(root / "versions" / "0.6.0");
        write_file(root / "versions" / "0.6.0" / "tessaline-core", "core 0.6.0");
        write_file(root / "versions" / "0.6.0" / "tessaline-driver", "driver 0.6.0");
        write_file(root / "versions" / "0.6.0" / "components.json", R"({"core": "0.6.0", "driver": "0.6.0"})");
        fs::create_directory_symlink(fs::path("versions") / "0.6.0", root / "current");
    }

    void make(Policy policy, std::function<void(UpdateSettings&)> adjust = {}) {
        UpdateSettings settings;
        settings.policy = policy;
        if (adjust) adjust(settings);
        fs::create_directories(data);
        ASSERT_TRUE(save_update_settings(data / "tessaline-update.json", settings));

        auto [tx, rx] = watch_channel<MachineStateSummary>(summary(false));
        machine = std::move(tx);
        UpdaterConfig config;
        config.update_url = release.server.url("");
        config.data_dir = data;
        config.program_path = root / "versions" / "0.6.0" / "tessaline-core";
        config.install_mode = InstallLayout::managed(root);
        config.platform = ReleasePlatform::LinuxX64;
        config.server_version = "0.6.0";
        config.trusted_keys = {release.publisher.key};
        config.fetch_limits = {5s, 5s};
        config.timings.first_check_jitter = 0ms;
        config.timings.cycle_pause = 10ms;
        config.timings.driver_running_within = 200ms;
        config.timings.driver_stable_for = 20ms;
        config.timings.confirm_after = 20ms;
        updater = create_updater(
            std::move(config), [this] { return ClockReading{unix_ms.load(), local_minute.load()}; },
            native_driver_link(std::move(rx)), platform, http_transport());
    }

    UpdatePhase phase() {
        return updater->with_state([](UpdaterState& s) { return s.phase; });
    }
    fs::path current_target() const { return fs::canonical(root / "current"); }

    // Runs the updater task and the steps one after another: each waits
    // until its condition holds (the cycle is short), then acts. The task
    // is stopped after the last step; a condition never met ends the run
    // with that step's name as the failure.
    struct Step {
        const char* waits_for;
        std::function<bool()> until;
        std::function<void()> then = [] {};
    };
    void run_steps(std::vector<Step> steps) {
        auto signal = make_shutdown_signal();
        boost::asio::io_context io;
        auto task = spawn_task(io.get_executor(), "updater_task", updater_task(updater, signal.receiver));
        auto script = [&]() -> boost::asio::awaitable<std::string> {
            for (auto& step : steps) {
                // A generous cap, so a fault fails the test instead of hanging it.
                int rounds = 0;
                while (!step.until()) {
                    if (++rounds > 3'000) {
                        signal.sender.send(true);
                        co_return std::string(step.waits_for);
                    }
                    co_await sleep_for(10ms);
                }
                step.then();
            }
            signal.sender.send(true);
            co_return std::string();
        };
        auto done = boost::asio::co_spawn(io, script(), boost::asio::use_future);
        io.run();
        auto missed = done.get();
        EXPECT_EQ(missed, "") << "never came: " << missed;
    }
};

TEST_F(CycleFixture, AutoInsideTheWindowChecksDownloadsAndInstallsTheDriver) {
    make(Policy::Auto);
    auto outcomes = subscribe_outcomes(*updater);
    run_steps({{"the install", [&] { return fs::exists(root / "versions" / "0.6.1") && phase() == UpdatePhase::Idle; }}});

    EXPECT_EQ(release.requests(), kCheckAndDownload);
    EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.1"));
    EXPECT_EQ(read_file(root / "versions" / "0.6.1" / "tessaline-driver"), kDriver);
    EXPECT_FALSE(fs::exists(data / "update" / "staging" / "0.6.1"));
    auto outcome = outcomes.try_recv();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (UpdateOutcome{UpdateOutcome::Kind::Installed, "0.6.0", "0.6.1"}));
    updater->with_state([](UpdaterState& s) {
        EXPECT_FALSE(s.staged);
        EXPECT_FALSE(s.last_error) << *s.last_error;
        EXPECT_EQ(s.installed.components.at(ComponentKind::Driver), "0.6.1");
        EXPECT_EQ(s.settings.last_check, format_timestamp_ms(kNoon));
        EXPECT_GE(s.next_check_at, kNoon + 86'400'000);
    });
}

// Whatever holds the staged update back, the cycle checks and downloads,
// then keeps the update ready without installing it.
struct HoldCase {
    const char* name;
    Policy policy;
    std::uint16_t minute;
    // The version fails once after its download, which the test lets
    // happen outside the window and then opens it.
    bool failed_after_staging;
};
class CycleHolds : public CycleFixture, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(CycleHolds, TheStagedUpdateStaysReady) {
    const auto& c = GetParam();
    local_minute = c.minute;
    make(c.policy);
    bool marked = false;
    run_steps({{"the download",
                [&] { return updater->with_state([](UpdaterState& s) { return s.staged.has_value(); }); },
                [&] {
                    if (!c.failed_after_staging) return;
                    updater->with_state([&](UpdaterState& s) { add_failure(s.settings, "0.6.1", "gone", "t"); });
                    local_minute = 180;
                    marked = true;
                }},
               // several cycles, each of which could have installed
               {"a few cycles", [&, rounds = 0]() mutable { return ++rounds > 20; }}});
    EXPECT_EQ(marked, c.failed_after_staging);
    EXPECT_EQ(release.requests(), kCheckAndDownload);
    EXPECT_EQ(phase(), UpdatePhase::Ready);
    EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.0"));
    EXPECT_FALSE(fs::exists(root / "versions" / "0.6.1"));
    EXPECT_TRUE(fs::exists(data / "update" / "staging" / "0.6.1" / "driver"));
}

INSTANTIATE_TEST_SUITE_P(
    Cycle, CycleHolds,
    ::testing::Values(HoldCase{"AutoBeforeTheWindow", Policy::Auto, 60, false},
                      HoldCase{"AutoAtTheWindowsEnd", Policy::Auto, 300, false},
                      HoldCase{"AskInsideTheWindow", Policy::Ask, 180, false},
                      HoldCase{"AutoWithTheStagedVersionFailed", Policy::Auto, 60, true}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_F(CycleFixture, AVersionThatFailedBeforeIsNotDownloadedAgainByTheSchedule) {
    make(Policy::Auto, [](UpdateSettings& s) { add_failure(s, "0.6.1", "did not stay up", "2025-12-31T00:00:00.000Z"); });
    run_steps({{"the check", [&] { return updater->with_state([](UpdaterState& s) { return s.available.has_value(); }); }},
               {"a few cycles", [&, rounds = 0]() mutable { return ++rounds > 20; }}});
    EXPECT_EQ(release.requests(), (std::vector<std::string>{kCheckAndDownload[0], kCheckAndDownload[1]}));
    EXPECT_EQ(phase(), UpdatePhase::Idle);
    EXPECT_FALSE(fs::exists(root / "versions" / "0.6.1"));
}

TEST_F(CycleFixture, ARunningJobHoldsTheInstallAsWaitingForIdleUntilItEnds) {
    make(Policy::Auto);
    machine.send(summary(true));
    std::optional<InstallBlocker> waited_for;
    run_steps({{"waiting for the job",
                [&] {
                    return updater->with_state([&](UpdaterState& s) {
                        waited_for = s.waiting_for;
                        return s.phase == UpdatePhase::WaitingForIdle;
                    });
                },
                [&] { machine.send(summary(false)); }},
               {"the install", [&] { return fs::exists(root / "versions" / "0.6.1") && phase() == UpdatePhase::Idle; }}});
    EXPECT_EQ(waited_for, InstallBlocker::JobActive);
    EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.1"));
}

TEST_F(CycleFixture, WaitingForIdleTurnsBackToReadyWhenTheWindowCloses) {
    make(Policy::Auto);
    machine.send(summary(true));
    run_steps({{"waiting for the job", [&] { return phase() == UpdatePhase::WaitingForIdle; },
                [&] { local_minute = 301; }},
               {"ready again", [&] { return phase() == UpdatePhase::Ready; }}});
    updater->with_state([](UpdaterState& s) { EXPECT_FALSE(s.waiting_for); });
    EXPECT_FALSE(fs::exists(root / "versions" / "0.6.1"));
}

TEST_F(CycleFixture, NothingIsInstalledBeforeInstallNotBefore) {
    make(Policy::Auto);
    updater->with_state([](UpdaterState& s) { s.install_not_before = kNoon + 60'000; });
    run_steps({{"the download", [&] { return phase() == UpdatePhase::Ready; }},
               {"a few cycles", [&, rounds = 0]() mutable { return ++rounds > 20; },
                [&] { unix_ms = kNoon + 60'000; }},
               {"the install", [&] { return fs::exists(root / "versions" / "0.6.1") && phase() == UpdatePhase::Idle; }}});
    EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.1"));
}

}  // namespace
}  // namespace tessaline::update
