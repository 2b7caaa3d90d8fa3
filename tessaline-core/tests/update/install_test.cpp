/*
 * These tests drive an update install from a staged file to its recorded result, on a temporary
 * install tree with a recorded platform and a played driver. A test stages component files, puts
 * them into the updater's state, requests the install, takes the work permit and runs the install
 * coroutine on its own io_context. The checks then read what is left: the current link, the
 * version folders, the state, the settings file and the announced outcome. A driver update is
 * switched in place, while a core update is handed to a helper and watched until it takes over or
 * the wait ends. Table tests cover the driver gate, the install window and the request body.
 */
#include "update/install.hpp"
#include "update/linux_platform.hpp"
#include "update/outcome_task.hpp"
#include "update/plan.hpp"

#include "tests/update/publisher.hpp"
#include "tests/update/recording_platform.hpp"
#include "tests/update/scripted_server.hpp"
#include "time_text.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

namespace tessaline::update {
namespace {

// Returns only when the io_context has no work left, so anything the coroutine started on the same
// executor, such as a takeover watch, also runs to its end first. Tests that must look at the
// state before such a watch wakes step their own io_context instead. get() rethrows what the
// coroutine threw, which then fails the test.
template <typename T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

// A managed install at 0.6.0 with a data folder, and a staged 0.6.1.
struct InstallFixture : ::testing::Test {
    // Must stay the first member: root and data are built from it, and members are initialised in
    // the order they are declared.
    TempDir dir;
    fs::path root = dir / "T";
    fs::path data = dir / "data";
    Publisher publisher;
    std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
    // The second value is the minute of the day: 12 * 60 = 720, in step with kNoon.
    ClockReading now{kNoon, 720};

    void SetUp() override {
        fs::create_directories(root / "versions" / "0.6.0");
        write_file(root / "versions" / "0.6.0" / "tessaline-core", "core 0.6.0");
        write_file(root / "versions" / "0.6.0" / "tessaline-driver", "driver 0.6.0");
        write_file(root / "versions" / "0.6.0" / "components.json", R"({"core": "0.6.0", "driver": "0.6.0"})");
        // The link target is relative to root. The hand-over plan repeats this very text as
        // "from": "versions/0.6.0", so an absolute target here would change the plan.
        fs::create_directory_symlink(fs::path("versions") / "0.6.0", root / "current");
    }

    // The clock lambda holds this, so the updater must not be used after the fixture is gone. The
    // waits are cut to fractions of a second or one second because the failure tests sit through
    // them in real time.
    std::shared_ptr<Updater> make(DriverLink link) {
        UpdaterConfig config;
        config.data_dir = data;
        config.program_path = root / "versions" / "0.6.0" / "tessaline-core";
        config.install_mode = InstallLayout::managed(root);
        config.platform = ReleasePlatform::LinuxX64;
        config.trusted_keys = {publisher.key};
        config.port = 8787;
        // Error texts print this wait in whole seconds, so 200 ms shows up as "within 0s" in the
        // expected messages.
        config.timings.driver_running_within = 200ms;
        config.timings.driver_stable_for = 50ms;
        config.timings.helper_takeover_within = 1s;
        config.timings.confirm_after = 50ms;
        return create_updater(std::move(config), [this] { return now; }, std::move(link), platform, http_transport());
    }

    // Writes the bytes under the name of the component kind and builds the release from the same
    // bytes, so the pair matches until a test rewrites the file. The folder is fixed at 0.6.1
    // whatever version is passed, so each caller stages for that update.
    StagedComponent stage(Updater& updater, ComponentKind kind, std::string version, std::string bytes) {
        auto folder = staging_folder(updater) / "0.6.1";
        fs::create_directories(folder);
        auto path = folder / std::string(component_kind_text(kind));
        write_file(path, bytes);
        return StagedComponent{version, kind, path, publisher.release(version, bytes)};
    }

    // Stages the update, marks the install requested and runs it.
    void install(const std::shared_ptr<Updater>& updater, StagedUpdate staged) {
        updater->with_state([&](UpdaterState& s) { s.staged = staged; });
        request_install(*updater, false);
        // The permit is taken here and moved into the install, which owns it from then on. A
        // failed ASSERT leaves only this helper, not the calling test, so the checks after the
        // call would still run.
        auto permit = updater->work_permit->try_take();
        ASSERT_TRUE(permit);
        run(update_install(updater, std::move(staged), std::move(*permit)));
    }

