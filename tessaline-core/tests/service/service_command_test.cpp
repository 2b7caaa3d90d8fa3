/*
 * Runs the install and uninstall commands against recording doubles for the service manager and
 * the system tools, so no real service or firewall rule changes. ServiceWorld holds the doubles,
 * points PROGRAMDATA and HOME into a temporary folder, and supplies a clock that advances only
 * when the command sleeps. A test scripts the manager's answers in the order the command will ask
 * for them, runs the command, then checks the result, the recorded calls, the unit file and the
 * printed text. The install tests need root and skip themselves without it.
 */
#include "service/service_command.hpp"

#include "tests/service/systemctl_answers.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>
#include <unistd.h>

namespace tessaline {
namespace {

using platform::RecordingServiceManager;
using Answer = RecordingServiceManager::Answer;

// The shared data folder and the profile in a temporary folder; the unit
// folder beside them.
class ServiceWorld {
public:
    ServiceWorld() {
        save("PROGRAMDATA", (dir_ / "programdata").string());
        save("HOME", (dir_ / "home").string());
        std::filesystem::create_directories(dir_ / "units");
        // The double works on this folder, and unit() must name the same one, or the checks for
        // the unit file would look in the wrong place.
        manager.unit_dir_ = dir_ / "units";
    }
    // An empty saved value means the variable did not exist before, so it is removed again instead
    // of being set to an empty text.
    ~ServiceWorld() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // The stream exists only once platform() has run, and fclose must not be given null.
        if (out_) std::fclose(out_);
    }
    // The clock functions capture this world, so the result must not outlive it. The output stream
    // is made on the first call and reused after that.
    ServicePlatform platform() {
        if (!out_) out_ = std::tmpfile();
        return {manager, tools, {[this] { return at; }, [this](std::chrono::milliseconds d) { at += d; }}, out_};
    }
    // Needs an earlier platform() call, because out_ is null until then. Rewinding makes it return
    // everything printed since the stream was made.
    std::string printed() {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        // The character stays an int until it is compared, so that a byte of 255 is not mistaken
        // for EOF.
        for (int c; (c = std::fgetc(out_)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    std::filesystem::path unit() const { return dir_ / "units/tessaline.service"; }

    RecordingServiceManager manager;
    platform::RecordingSystemTools tools;
    // Starts at the clock's epoch, so subtracting a default time_point gives the total time slept.
    std::chrono::steady_clock::time_point at{};

private:
    void save(const std::string& name, const std::string& value) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    testing::TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::FILE* out_ = nullptr;
};


const std::filesystem::path kProgram = "/opt/t/versions/0.6.0/tessaline-core";

TEST(ServiceInstall, WithoutRootNoServiceIsRegistered) {
    if (::geteuid() != 0) GTEST_SKIP() << "the data folder's rights need root";
    ServiceWorld world;
    // The process itself is root here, so the refusal comes from the manager double alone.
    world.manager.privileged_ = false;
    auto installed = run_service_command(service_action::Install{}, kProgram, RunArgs{}, world.platform());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), Error("run from an administrator prompt", {"open the service manager", "Permission denied"}));
    EXPECT_TRUE(world.manager.calls_.empty());
    EXPECT_FALSE(std::filesystem::exists(world.unit()));
    EXPECT_EQ(world.printed(), "");
}

TEST(ServiceInstall, ThroughTheCurrentLinkWithTheFirewallOnItsPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "the data folder's rights need root";
    ServiceWorld world;
    // Only the first answer matters to this test; the calls after it get the double's own answer,
    // with which the install succeeds.
    world.manager.script({test_support::load_state("not-found")});
    RunArgs args;
    args.port = 9000;
    ASSERT_TRUE(run_service_command(service_action::Install{}, kProgram, args, world.platform()));
    auto text = testing::read_file(world.unit());
    EXPECT_NE(text.find("ExecStart=/opt/t/current/tessaline-core service run --config "), std::string::npos);
    EXPECT_NE(text.find(" --port 9000 --log-file "), std::string::npos);
    ASSERT_EQ(world.tools.calls_.size(), 4u);
    EXPECT_EQ(world.tools.calls_[1].args[9], "localport=9000");
    // Only the start of the text is compared, because the log path after it lies in a temporary
    // folder.
    EXPECT_EQ(world.printed().rfind("Tessaline runs as a Linux service and starts with Linux; logs: ", 0), 0u);
}

TEST(ServiceInstall, AServiceThatDoesNotStopEndsTheInstallAfterThirtySeconds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the data folder's rights need root";
    ServiceWorld world;
    std::vector<Answer> answers{test_support::load_state("loaded"), test_support::active_state("active"), {0, ""}};
    // Three answers come first, so 197 "deactivating" answers follow. A wait that polls every 250
    // ms for 30 s uses 121 of them, so the script outlasts it.
    answers.resize(200, test_support::active_state("deactivating"));
    world.manager.script(answers);
    auto installed = run_service_command(service_action::Install{}, kProgram, RunArgs{}, world.platform());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "the service did not reach Stopped");
    EXPECT_EQ(world.at - std::chrono::steady_clock::time_point{}, std::chrono::seconds(30));
    EXPECT_FALSE(std::filesystem::exists(world.unit()));
    EXPECT_TRUE(world.tools.calls_.empty());
}

TEST(ServiceInstall, AFailedStartLeavesTheUnitAndSkipsTheFirewallAndTheMessage) {
    if (::geteuid() != 0) GTEST_SKIP() << "the data folder's rights need root";
    ServiceWorld world;
    // The fourth answer fails the start. The two zeros before it serve the calls in between, the
    // second of which is the disable at index 2.
    world.manager.script({test_support::load_state("not-found"), {0, ""}, {0, ""}, {1, ""}});
    auto installed = run_service_command(service_action::Install{true}, kProgram, RunArgs{}, world.platform());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), Error("IO error in systemd call", {"systemctl start: exit code: 1"}));
    EXPECT_TRUE(std::filesystem::exists(world.unit()));
    EXPECT_EQ(world.manager.calls_[2], (std::vector<std::string>{"disable", "--", "tessaline.service"}));
    EXPECT_TRUE(world.tools.calls_.empty());
    EXPECT_EQ(world.printed(), "");
}

