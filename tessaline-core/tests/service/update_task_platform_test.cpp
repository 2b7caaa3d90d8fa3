/*
 * Plays the server's side of a hand-over to the update task: write a request, start the scheduled
 * task, then poll result.json until an answer with the request's id appears or time runs out.
 * PlayedTask takes the place of the scheduler and of the elevated task, and TaskRoad ties it to a
 * clock that moves only when the platform sleeps. Each sleep counts as one poll and may place a
 * new result, so waits of minutes take no real time and the number of polls can be checked
 * exactly.
 */
#include "service/update_task_platform.hpp"

#include "service/update_task_exchange.hpp"
#include "update/settings.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// What the elevated task writes into result.json at a given poll (counted
// from 1); "{id}" stands for the id of the request it was started for.
struct ElevatedAnswer {
    // Several answers can be given; each write replaces the result.json of the one before.
    int at_poll;
    std::string result;
};

// The task scheduler with the elevated task played: a run of "Update" reads
// the request, and each poll of the waiting side may find a new result.
class PlayedTask final : public platform::TaskScheduler {
public:
    PlayedTask(fs::path staging, fs::path result) : staging_(std::move(staging)), result_(std::move(result)) {}

    bool available() const override { return true; }
    // The hand-over goes through schtasks alone; a call here would come back as an error and fail
    // the test.
    Result<platform::ChildExit> powershell(const std::vector<std::string>&) override { return fail("not asked"); }
    Result<platform::ChildExit> schtasks(const std::vector<std::string>& args) override {
        runs.push_back(args);
        // Reads the request at the moment of the run, as the real task would. The request must
        // therefore be on disk before /Run, or id is not set and no played answer can match.
        auto request = read_install_request(staging_);
        if (request) id = request->id;
        return run_answer;
    }

    // The clock's sleep: time passes, then the task may have written.
    void poll_passes() {
        // Counted before the answers are looked at, so an answer with at_poll 1 is there after the
        // first sleep.
        ++polls;
        for (const auto& answer : answers)
            if (answer.at_poll == polls) {
                std::string text = answer.result;
                // Replaces every "{id}", and ends because a generated id holds no braces. Text
                // without the placeholder, such as kOther, is written as it stands.
                for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}"))
                    text.replace(at, 4, id);
                write_file(result_, text);
            }
    }

    std::vector<ElevatedAnswer> answers;
    // Exit code and output of the schtasks call; 0 means the task was started.
    platform::ChildExit run_answer{0, {}};
    std::vector<std::vector<std::string>> runs;
    std::string id;
    int polls = 0;

private:
    fs::path staging_;
    fs::path result_;
};

// A managed install at 0.6.0 and a data folder with a staged 0.6.1.
struct TaskRoad : ::testing::Test {
    // The order of these members matters: root and staging are built from dir, and task from both.
    TempDir dir;
    fs::path root = dir / "T";
    fs::path staging = dir / "data" / "update" / "staging";
    PlayedTask task{staging, root / "update" / "result.json"};
    // Starts at the clock's zero point and is moved on by the sleep function below, never by real
    // time.
    std::chrono::steady_clock::time_point now{};

    void SetUp() override {
        fs::create_directories(root / "versions" / "0.6.0");
        fs::create_directories(root / "update");
        // current is a relative link, versions/0.6.0, as in a real install.
        fs::create_directory_symlink(fs::path("versions") / "0.6.0", root / "current");
        fs::create_directories(staging / "0.6.1");
    }

    // program is the path the platform believes it runs from, which decides whether it is part of
    // an install. The clock's functions hold this, so the returned platform must not outlive the
    // fixture.
    TaskUpdatePlatform platform(fs::path program, std::chrono::milliseconds within = 180s) {
        WaitClock clock{[this] { return now; },
                        [this](std::chrono::milliseconds d) {
                            // Time moves first and the answer is written after, so the platform
                            // finds the new result on its next read.
                            now += d;
                            task.poll_passes();
                        }};
        return TaskUpdatePlatform(task, {std::move(program), within, 500ms, std::move(clock)});
    }
    TaskUpdatePlatform installed(std::chrono::milliseconds within = 180s) {
        return platform(root / "versions" / "0.6.0" / "tessaline-core", within);
    }
};

struct HandOverCase {
    const char* name;
    std::vector<ElevatedAnswer> answers;
    // none: handed over
    std::optional<std::string> refused;
    // Sleeps that pass before the hand-over ends, which is the at_poll of the answer that counts.
    int polls;
};

class HandOver : public TaskRoad, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOver, EndsOnTheFirstResultWithTheRequestsId) {
    task.answers = GetParam().answers;
    auto answer = installed().install_via_update_task(staging / "0.6.1");
    ASSERT_TRUE(answer) << answer.error();
    if (GetParam().refused) {
        ASSERT_TRUE(std::holds_alternative<update::TaskRefused>(*answer));
        EXPECT_EQ(std::get<update::TaskRefused>(*answer).reason, *GetParam().refused);
    } else {
        EXPECT_TRUE(std::holds_alternative<update::TaskTookOver>(*answer));
    }
    EXPECT_EQ(task.polls, GetParam().polls);
    // However many polls it takes, the task is started once.
    ASSERT_EQ(task.runs.size(), 1u);
    EXPECT_EQ(task.runs[0], (std::vector<std::string>{"/Run", "/TN", "\\Tessaline\\Update"}));
    // Both files stay: the next hand-over tells them apart by the id.
    EXPECT_TRUE(fs::exists(staging / "request.json"));
    EXPECT_TRUE(fs::exists(root / "update" / "result.json"));
}

// An answer to an earlier request: same version and a good state, so its id is the one thing that
// rules it out.
const std::string kOther = R"({"id":"an-older-one","version":"0.6.1","state":"installing"})";
const std::string kInstalling = R"({"id":"{id}","version":"0.6.1","state":"installing"})";