    // Follows the link to the real folder. Callers pass the expected path through canonical too,
    // as the temporary folder may itself lie behind a link.
    fs::path current_target() const { return fs::canonical(root / "current"); }
};

// Feeds the updater a machine that blocks no install. The sender is kept as a member so that a
// test can publish another summary later and the same link sees it.
struct IdleMachine {
    WatchSender<MachineStateSummary> tx;
    DriverLink link;
    IdleMachine() {
        auto summary = json::parse(R"({"status":"ok","jobActive":false,"machineIdle":true,"lastManualActivityAt":null})");
        auto [sender, receiver] = watch_channel<MachineStateSummary>(*summary);
        tx = std::move(sender);
        link = native_driver_link(std::move(receiver));
    }
};

// The whole driver path in one go: a new version folder is filled, current is moved to it, and the
// staging folder, the permit and the public update state are all cleared afterwards.
TEST_F(InstallFixture, ADriverOnlyUpdateSwitchesCurrentAndIsAnnounced) {
    IdleMachine machine;
    auto updater = make(machine.link);
    // Subscribed before the install starts, so that the outcome is waiting in the receiver when
    // the test looks for it with try_recv, which does not wait.
    auto outcomes = subscribe_outcomes(*updater);
    auto driver = stage(*updater, ComponentKind::Driver, "0.6.1", "driver 0.6.1");
    install(updater, StagedUpdate{"0.6.1", {driver}});

    auto folder = root / "versions" / "0.6.1";
    EXPECT_EQ(current_target(), fs::canonical(folder));
    // The core did not change, so the new folder must hold the very same file on disk;
    // equivalent() would be false for a copy with equal bytes.
    EXPECT_TRUE(fs::equivalent(folder / "tessaline-core", root / "versions" / "0.6.0" / "tessaline-core"));
    EXPECT_EQ(read_file(folder / "tessaline-driver"), "driver 0.6.1");
    EXPECT_EQ(fs::status(folder / "tessaline-driver").permissions() & fs::perms::all, fs::perms(0755));
    // The new list is the old one with the driver's entry replaced: core stays at 0.6.0 although
    // the folder is named 0.6.1.
    EXPECT_EQ(read_file(folder / "components.json"), "{\n  \"core\": \"0.6.0\",\n  \"driver\": \"0.6.1\"\n}");
    EXPECT_FALSE(fs::exists(staging_folder(*updater) / "0.6.1"));
    auto outcome = outcomes.try_recv();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (UpdateOutcome{UpdateOutcome::Kind::Installed, "0.6.0", "0.6.1"}));
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.phase, UpdatePhase::Idle);
        EXPECT_FALSE(s.staged);
        EXPECT_EQ(s.installed.components.at(ComponentKind::Driver), "0.6.1");
    });
    EXPECT_FALSE(updater->work_permit->taken());
    EXPECT_EQ(updater->update_state.get(), std::nullopt);
}

TEST_F(InstallFixture, AStagedFileAlteredSinceItsCheckIsRefusedAndNothingSwitches) {
    IdleMachine machine;
    auto updater = make(machine.link);
    auto driver = stage(*updater, ComponentKind::Driver, "0.6.1", "driver 0.6.1");
    // The altered text has the same twelve characters in length as the staged one, so a size check
    // would pass and only the hash can tell them apart.
    write_file(driver.path, "driver 0.6.X");
    install(updater, StagedUpdate{"0.6.1", {driver}});

    EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.0"));
    EXPECT_FALSE(fs::exists(root / "versions" / "0.6.1"));
    // The altered file is deleted and the staged entry dropped, so the same bytes cannot be picked
    // up by a later install; the version is also put on the failed list.
    EXPECT_FALSE(fs::exists(driver.path));
    updater->with_state([&](UpdaterState& s) {
        EXPECT_EQ(s.phase, UpdatePhase::Failed);
        EXPECT_FALSE(s.staged);
        ASSERT_TRUE(s.last_error);
        EXPECT_TRUE(s.last_error->starts_with("driver: sha256 mismatch: expected " + driver.release.sha256))
            << *s.last_error;
        ASSERT_EQ(s.settings.failed.size(), 1u);
        EXPECT_EQ(s.settings.failed[0].version, "0.6.1");
    });
}

// The test plays the driver supervisor: it answers restart requests and
// publishes the status the scenario asks for.
struct PlayedSupervisor {
    // The test keeps the sending end of the status and the receiving end of the restarts, while
    // the updater gets the opposite ends through link. Each side can therefore only act as its own
    // role.
    WatchSender<DriverStatus> status;
    QueueReceiver<DriverRestartRequest> restarts;
    DriverLink link;
    PlayedSupervisor() {
        // Status code 1 is the running driver. The port is replaced by the test once the scripted
        // health server has one.
        auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{1, 9});
        auto [restart_tx, restart_rx] = bounded_queue<DriverRestartRequest>(4);
        status = std::move(status_tx);
        restarts = std::move(restart_rx);
        link.driver_status = std::move(status_rx);
        link.restart = std::move(restart_tx);
    }
};

