/*
 * Tests how an install's programs are stopped for an update and started again after it, with real
 * child processes but a played service manager and recorded system tools. The plan's strategy
 * selects one of two ways: the app is asked to quit through an event and started by a scheduled
 * task, while the service is stopped and started through the service manager. Programs that stay
 * past the first wait are ended, and a second wait decides whether the stop failed. SetUp names
 * the event's folder through the environment, so programs are started after it.
 */
#include "service/restart_programs.hpp"

#include "service/firewall_rules.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/service/stand_ins.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaline::testing::LogCapture;
using tessaline::testing::TempDir;
using test_support::PlayedService;
using test_support::StandIn;

update::Plan plan_for(const fs::path& root, update::Strategy strategy, std::chrono::milliseconds stop_within = 60s) {
    update::Plan plan;
    plan.from_version = "1.4.0";
    plan.to_version = "1.4.1";
    // The link's path, its old target and its new one; the targets are relative to the install
    // root.
    plan.switch_.links = {{root / "current", fs::path("versions") / "1.4.0", fs::path("versions") / "1.4.1"}};
    plan.strategy = std::move(strategy);
    plan.health_port = 8787;
    plan.timings.stop_within = stop_within;
    return plan;
}

const update::Strategy kApp = update::WindowsTaskStrategy{"\\Tessaline\\Start app"};
const update::Strategy kService = update::WindowsTaskStrategy{"Tessaline"};

// Case, a trailing space and the task's folder all count. The strategy's type counts too: a
// systemd strategy named Tessaline is unknown, though a Windows task of that name is the service.
TEST(RestartTarget, IsDecidedByTheExactName) {
    EXPECT_EQ(windows_restart_target(kApp), RestartTarget::App);
    EXPECT_EQ(windows_restart_target(kService), RestartTarget::Service);
    for (const char* name : {"Start app", "\\Tessaline\\start app", "tessaline", "Tessaline ", ""})
        EXPECT_EQ(windows_restart_target(update::WindowsTaskStrategy{name}), RestartTarget::Unknown) << name;
    EXPECT_EQ(windows_restart_target(update::SystemdStrategy{"Tessaline"}), RestartTarget::Unknown);
}

// An install whose version 1.4.0 is current and 1.4.1 is placed beside it;
// the quit event lives in a folder of the test's own.
struct InstallPrograms : ::testing::Test {
    TempDir dir;
    fs::path root = dir / "T";
    fs::path old_folder = root / "versions" / "1.4.0";
    fs::path new_folder = root / "versions" / "1.4.1";
    PlayedService services;
    platform::RecordingSystemTools tools;
    // Starts from the real system layer; SetUp replaces the services, firewall and scheduler, so
    // listing and killing processes stay real unless a test replaces them.
    RestartLayer layer = RestartLayer::system();

    void SetUp() override {
        fs::create_directories(old_folder);
        fs::create_directories(new_folder);
        fs::create_directories(dir / "ipc");
        // current leads to 1.4.1, the folder the start tests expect in the firewall rules. The
        // target is relative, so it resolves from root.
        fs::create_directory_symlink(fs::path("versions") / "1.4.1", root / "current");
        ::setenv("TESSALINE_TEST_IPC_DIR", (dir / "ipc").c_str(), 1);
        layer.services = &services;
        layer.firewall = &tools;
        layer.scheduler = &tools;
    }
    // The variable is process-wide and would otherwise carry a deleted folder into later tests.
    void TearDown() override { ::unsetenv("TESSALINE_TEST_IPC_DIR"); }
};

