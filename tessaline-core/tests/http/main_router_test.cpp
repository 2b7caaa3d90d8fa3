/*
 * Calls the answer builders directly, without a server, and checks status, type and body text. The
 * health test also changes the driver's state between two calls.
 */
#include "http/main_router.hpp"

#include "build_version.hpp"

#include <gtest/gtest.h>

namespace tessaline::http {
namespace {

TEST(JsonError, OneMemberWithJsonEscapes) {
    auto r = json_error(403, "loopback only");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers.find("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"loopback only"})");
    EXPECT_EQ(json_error(400, "say \"hi\"\\\n").body, R"({"error":"say \"hi\"\\\n"})");
}

TEST(RootBanner, ExactBytes) {
    auto r = root_banner();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.find("content-type"), "text/plain");
    const std::string banner = "tessaline-server v" + std::string(kVersion) + " \xE2\x80\x94 OK";
    EXPECT_EQ(r.body, banner);
    EXPECT_EQ(r.body.size(), banner.size());
}

TEST(Health, MembersInByteOrderAndTheDriverStatusName) {
    // State 3 must be reported as "restarting" and, further down, state 4 as "stopped".
    auto [status_tx, status_rx] = watch_channel<DriverStatus>(DriverStatus{3, 4000});
    AppState state;
    state.started = std::chrono::steady_clock::now();
    state.driver.driver_status = status_rx;
    auto r = get_health(state);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.find("content-type"), "application/json");
    // Ends where the start time begins, since that value differs from run to run; the check of the
    // tail picks up after it.
    auto prefix = std::string(R"({"driver":"restarting","protocol":{"minClient":7,"version":7},"startedAt":")");
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(r.body.ends_with(R"(Z","status":"ok","uptime":0,"version":")" + std::string(kVersion) + R"("})")) << r.body;
    // The state holds the receiving end, so the next call sees the new status without being
    // rebuilt.
    status_tx.send(DriverStatus{4, 0});
    EXPECT_NE(get_health(state).body.find(R"("driver":"stopped")"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::http