// Built on WithParamInterface and not on TestWithParam, since the latter brings its own Test base
// and InstallFixture already has one.
struct DriverNeverRuns : InstallFixture, ::testing::WithParamInterface<bool> {};

// Param: whether the switch back fails too (a stray folder holds the name
// the link is re-pointed through).
TEST_P(DriverNeverRuns, IsSwitchedBackAndRecorded) {
    const bool switch_back_fails = GetParam();
    PlayedSupervisor supervisor;
    auto updater = make(supervisor.link);
    auto outcomes = subscribe_outcomes(*updater);
    auto driver = stage(*updater, ComponentKind::Driver, "0.6.1", "driver 0.6.1");
    StagedUpdate staged{"0.6.1", {driver}};
    // The steps of install() are spelled out here because the played supervisor has to run on the
    // same io_context as the install.
    updater->with_state([&](UpdaterState& s) { s.staged = staged; });
    request_install(*updater, false);
    auto permit = updater->work_permit->try_take();
    ASSERT_TRUE(permit);

    boost::asio::io_context io;
    // Both restarts come back as starting and never reach running; the gate
    // asks the driver's health route, which nobody serves here, so the
    // machine answer comes from a scripted driver.
    ScriptedServer health([](const std::string&) {
        return ScriptedServer::Answer{
            answer(200, "OK", R"({"status":"ok","jobActive":false,"machineIdle":true,"lastManualActivityAt":null})")};
    });
    // The server picks its port itself and shows it only inside its url, so the fixed prefix is
    // cut off and the rest read as a number.
    auto port = static_cast<std::uint16_t>(std::stoi(health.url("").substr(std::string("http://127.0.0.1:").size())));
    // The gate asks for the driver's state at the port in this status, so it must be published
    // before the install starts or the install would be refused at the gate.
    supervisor.status.send_replace(DriverStatus{1, port});
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Two rounds: one for the restart into 0.6.1 and one for the restart after switching
            // back to 0.6.0.
            for (int i = 0; i < 2; ++i) {
                auto request = co_await supervisor.restarts.recv();
                if (!request) co_return;
                // Made only once the first restart is asked for, when current already names 0.6.1;
                // any earlier and the first switch would fail instead. The inner folder keeps it
                // from being empty, so a plain remove or a rename over it cannot clear it away.
                if (switch_back_fails) fs::create_directories(root / "current.switching" / "stray");
                // Published before the request is answered. In the other order the updater could
                // go on while the status still says 1 and take the old driver for the restarted
                // one.
                supervisor.status.send_replace(DriverStatus{0, port});
                request->send(std::monostate{});
            }
        },
        boost::asio::detached);
    auto done = boost::asio::co_spawn(io, update_install(updater, staged, std::move(*permit)), boost::asio::use_future);
    io.run();
    done.get();

    if (switch_back_fails) {
        // current still names the new folder: it stays, so the install keeps a program to run
        EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.1"));
        EXPECT_TRUE(fs::exists(root / "versions" / "0.6.1" / "tessaline-driver"));
    } else {
        EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.0"));
        EXPECT_FALSE(fs::exists(root / "versions" / "0.6.1"));
    }
    auto outcome = outcomes.try_recv();
    ASSERT_TRUE(outcome);
    // The outcome is RolledBack in both cases, even where the link could not be moved back and
    // still names 0.6.1.
    EXPECT_EQ(*outcome, (UpdateOutcome{UpdateOutcome::Kind::RolledBack, "0.6.0", "0.6.1"}));
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.phase, UpdatePhase::Failed);
        EXPECT_EQ(s.last_error, "the driver did not answer within 0s");
        ASSERT_EQ(s.settings.failed.size(), 1u);
        EXPECT_EQ(s.settings.failed[0].reason, "the driver did not answer within 0s");
        EXPECT_FALSE(s.staged);
    });
}

// The generator returns std::string because a conditional of two literals gives a char pointer.
// Test names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Switch, DriverNeverRuns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SwitchBackFails" : "SwitchedBack");
                         });