TEST_F(InstallPrograms, AnAppThatTakesTheQuitRequestEndsTheStopWithoutAWarning) {
    auto app = test_support::start_app(old_folder);
    LogCapture log(test_support::kPlatformLog);
    auto stopped = stop_server_programs(plan_for(root, kApp), layer);
    ASSERT_TRUE(stopped) << stopped.error();
    // Exit code 0 shows the app left by itself; a kill would not give it.
    EXPECT_EQ(app.wait(), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(InstallPrograms, AProgramThatIgnoresTheRequestIsKilledAfterTheWaitAndANamesakeElsewhereIsLeft) {
    auto app = test_support::start_app(old_folder);
    auto driver = test_support::start_node_as(old_folder, "tessaline-driver");
    auto namesake = test_support::start_node_as(dir / "Other" / "versions" / "1.4.0", "tessaline-core");
    LogCapture log(test_support::kPlatformLog);
    // 300 ms keeps the test short: the driver does not react, so the stop uses up the whole wait
    // before it kills.
    auto stopped = stop_server_programs(plan_for(root, kApp, 300ms), layer);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(app.wait(), 0);
    EXPECT_TRUE(driver.killed_by_sigkill());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format("WARN process {} did not quit: ending it", driver.pid())}));
    EXPECT_TRUE(namesake.running());
}

// Nothing runs, so nobody takes the event. That alone is a warning and not a failure, since what
// counts is that no program is left.
TEST_F(InstallPrograms, WithoutATrayHoldingTheEventTheStopWarnsAndGoesOn) {
    LogCapture log(test_support::kPlatformLog);
    auto stopped = stop_server_programs(plan_for(root, kApp), layer);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN the app did not take the quit request"}));
}

TEST_F(InstallPrograms, TheServiceIsStoppedThroughTheServiceManager) {
    auto core = test_support::start_node_as(old_folder, "tessaline-core");
    // Plays the manager's part: the stop call ends the core, which the stop then finds gone from
    // the running programs.
    services.on_stop = [&] { ::kill(static_cast<pid_t>(core.pid()), SIGTERM); };
    LogCapture log(test_support::kPlatformLog);
    auto stopped = stop_server_programs(plan_for(root, kService), layer);
    ASSERT_TRUE(stopped) << stopped.error();
    core.wait();
    EXPECT_TRUE(log.lines().empty());
    // With --no-block systemctl returns before the unit has stopped, so the stop has to watch the
    // processes itself. The two dashes end the options.
    EXPECT_EQ(services.calls[2], (std::vector<std::string>{"stop", "--no-block", "--", "tessaline.service"}));
}

TEST_F(InstallPrograms, AServiceThatWillNotStopEndsTheStopWithTheManagersText) {
    auto core = test_support::start_node_as(old_folder, "tessaline-core");
    services.stop_fails = true;
    auto stopped = stop_server_programs(plan_for(root, kService), layer);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "IO error in systemd call: systemctl stop: exit code: 1");
    // A refusal by the manager ends the stop, with no fallback to killing the core.
    EXPECT_TRUE(core.running());
}

TEST_F(InstallPrograms, AProgramThatCannotBeEndedIsTheErrorAfterTheSecondWait) {
    auto driver = test_support::start_node_as(old_folder, "tessaline-driver");
    // Ending fails for every process, so the driver outlives the 200 ms wait and the 300 ms one
    // after it.
    layer.end_process = [](std::uint32_t) { return false; };
    layer.after_ending = 300ms;
    auto stopped = stop_server_programs(plan_for(root, kApp, 200ms), layer);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "the server's programs would not exit");
    EXPECT_TRUE(driver.running());
}

// Taking "cannot tell" for "none left" would switch the install under
// running programs.
TEST_F(InstallPrograms, AProcessListThatCannotBeTakenIsAnError) {
    layer.install_processes = [](const fs::path&, const std::vector<std::string>&) -> Result<std::vector<std::uint32_t>> {
        return fail("Permission denied");
    };
    auto stopped = stop_server_programs(plan_for(root, kApp), layer);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "cannot list the running programs: Permission denied");
}

struct AimCase {
    const char* name;
    bool no_links;
    update::Strategy strategy;
    std::string error;
};

class RestartAim : public InstallPrograms, public ::testing::WithParamInterface<AimCase> {};

