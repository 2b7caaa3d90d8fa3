#include "tray/server_thread.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/json.hpp>

#include <string>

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

INSTANTIATE_TEST_SUITE_P(
    Views, JobActive,
    ::testing::Values(JobCase{"NativeJob", R"({"jobActive":true})", false, true},
                      JobCase{"NativeNoJob", R"({"jobActive":false})", true, false},
                      JobCase{"NativeWithoutMember", R"({"machineIdle":true})", true, false},
                      JobCase{"NativeNotBool", R"({"jobActive":"yes"})", true, false},
                      JobCase{"NativeNotPublished", "null", true, false},
                      JobCase{"DriverJob", std::nullopt, true, true}, JobCase{"DriverNoJob", std::nullopt, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaline::tray