// Follows a core update through two stages: first the state right after the hand-over, with the
// plan on disk and the helper started, then the state after the 1 s takeover wait has run out with
// no helper at work.
TEST_F(InstallFixture, ACoreUpdateIsHandedOverWithItsPlanAndGivenUpWhenNobodyTakesOver) {
    IdleMachine machine;
    platform->strategy = SystemdStrategy{"tessaline.service"};
    auto updater = make(machine.link);
    auto core = stage(*updater, ComponentKind::Core, "0.6.1", "core 0.6.1");
    updater->with_state([&](UpdaterState& s) { s.staged = StagedUpdate{"0.6.1", {core}}; });
    request_install(*updater, false);
    auto permit = updater->work_permit->try_take();
    ASSERT_TRUE(permit);

    boost::asio::io_context io;
    // Stepped one handler at a time until the future is ready, because run() would go straight on
    // through the takeover watch and the hand-over state could not be seen. wait_for(0s) only asks
    // and does not block.
    auto done = boost::asio::co_spawn(io, update_install(updater, StagedUpdate{"0.6.1", {core}}, std::move(*permit)),
                                      boost::asio::use_future);
    // Until the watch wakes: the hand-over as the apply step finds it.
    while (done.wait_for(0s) != std::future_status::ready) io.run_one();
    done.get();
    auto work = data / "update";
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
    // The expected text is a format string, so literal braces are doubled; {0} is the install
    // root, {1} this process and {2} the data folder. The health port is config.port from make(),
    // and the comparison is exact, so key order and indentation count too.
    EXPECT_EQ(read_file(work / "plan.json"), fmt::format(R"({{
  "from_version": "0.6.0",
  "to_version": "0.6.1",
  "expected_core_version": "0.6.1",
  "switch": {{
    "links": [
      {{
        "link": "{0}/current",
        "from": "versions/0.6.0",
        "to": "versions/0.6.1"
      }}
    ]
  }},
  "strategy": {{
    "kind": "systemd",
    "unit": "tessaline.service"
  }},
  "pid": {1},
  "health_port": 8787,
  "settings_file": "{2}/tessaline-update.json",
  "log_file": "{2}/update/update-apply.log",
  "timings": {{
    "stop_within": 60000,
    "healthy_within": 60000,
    "stable_for": 60000,
    "poll_every": 1000
  }}
}})",
                                                         root.native(), ::getpid(), data.native()));
    auto helper = work / "helper" / "tessaline-core";
    // The helper is a copy of the core now running, not of the new one. It lies outside the
    // version folders, so it does not depend on the folder that is being replaced.
    EXPECT_EQ(read_file(helper), "core 0.6.0");
    EXPECT_EQ(fs::status(helper).permissions() & fs::perms::all, fs::perms(0755));
    ASSERT_EQ(platform->helpers().size(), 1u);
    EXPECT_EQ(platform->helpers()[0], std::pair(helper, work / "plan.json"));
    EXPECT_EQ(read_file(root / "versions" / "0.6.1" / "tessaline-core"), "core 0.6.1");
    // The new folder is complete but current still names 0.6.0: for a core update the switch is
    // left to the helper, which finds both link targets in the plan.
    EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.0"));
    // The marker has to be on disk and not just in memory, since this process is expected to be
    // stopped before the install is over.
    EXPECT_NE(read_file(data / "tessaline-update.json").find(R"("to": "0.6.1")"), std::string::npos);
    updater->with_state([](UpdaterState& s) { EXPECT_EQ(s.phase, UpdatePhase::Installing); });
    EXPECT_EQ(updater->update_state.get(), std::optional<std::string>("installing"));
    // The permit is already free while the phase is still Installing, so from here on the phase
    // and the marker, not the permit, show that an install is under way.
    EXPECT_FALSE(updater->work_permit->taken());

    // Clears a possible stopped state from the stepping above; without it run() could return at
    // once and the watch would never wake.
    io.restart();
    io.run();
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.phase, UpdatePhase::Failed);
        EXPECT_EQ(s.last_error, "the update helper did not take over within 1s; 0.6.1 was not installed");
        EXPECT_FALSE(s.settings.installing);
        // Unlike a driver that did not start, a hand-over nobody took up says nothing about 0.6.1
        // itself, so the version is not put on the failed list.
        EXPECT_TRUE(s.settings.failed.empty());
        EXPECT_EQ(s.install_not_before, kNoon);  // noon is outside 02:00-05:00
    });
    EXPECT_EQ(read_file(data / "tessaline-update.json").find(R"("to": "0.6.1")"), std::string::npos);
    EXPECT_EQ(updater->update_state.get(), std::nullopt);
}

// Both watches wait the same 1 s and the phase is set by hand, as no install runs here. The error
// must name 0.6.2: a later hand-over makes the earlier watch stand down, or it would report the
// wrong version.
TEST_F(InstallFixture, OnlyTheWatchOfTheLatestHandOverActs) {
    IdleMachine machine;
    auto updater = make(machine.link);
    updater->with_state([](UpdaterState& s) { s.phase = UpdatePhase::Installing; });
    boost::asio::io_context io;
    start_helper_takeover_watch(io.get_executor(), updater, "0.6.1");
    start_helper_takeover_watch(io.get_executor(), updater, "0.6.2");
    io.run();
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.last_error, "the update helper did not take over within 1s; 0.6.2 was not installed");
    });
}

