/*
 * Checks what the tray works out about the server: the status in a health answer, whether a job is
 * running, which folder cannot be written, and the address to show. No server or driver is
 * started: health bodies are literal JSON, and the job view is put together from watch channels.
 * The folder and wildcard address tests use the real file system and network, so some cases are
 * skipped or checked by rule instead of exact text.
 */
#include "tray/server_thread.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tessaline/json/json.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace tessaline::tray {
namespace {

struct HealthCase {
    std::string name;
    std::string body;  // empty: not JSON
    TrayStatus status;
};

class HealthAnswer : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthAnswer, GivesTheStatus) {
    json::Value body;
    if (!GetParam().body.empty()) {
        auto parsed = json::parse(GetParam().body);
        ASSERT_TRUE(parsed);
        body = std::move(*parsed);
    }
    EXPECT_EQ(tray_status_of_health(body), GetParam().status);
}

// Only an object whose driver is text gives anything but Stopped. The words running and degraded
// have a status of their own; the other words here, compared with case, give Starting, so
// "Running" with a capital does too.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HealthAnswer,
    ::testing::Values(HealthCase{"NotJson", "", TrayStatus::Stopped}, HealthCase{"Array", R"(["running"])", TrayStatus::Stopped},
                      HealthCase{"NoDriver", R"({"status":"ok"})", TrayStatus::Stopped},
                      HealthCase{"DriverNotText", R"({"driver":1})", TrayStatus::Stopped},
                      HealthCase{"Running", R"({"driver":"running"})", TrayStatus::Running},
                      HealthCase{"Degraded", R"({"driver":"degraded"})", TrayStatus::NotResponding},
                      HealthCase{"Starting", R"({"driver":"starting"})", TrayStatus::Starting},
                      HealthCase{"Restarting", R"({"driver":"restarting"})", TrayStatus::Starting},
                      HealthCase{"StoppedIsStarting", R"({"driver":"stopped"})", TrayStatus::Starting},
                      HealthCase{"CaseMatters", R"({"driver":"Running"})", TrayStatus::Starting}),
    [](const auto& info) { return info.param.name; });

struct JobCase {
    std::string name;
    std::optional<std::string> summary;  // none: driver mode
    bool flag;                           // the driver's job-active flag
    bool active;
};

class JobActive : public ::testing::TestWithParam<JobCase> {};

TEST_P(JobActive, ReadsTheView) {
    auto [flag_sender, flag] = watch_channel<bool>(GetParam().flag);
    DriverLink view;
    view.job_active = flag;
    // Declared outside the block below so that the sender moved into it is still alive when
    // job_active reads the view.
    std::optional<WatchSender<MachineStateSummary>> summary_sender;
    if (GetParam().summary) {
        auto parsed = json::parse(*GetParam().summary);
        ASSERT_TRUE(parsed);
        auto [sender, receiver] = watch_channel<MachineStateSummary>(std::move(*parsed));
        summary_sender.emplace(std::move(sender));
        view.native = NativeExtras{receiver, nullptr};
    }
    EXPECT_EQ(job_active(view), GetParam().active);
}

// With native set, its summary decides and the flag is ignored: each native case gives the flag
// the opposite of the expected answer, so reading the wrong source fails. Without native the flag
// is the answer. A summary that is null, lacks jobActive or holds something other than a boolean
// there means no job.
INSTANTIATE_TEST_SUITE_P(
    Views, JobActive,
    ::testing::Values(JobCase{"NativeJob", R"({"jobActive":true})", false, true},
                      JobCase{"NativeNoJob", R"({"jobActive":false})", true, false},
                      JobCase{"NativeWithoutMember", R"({"machineIdle":true})", true, false},
                      JobCase{"NativeNotBool", R"({"jobActive":"yes"})", true, false},
                      JobCase{"NativeNotPublished", "null", true, false},
                      JobCase{"DriverJob", std::nullopt, true, true}, JobCase{"DriverNoJob", std::nullopt, false, false}),
    [](const auto& info) { return info.param.name; });

// Real folders: a file where a folder should be stops root as well as a
// user; a folder without write permission stops only a user.
struct FolderCase {
    std::string name;
    std::string data;                     // the data folder, under the case's temporary folder
    std::optional<std::string> log_file;  // likewise
    std::optional<std::string> unwritable;
    bool needs_user = false;
};

class UnwritableFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(UnwritableFolder, IsTheFirstThatCannotBeWritten) {
    if (GetParam().needs_user && ::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
    tessaline::testing::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    std::ofstream(dir / "file") << "not a folder";
    // Made before the chmod, because mode 0555 allows listing and entering the folder but not
    // adding to it.
    std::filesystem::create_directories(dir / "locked" / "logs");
    ::chmod((dir / "locked").c_str(), 0555);
    RunArgs args;
    // The data folder is not passed by itself; it is the folder that holds the config file.
    args.config = dir / GetParam().data / ".cncrc";
    if (GetParam().log_file) args.log_file = dir / *GetParam().log_file;
    // The mode goes back right after this call and before the checks: a failing ASSERT returns at
    // once, and a folder still locked would keep a normal user from removing what is in it.
    const auto found = unwritable_folder(args);
    ::chmod((dir / "locked").c_str(), 0755);
    if (GetParam().unwritable) {
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, dir / *GetParam().unwritable);
    } else {
        EXPECT_FALSE(found) << found->string();
    }
}

// The data folder comes before the log folder: in UnderAFile neither can be made, and
// file/Tessaline is the answer. The answer is the folder that was wanted, not the ancestor in its
// way, so LockedParent gives locked/Tessaline. A folder that does not exist yet is no obstacle
// when it could be made, as in NotMadeYet.
INSTANTIATE_TEST_SUITE_P(
    Folders, UnwritableFolder,
    ::testing::Values(FolderCase{"Writable", "data", "data/logs/server.log", std::nullopt},
                      FolderCase{"NotMadeYet", "data/Tessaline", "data/Tessaline/logs/server.log", std::nullopt},
                      FolderCase{"UnderAFile", "file/Tessaline", "file/Tessaline/logs/server.log", "file/Tessaline"},
                      FolderCase{"IsAFile", "file", std::nullopt, "file"},
                      FolderCase{"LogFolderUnderAFile", "data", "file/logs/server.log", "file/logs"},
                      FolderCase{"Locked", "locked", "locked/logs/server.log", "locked", true},
                      FolderCase{"LockedParent", "locked/Tessaline", std::nullopt, "locked/Tessaline", true},
                      FolderCase{"LogFolderLocked", "data", "locked/server.log", "locked", true}),
    [](const auto& info) { return info.param.name; });

// What the menu gives as the address to type into the app.
TEST(AddressForApps, IsTheBoundAddressOrTheComputersOwn) {
    namespace ip = boost::asio::ip;
    EXPECT_EQ(address_for_apps(ip::make_address("127.0.0.1"), 8000), "127.0.0.1:8000");
    EXPECT_EQ(address_for_apps(ip::make_address("192.168.1.20"), 9000), "192.168.1.20:9000");
    // IPv6 addresses take square brackets, or the colon before the port would run into those of
    // the address.
    EXPECT_EQ(address_for_apps(ip::make_address("::1"), 8000), "[::1]:8000");
    EXPECT_EQ(address_for_apps(ip::make_address("fd00::5"), 8443), "[fd00::5]:8443");
    // A wildcard: the computer's own addresses, which another device can use.
    for (const auto* wildcard : {"0.0.0.0", "::"}) {
        const auto shown = address_for_apps(ip::make_address(wildcard), 8000);
        if (!shown) continue;  // a computer without a network
        std::vector<std::string> each;
        // Splits at ", ". In "a:8000, b:8000" the pieces are 0 to 6 and 8 to 14, and at = 16 then
        // ends the loop. For the last piece find gives npos, which min turns into the end of the
        // text. An empty text gives one empty piece, which fails the port check.
        for (std::size_t at = 0; at <= shown->size();) {
            const auto end = std::min(shown->find(", ", at), shown->size());
            each.push_back(shown->substr(at, end - at));
            at = end + 2;
        }
        EXPECT_LE(each.size(), 3u) << *shown;
        for (const auto& one : each) {
            EXPECT_TRUE(one.ends_with(":8000")) << one;
            for (const char* never : {"127.", "[::1]", "0.0.0.0", "[::]", "[fe80:"})
                EXPECT_FALSE(one.starts_with(never)) << one;
        }
    }
}

}  // namespace
}  // namespace tessaline::tray
