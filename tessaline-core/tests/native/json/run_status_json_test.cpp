// "sender:status", "feeder:status", their hold reason and the probing result.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "native/json/run_status_json.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::native {
namespace {

using cnc::controller::HoldReason;

// The message is the one member a reason always has, even when it is empty. The data appears only
// when it is not empty and err only when it is true, so {"", "", false} gives {"msg":""}, while no
// reason at all gives null.
TEST(HoldReasonJson, MembersOnlyWhenTheyTellSomething) {
    struct Row {
        std::optional<HoldReason> reason;
        const char* json;
    };
    const Row rows[] = {
        {std::nullopt, "null"},
        {HoldReason{"", "Paused by the operator", false}, R"({"msg":"Paused by the operator"})"},
        {HoldReason{"", "", false}, R"({"msg":""})"},
        {HoldReason{"M6", "Tool change", true}, R"({"data":"M6","err":true,"msg":"Tool change"})"},
        {HoldReason{"%wait", "", false}, R"({"data":"%wait","msg":""})"},
        {HoldReason{"", "error:22", true}, R"({"err":true,"msg":"error:22"})"},
    };
    for (const Row& row : rows) EXPECT_EQ(json::write_value(hold_reason_json(row.reason)), row.json);
}

TEST(FeederStatusJson, EveryMemberAlwaysThere) {
    // A fresh snapshot still writes its members, with a null reason, so an app need not test
    // whether they are there.
    cnc::controller::FeederSnapshot status;
    EXPECT_EQ(json::write_value(feeder_status_json(status)),
              R"({"hold":false,"holdReason":null,"pending":false,"queue":0})");
    status.hold = true;
    status.pending = true;
    status.queue = 3;
    status.hold_reason = HoldReason{"M0", "Program pause", false};
    EXPECT_EQ(json::write_value(feeder_status_json(status)),
              R"({"hold":true,"holdReason":{"data":"M0","msg":"Program pause"},"pending":true,"queue":3})");
}

TEST(SenderStatusJson, CountersAsTheyAreAndTheContextUnchanged) {
    cnc::controller::SenderSnapshot snapshot;
    // Without a context the member is null, not missing. The start line and `sp` begin at 1 while
    // the other numbers begin at 0.
    EXPECT_EQ(json::write_value(sender_status_json(snapshot, nullptr)),
              R"({"context":null,"elapsedTime":0,"finishTime":0,"hold":false,"holdReason":null,"name":"","received":0,)"
              R"("remainingTime":0,"sent":0,"size":0,"sp":1,"startLine":1,"startTime":0,"stoppedLine":0,"total":0})");

    snapshot.name = "part.nc";
    snapshot.hold = true;
    snapshot.hold_reason = HoldReason{"M6", "Tool change", false};
    // The fields get different numbers, so a member filled from the wrong field changes the text.
    snapshot.size = 1;
    snapshot.total = 2;
    snapshot.sent = 3;
    snapshot.received = 4;
    snapshot.start_line = 5;
    snapshot.stopped_line = 6;
    snapshot.start_time = 1765843200123;
    snapshot.finish_time = 8;
    snapshot.elapsed_time = 9;
    // The largest 64-bit value must come out digit for digit. A detour through a double would
    // round it, as a double holds 53 significant bits.
    snapshot.remaining_time = std::numeric_limits<std::uint64_t>::max();
    // The 2.0 in the array has to keep its ".0": the context is passed through as parsed, without
    // the number rule that turns whole doubles into integers. Its members are still written in
    // name order.
    auto context = json::parse(R"({"xmin":-1.5,"nested":{"a":[1,2.0]},"name":"x"})");
    ASSERT_TRUE(context);
    EXPECT_EQ(
        json::write_value(sender_status_json(snapshot, *context)),
        R"({"context":{"name":"x","nested":{"a":[1,2.0]},"xmin":-1.5},"elapsedTime":9,"finishTime":8,"hold":true,)"
        R"("holdReason":{"data":"M6","msg":"Tool change"},"name":"part.nc","received":4,)"
        R"("remainingTime":18446744073709551615,"sent":3,"size":1,"sp":1,"startLine":5,"startTime":1765843200123,)"
        R"("stoppedLine":6,"total":2})");
}

TEST(ProbeResultJson, ReportsInOrderAndNothingElse) {
    using cnc::controller::ProbePoint;
    EXPECT_EQ(json::write_value(probe_result_json({})), R"({"reports":[]})");
    // The second probe failed but keeps its place in the list. Its minus zero is written as 0 and
    // its NaN as null, since JSON has no NaN.
    const std::vector<ProbePoint> reports = {
        {10.0, 2.5, -1.0, true},
        {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), false},
    };
    EXPECT_EQ(json::write_value(probe_result_json(reports)),
              R"({"reports":[{"succeeded":true,"x":10,"y":2.5,"z":-1},{"succeeded":false,"x":0,"y":0,"z":null}]})");
}

}  // namespace
}  // namespace tessaline::native