// The helper fails after the new version folder and the marker have been prepared, so both must be
// undone. The update stays staged and is not listed as failed, which leaves it ready for another
// try.
TEST_F(InstallFixture, AHelperThatCannotStartLeavesNothingBehind) {
    IdleMachine machine;
    platform->strategy = SystemdStrategy{"tessaline.service"};
    platform->helper_answer = std::unexpected(std::string("systemd-run is missing"));
    auto updater = make(machine.link);
    auto core = stage(*updater, ComponentKind::Core, "0.6.1", "core 0.6.1");
    install(updater, StagedUpdate{"0.6.1", {core}});
    EXPECT_FALSE(fs::exists(root / "versions" / "0.6.1"));
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.phase, UpdatePhase::Failed);
        EXPECT_EQ(s.last_error, "cannot hand over: systemd-run is missing");
        EXPECT_FALSE(s.settings.installing);
        EXPECT_TRUE(s.settings.failed.empty());
        EXPECT_TRUE(s.staged);
    });
}

// The refusal comes before any helper is started, and its text reaches last_error unchanged,
// without the "cannot hand over" prefix that a failed helper start gets.
TEST_F(InstallFixture, ARefusedStrategyFailsWithItsTextUnrecorded) {
    IdleMachine machine;
    platform->strategy = std::unexpected(std::string("not the main process of tessaline.service"));
    auto updater = make(machine.link);
    auto core = stage(*updater, ComponentKind::Core, "0.6.1", "core 0.6.1");
    install(updater, StagedUpdate{"0.6.1", {core}});
    EXPECT_FALSE(fs::exists(root / "versions" / "0.6.1"));
    EXPECT_TRUE(platform->helpers().empty());
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.last_error, "not the main process of tessaline.service");
        EXPECT_TRUE(s.settings.failed.empty());
    });
}

// With through_task set, the platform's task gets the staging folder and this process leaves
// current alone. The same updater goes through a refusal first and then a takeover.
TEST_F(InstallFixture, TheTaskWayHandsOverOrRecordsTheTasksRefusal) {
    IdleMachine machine;
    platform->through_task = true;
    platform->task_answer = TaskAnswer{TaskRefused{""}};
    auto updater = make(machine.link);
    auto driver = stage(*updater, ComponentKind::Driver, "0.6.1", "driver 0.6.1");
    install(updater, StagedUpdate{"0.6.1", {driver}});
    EXPECT_EQ(platform->tasks(), std::vector{staging_folder(*updater) / "0.6.1"});
    EXPECT_EQ(current_target(), fs::canonical(root / "versions" / "0.6.0"));
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.last_error, "the update task refused");
        // A refusal by the task counts against the version, while a refused strategy or a helper
        // that cannot start does not.
        ASSERT_EQ(s.settings.failed.size(), 1u);
        EXPECT_FALSE(s.settings.installing);
    });

    platform->task_answer = TaskAnswer{TaskTookOver{}};
    auto again = stage(*updater, ComponentKind::Driver, "0.6.1", "driver 0.6.1");
    // Set by hand because this round does not go through request_install.
    updater->with_state([](UpdaterState& s) { s.phase = UpdatePhase::Installing; });
    auto permit = updater->work_permit->try_take();
    ASSERT_TRUE(permit);
    boost::asio::io_context io;
    // Stepped only until the install returns and never run further, so nothing left waiting on
    // this io_context can change the state before the checks.
    auto done = boost::asio::co_spawn(io, update_install(updater, StagedUpdate{"0.6.1", {again}}, std::move(*permit)),
                                      boost::asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) io.run_one();
    done.get();
    updater->with_state([](UpdaterState& s) {
        EXPECT_EQ(s.phase, UpdatePhase::Installing);
        // The marker outlives a takeover on purpose: confirm_install_outcome later compares its
        // versions with what is running to tell how the install ended.
        EXPECT_EQ(s.settings.installing, (InstallingMarker{"0.6.0", "0.6.1"}));
    });
}