TEST(ServiceUninstall, AFailedDeleteLeavesTheStopSent) {
    ServiceWorld world;
    // The stop is accepted, and the very next answer already goes to disable: uninstalling does
    // not poll until the service has stopped.
    world.manager.script({test_support::load_state("loaded"), test_support::active_state("active"), {0, ""}, {1, ""}});
    testing::write_file(world.unit(), "unit");
    auto removed = run_service_command(service_action::Uninstall{}, kProgram, RunArgs{}, world.platform());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), Error("IO error in systemd call", {"systemctl disable: exit code: 1"}));
    EXPECT_EQ(world.manager.calls_[2], (std::vector<std::string>{"stop", "--no-block", "--", "tessaline.service"}));
    EXPECT_TRUE(std::filesystem::exists(world.unit()));
    EXPECT_TRUE(world.tools.calls_.empty());
}

TEST(ServiceUninstall, AFailedStopIsIgnoredAndTheRulesAreRemoved) {
    ServiceWorld world;
    // The stop gets exit code 1, yet the command must go on to delete the unit and the firewall
    // rules.
    world.manager.script({test_support::load_state("loaded"), test_support::active_state("active"), {1, ""}});
    testing::write_file(world.unit(), "unit");
    ASSERT_TRUE(run_service_command(service_action::Uninstall{}, kProgram, RunArgs{}, world.platform()));
    EXPECT_FALSE(std::filesystem::exists(world.unit()));
    // systemd has to read its unit files again to forget a deleted unit, so this call comes last.
    EXPECT_EQ(world.manager.calls_.back(), std::vector<std::string>{"daemon-reload"});
    EXPECT_EQ(world.tools.calls_.size(), 2u);
    EXPECT_EQ(world.printed(), "Tessaline service removed\n");
}

}  // namespace
}  // namespace tessaline