// In the first case poll 1 finds the older id, poll 2 the same file again and poll 3 the right id,
// hence 3. Installed and rolled-back count as taken over just like installing, since the task did
// accept the request; refused is the one state that does not. A refusal without a reason gets a
// fixed text. Half-written JSON and null ids mean "not yet", and the polling goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandOver,
    ::testing::Values(
        HandOverCase{"OtherIdThenInstalling", {{1, kOther}, {3, kInstalling}}, std::nullopt, 3},
        HandOverCase{"Installed", {{2, R"({"id":"{id}","version":"0.6.1","state":"installed"})"}}, std::nullopt, 2},
        HandOverCase{"RolledBack", {{1, R"({"id":"{id}","version":"0.6.1","state":"rolled-back","reason":"r"})"}},
                     std::nullopt, 1},
        HandOverCase{"RefusedWithReason",
                     {{1, R"({"id":"{id}","version":"0.6.1","state":"refused","reason":"the machine is busy"})"}},
                     "the machine is busy", 1},
        HandOverCase{"RefusedWithoutReason", {{1, R"({"id":"{id}","version":"0.6.1","state":"refused"})"}},
                     "the update task refused", 1},
        HandOverCase{"UnreadableThenInstalling", {{1, "{\"id\":"}, {2, kInstalling}}, std::nullopt, 2},
        HandOverCase{"NullIdsNeverAnswer",
                     {{1, R"({"id":null,"version":null,"state":"refused","reason":"x"})"}, {5, kInstalling}},
                     std::nullopt, 5}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

TEST_F(TaskRoad, AnOldResultLeftBeforeTheRunIsIgnoredUntilTheDeadline) {
    write_file(root / "update" / "result.json", kOther);
    auto answer = installed(2s).install_via_update_task(staging / "0.6.1");
    // Running out of time is an error of the call, unlike a refusal, which is a successful call
    // holding TaskRefused.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the update task did not answer");
    // Reads 0.5 s after the start and every 0.5 s until the deadline.
    EXPECT_EQ(task.polls, 4);
    EXPECT_EQ(read_file(root / "update" / "result.json"), kOther);
}

TEST_F(TaskRoad, ATaskThatCannotRunIsItsText) {
    // The line end of the tool's output must be trimmed from the error, and a failed start must
    // not lead to any waiting.
    task.run_answer = {1, "ERROR: The task does not exist.\r\n"};
    auto answer = installed().install_via_update_task(staging / "0.6.1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cannot run the Update task: ERROR: The task does not exist.");
    EXPECT_EQ(task.polls, 0);
}

TEST_F(TaskRoad, OutsideAnInstallNothingIsAskedOrStarted) {
    // dir/bin lies outside any versions folder, so the platform has to stop before it writes a
    // request that no task would answer.
    auto answer = platform(dir / "bin" / "tessaline-core").install_via_update_task(staging / "0.6.1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "this program is not run from an install");
    EXPECT_TRUE(task.runs.empty());
    EXPECT_FALSE(fs::exists(staging / "request.json"));
}

TEST_F(TaskRoad, AStagedFolderNamedWithInvalidUtf8IsNoStagedRelease) {
    // The byte 0xff never occurs in UTF-8, so this name cannot go into the JSON request as a
    // version. The folder does exist, which leaves its name as the reason for the refusal.
    const fs::path odd = staging / std::string("0.6.\xff");
    fs::create_directories(odd);
    auto answer = installed().install_via_update_task(odd);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), fmt::format("{} is not a staged release", odd.string()));
    EXPECT_TRUE(task.runs.empty());
    EXPECT_FALSE(fs::exists(staging / "request.json"));
}

TEST_F(TaskRoad, ARequestThatCannotBeWrittenIsSaid) {
    write_file(dir / "plain", "x");
    // The folder's name is a sound version, so the call gets as far as the request. That goes next
    // to the staged folder, here below the plain file, and fails with ENOTDIR; the task is then
    // not started.
    auto answer = installed().install_via_update_task(dir / "plain" / "0.6.1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), fmt::format("cannot ask for the install: {}",
                                          std::error_code(ENOTDIR, std::generic_category()).message()));
    EXPECT_TRUE(task.runs.empty());
}

TEST_F(TaskRoad, TheOtherSlotsSayTheTaskInstalls) {
    auto p = installed();
    EXPECT_TRUE(p.installs_through_task());
    // These calls have no work to do where the task installs, so they answer with an error; the
    // paths passed need not exist.
    EXPECT_EQ(p.restart_strategy().error(), "on Windows the update task installs");
    EXPECT_EQ(p.unpack_app_bundle(dir / "a", dir / "b").error(), "on Windows the update task installs");
    EXPECT_EQ(p.start_apply_helper(dir / "a", dir / "b").error(), "on Windows the update task installs");
}

TEST_F(TaskRoad, InstallSettingsAreTheInstallsFailureRecords) {
    // No settings file yet, and no install at all, both give an empty list rather than an error.
    EXPECT_TRUE(installed().install_update_settings().empty());
    EXPECT_TRUE(platform(dir / "bin" / "tessaline-core").install_update_settings().empty());
    update::UpdateSettings settings;
    // The policy is in the same file, but the call returns the failure records alone, and Off does
    // not hold them back.
    settings.policy = update::Policy::Off;
    update::add_failure(settings, "0.6.1", "the new version did not answer", "2026-12-01T00:00:00.000Z");
    ASSERT_TRUE(update::save_update_settings(root / "update" / "tessaline-update.json", settings));
    EXPECT_EQ(installed().install_update_settings(), settings.failed);
}

}  // namespace
}  // namespace tessaline