// One driver status and the reply behind it. Codes 1 and 2 lead to a health request; code 3 is
// settled from the status alone.
struct GateCase {
    const char* name;
    std::uint16_t status_code;
    std::string reply;  // empty: no request expected
    bool answered;
};
class DriverGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(DriverGate, AnswersOnlyA2xxJsonBody) {
    const auto& c = GetParam();
    ScriptedServer driver([&](const std::string&) { return ScriptedServer::Answer{c.reply}; });
    auto port = static_cast<std::uint16_t>(std::stoi(driver.url("").substr(std::string("http://127.0.0.1:").size())));
    auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{c.status_code, port});
    // Only the status end is set, as the gate asks about the driver and does not restart it.
    DriverLink link;
    link.driver_status = std::move(status_rx);
    auto answer = run(update_gate(link, http_transport().driver_health));
    EXPECT_EQ(answer.has_value(), c.answered);
    // heads() lists the requests that arrived, so this tells a driver that was never asked from
    // one whose answer was turned down.
    EXPECT_EQ(driver.heads().empty(), c.reply.empty());
    if (c.answered) {
        // An answer is only useful if it can be judged: the idle body has no job and no manual
        // activity, so nothing blocks even with a quiet time of 600 s.
        EXPECT_EQ(install_blocker(answer, kNoon, 600s), std::nullopt);
    }
}