TEST_P(RestartAim, BothOperationsFailBeforeTouchingAnything) {
    auto plan = plan_for(root, GetParam().strategy);
    if (GetParam().no_links) plan.switch_.links.clear();
    // Set by either replaced step, so it proves that the target is checked before processes are
    // listed or the quit event is set.
    bool asked = false;
    layer.install_processes = [&](const fs::path&, const std::vector<std::string>&) -> Result<std::vector<std::uint32_t>> {
        asked = true;
        return std::vector<std::uint32_t>{};
    };
    layer.set_quit_event = [&]() -> Result<> {
        asked = true;
        return {};
    };
    EXPECT_EQ(stop_server_programs(plan, layer).error(), GetParam().error);
    EXPECT_EQ(start_server_again(plan, layer).error(), GetParam().error);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(services.calls.empty());
    EXPECT_TRUE(tools.calls_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartAim,
    ::testing::Values(AimCase{"NoLinkSwitch", true, kApp, "the plan switches no install"},
                      AimCase{"StartAppWithoutItsFolder", false, update::WindowsTaskStrategy{"Start app"},
                              "unknown Windows strategy windows-task"},
                      AimCase{"Systemd", false, update::SystemdStrategy{"tessaline.service"},
                              "unknown Windows strategy systemd"}),
    [](const ::testing::TestParamInfo<AimCase>& info) { return std::string(info.param.name); });

TEST_F(InstallPrograms, AfterTheSwitchTheAppsRulesNameTheNewFolderAndStartAppRuns) {
    auto started = start_server_again(plan_for(root, kApp), layer);
    ASSERT_TRUE(started) << started.error();
    auto expected = firewall_rule_commands(new_folder / "tessaline-app", 8787);
    // Firewall and scheduler share one recorder, so its order shows the four rule commands before
    // the task runs: 4 + 1 calls.
    ASSERT_EQ(tools.calls_.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tools.calls_[i].args, expected[i]);
    EXPECT_EQ(tools.calls_.back(),
              (platform::RecordingSystemTools::Call{"schtasks", {"/Run", "/TN", "\\Tessaline\\Start app"}}));
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(InstallPrograms, AfterTheSwitchTheServicesRulesNameTheNewCoreAndTheServiceStarts) {
    services.active = false;
    auto started = start_server_again(plan_for(root, kService), layer);
    ASSERT_TRUE(started) << started.error();
    auto expected = firewall_rule_commands(new_folder / "tessaline-core", 8787);
    // No fifth call, as the service starts through the service manager and not the scheduler.
    ASSERT_EQ(tools.calls_.size(), expected.size());
    EXPECT_EQ(tools.calls_.front().args, expected.front());
    EXPECT_TRUE(services.active);
}

TEST_F(InstallPrograms, AnUnreadableCurrentCostsOnlyTheRules) {
    fs::remove(root / "current");
    LogCapture log(test_support::kPlatformLog);
    auto started = start_server_again(plan_for(root, kApp), layer);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(log.lines().size(), 1u);
    // The rest of the line is the system's error text, so just the start is compared.
    EXPECT_TRUE(log.lines()[0].starts_with(fmt::format("WARN cannot read {}: ", (root / "current").string())))
        << log.lines()[0];
    ASSERT_EQ(tools.calls_.size(), 1u);
    EXPECT_EQ(tools.calls_[0].program, "schtasks");
}

TEST_F(InstallPrograms, AStartAppTaskThatFailsIsTheStartsError) {
    // The first four answers go to the firewall commands, the fifth to schtasks, whose output ends
    // up in the error.
    tools.script({{0, {}}, {0, {}}, {0, {}}, {0, {}}, {2, "ERROR: Access is denied."}});
    auto started = start_server_again(plan_for(root, kApp), layer);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot run the Start app task: ERROR: Access is denied.");
}

}  // namespace
}  // namespace tessaline