// The same body is sent with 200 and with 503, so the status line alone decides between those
// cases.
const char* const kIdle = R"({"status":"ok","jobActive":false,"machineIdle":true,"lastManualActivityAt":null})";
INSTANTIATE_TEST_SUITE_P(
    Answers, DriverGate,
    ::testing::Values(GateCase{"RunningAndIdle", 1, answer(200, "OK", kIdle), true},
                      GateCase{"DegradedStillAsked", 2, answer(200, "OK", kIdle), true},
                      GateCase{"ServiceUnavailable", 1, answer(503, "Service Unavailable", kIdle), false},
                      GateCase{"NotJson", 1, answer(200, "OK", "idle"), false},
                      GateCase{"RestartingAsksNothing", 3, "", false}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// Times are minutes of the day. held_minutes counts from minute to the end of the window, over
// midnight if need be.
struct WindowCase {
    const char* name;
    std::uint16_t start, end, minute;
    std::int64_t held_minutes;  // -1: outside the window
};
class InstallWindowRetry : public ::testing::TestWithParam<WindowCase> {};

TEST_P(InstallWindowRetry, RetryAfterTheWindowsEnd) {
    const auto& c = GetParam();
    EXPECT_EQ(in_install_window(c.start, c.end, c.minute), c.held_minutes >= 0);
    // Only the minute varies; the time stamp stays at kNoon, so the expected result is always an
    // offset from that one value.
    UpdaterClock clock = [&] { return ClockReading{kNoon, c.minute}; };
    // Minutes become milliseconds: 110 held minutes give kNoon + 6,600,000. Outside the window
    // max() turns -1 into 0, so the retry may come at once.
    EXPECT_EQ(retry_after_window(clock, c.start, c.end), kNoon + std::max<std::int64_t>(c.held_minutes, 0) * 60'000);
}

// Inside gives 300 - 190 = 110. A start after the end wraps over midnight: at 1410 in 1320 to 120,
// 30 minutes remain today and 120 follow, so 150. The end is not part of the window, and equal
// start and end mean no window at all, not a whole day.
INSTANTIATE_TEST_SUITE_P(Windows, InstallWindowRetry,
                         ::testing::Values(WindowCase{"Inside", 120, 300, 190, 110}, WindowCase{"After", 120, 300, 360, -1},
                                           WindowCase{"AtTheEnd", 120, 300, 300, -1},
                                           WindowCase{"WrapsBeforeMidnight", 1320, 120, 1410, 150},
                                           WindowCase{"WrapsAfterMidnight", 1320, 120, 60, 60},
                                           WindowCase{"WrapsMidday", 1320, 120, 720, -1},
                                           WindowCase{"Empty", 300, 300, 300, -1}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(LinuxUpdatePlatform, StartsTheHelperAsATransientUnitAndReadsItsExit) {
    TempDir dir;
    auto tool = dir / "systemd-run";
    write_file(tool, fmt::format("#!/bin/sh\necho \"$@\" >> {}\nexit $FAKE_EXIT\n", (dir / "args").native()));
    fs::permissions(tool, fs::perms(0755));
    LinuxUpdatePlatform platform([] { return platform::ProcessStanding{}; });
    platform.set_systemd_run(tool);
    ::setenv("FAKE_EXIT", "0", 1);
    EXPECT_TRUE(platform.start_apply_helper("/d/update/helper/tessaline-core", "/d/update/plan.json"));
    ::setenv("FAKE_EXIT", "3", 1);
    auto failed = platform.start_apply_helper("/h", "/p");
    ::unsetenv("FAKE_EXIT");
    // Must stop the test here: error() may not be read on a result that holds a value.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fmt::format("{} ended with exit code 3", tool.native()));
    // The unit number rises with each start, so a second helper does not clash with the name of
    // the first. The "--" keeps the helper's own options from being read by systemd-run.
    EXPECT_EQ(read_file(dir / "args"),
              "--unit=tessaline-update-apply-1 --collect --quiet -- /d/update/helper/tessaline-core update-apply --plan "
              "/d/update/plan.json\n--unit=tessaline-update-apply-2 --collect --quiet -- /h update-apply --plan /p\n");
}

// A plan without links keeps an empty switch object, whereas a log file that was not set is left
// out together with its key.
TEST(InstallPlan, LeavesOutWhatItDoesNotHaveAndRefusesNonUtf8Paths) {
    Plan plan;
    plan.from_version = "0.6.0";
    plan.to_version = "0.6.1";
    plan.expected_core_version = "0.6.0";
    plan.strategy = SystemdStrategy{"u"};
    plan.settings_file = "/s";
    auto text = plan_text(plan);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"switch\": {},\n"), std::string::npos);
    EXPECT_EQ(text->find("log_file"), std::string::npos);

    TempDir dir;
    write_file(dir / "plan.json", "earlier");
    // The byte 0xff cannot occur in UTF-8, so this path has no JSON form and the plan must be
    // refused rather than written with a changed path.
    plan.settings_file = std::string("/s\xff");
    auto written = write_plan(plan, dir / "plan.json");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(), "path contains invalid UTF-8 characters");
    // The text is built and checked before the file is touched, so a refused plan leaves the
    // earlier one whole.
    EXPECT_EQ(read_file(dir / "plan.json"), "earlier");
}

// Extras are checked by position, so their order is part of what is tested: outcome comes first,
// previousVersion third and machine last. When the machine is left out, the other three keep their
// places.
TEST(UpdateOutcome, Notifications) {
    auto installed = outcome_notification({UpdateOutcome::Kind::Installed, "0.6.0", "0.6.1"}, "shop");
    EXPECT_EQ(installed.title, "Server updated on shop");
    EXPECT_EQ(installed.body, "Tessaline Server 0.6.1 is installed and running.");
    ASSERT_EQ(installed.extras.size(), 4u);
    EXPECT_EQ(installed.extras[0], (std::pair<std::string, json::Value>{"outcome", "installed"}));
    EXPECT_EQ(installed.extras[3], (std::pair<std::string, json::Value>{"machine", "shop"}));
    EXPECT_EQ(installed.event, "update");
    EXPECT_EQ(installed.collapse_id, "update");

    auto back = outcome_notification({UpdateOutcome::Kind::RolledBack, "0.6.0", "0.6.1"}, "");
    EXPECT_EQ(back.title, "Server update cancelled");
    EXPECT_EQ(back.body, "Version 0.6.1 did not start properly, so version 0.6.0 was put back. Nothing else changed.");
    ASSERT_EQ(back.extras.size(), 3u);
    EXPECT_EQ(back.extras[2], (std::pair<std::string, json::Value>{"previousVersion", "0.6.0"}));
}

// After a restart the marker is all that tells of the install. If the version it was heading for
// is the one running, the install succeeded; otherwise it was rolled back. Either way the outcome
// is announced after the 50 ms confirm wait.
TEST_F(InstallFixture, AHandedOverInstallIsConfirmedFromItsMarker) {
    IdleMachine machine;
    auto updater = make(machine.link);
    auto outcomes = subscribe_outcomes(*updater);
    set_installing(*updater, InstallingMarker{"0.5.0", "0.6.0"});  // 0.6.0 runs
    run(confirm_install_outcome(updater));
    auto first = outcomes.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (UpdateOutcome{UpdateOutcome::Kind::Installed, "0.5.0", "0.6.0"}));
    updater->with_state([](UpdaterState& s) { EXPECT_FALSE(s.settings.installing); });

    set_installing(*updater, InstallingMarker{"0.6.0", "0.6.1"});  // 0.6.1 did not stay
    run(confirm_install_outcome(updater));
    auto second = outcomes.try_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, UpdateOutcome::Kind::RolledBack);

    // A marker replaced during the wait: nothing is announced.
    set_installing(*updater, InstallingMarker{"0.5.0", "0.6.0"});
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, confirm_install_outcome(updater), boost::asio::use_future);
    // poll() runs what is ready and does not wait, so the coroutine has read the first marker and
    // now sits at its timer. The timer keeps the context from stopping, so the later run() needs
    // no restart().
    io.poll();  // up to the wait
    // Only the target version differs. The coroutine must notice on waking that this is no longer
    // the marker it began with, or it would announce an install that another one has replaced.
    set_installing(*updater, InstallingMarker{"0.5.0", "0.6.2"});
    io.run();
    done.get();
    EXPECT_FALSE(outcomes.try_recv());
}

struct BodyCase {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> codes;  // none: refused
};
class InstallRequestBody : public ::testing::TestWithParam<BodyCase> {};

// The error text is read only when there is no value. The ASSERT also guards the line below it,
// where codes is dereferenced.
TEST_P(InstallRequestBody, Reads) {
    const auto& c = GetParam();
    auto read = read_install_request(c.body);
    ASSERT_EQ(read.has_value(), c.codes.has_value()) << (read ? "" : read.error());
    if (read) {
        EXPECT_EQ(*read, *c.codes);
    }
}

// The array form gives the members by position, so [["recent-manual-activity"]] means the same as
// an object with that list under acknowledge. Leaving the list out means no codes, but an explicit
// null is refused. Blanks are fine around an object, yet not as the whole body.
INSTANTIATE_TEST_SUITE_P(
    Bodies, InstallRequestBody,
    ::testing::Values(BodyCase{"ZeroBytes", "", std::vector<std::string>{}},
                      BodyCase{"BlanksOnly", " \n", std::nullopt},
                      BodyCase{"NullAcknowledge", R"({"acknowledge": null})", std::nullopt},
                      BodyCase{"EmptyObject", " {} ", std::vector<std::string>{}},
                      BodyCase{"EmptyArrayForm", "[]", std::vector<std::string>{}},
                      BodyCase{"ArrayForm", R"([["recent-manual-activity"]])",
                               std::vector<std::string>{"recent-manual-activity"}},
                      BodyCase{"OtherMembersIgnored", R"({"acknowledge": ["job-active"], "x": 1})",
                               std::vector<std::string>{"job-active"}}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// Each step removes the obstacle before it and meets the next one. A refusal must also give the
// permit back, or each later request would be told "busy".
TEST_F(InstallFixture, InstallRequestRefusalsComeInTheirOrder) {
    IdleMachine machine;
    auto request = [](std::shared_ptr<Updater> updater, std::vector<std::string> codes) {
        auto decided = run(handle_install_request(std::move(updater), std::move(codes)));
        if (auto* refusal = std::get_if<InstallRefusal>(&decided)) return std::string(install_refusal_code(*refusal));
        return std::string("accepted");
    };
    auto updater = make(machine.link);
    EXPECT_EQ(request(updater, {}), "nothing-to-install");
    EXPECT_FALSE(updater->work_permit->taken());

    auto driver = stage(*updater, ComponentKind::Driver, "0.6.1", "driver 0.6.1");
    updater->with_state([&](UpdaterState& s) { s.staged = StagedUpdate{"0.6.1", {driver}}; });
    {
        // Held only for this block; leaving it frees the permit for the requests that follow.
        auto held = updater->work_permit->try_take();
        EXPECT_EQ(request(updater, {}), "busy");
    }
    // One minute before the fixture's clock, so the activity counts as recent.
    auto recent = format_timestamp_ms(kNoon - 60'000);
    machine.tx.send_replace(*json::parse(fmt::format(
        R"({{"status":"ok","jobActive":false,"machineIdle":true,"lastManualActivityAt":"{}"}})", recent)));
    // Acknowledging one code does not lift another: job-active is passed, but the blocker is the
    // recent activity. The check further down tries it the other way round.
    EXPECT_EQ(request(updater, {"job-active"}), "recent-manual-activity");
    EXPECT_FALSE(updater->work_permit->taken());
    machine.tx.send_replace(*json::parse(R"({"status":"ok","jobActive":true,"machineIdle":true})"));
    EXPECT_EQ(request(updater, {"recent-manual-activity"}), "job-active");

    UpdaterConfig config = updater->config;
    config.install_mode = InstallLayout::unmanaged("the driver is given on the command line");
    auto elsewhere =
        create_updater(std::move(config), [this] { return now; }, machine.link, platform, http_transport());
    // Kept in a variable so that the permit stays taken during the request. This updater is busy
    // and was given no staged update, yet the refusal names the unmanaged install, so that check
    // comes before the others.
    auto taken = elsewhere->work_permit->try_take();
    auto decided = run(handle_install_request(elsewhere, {}));
    ASSERT_TRUE(std::holds_alternative<InstallRefusal>(decided));
    EXPECT_EQ(install_refusal_text(std::get<InstallRefusal>(decided)),
              "this install is not managed by the updater: the driver is given on the command line");
}

}  // namespace
}  // namespace tessaline::update
