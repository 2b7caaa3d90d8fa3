/*
 * Builds the JSON objects that describe the feeder, the sender and the contacts of a probing. Both
 * status writers pass their hold reason through hold_reason_json, so a hold reads the same in
 * either. Each function works from its arguments alone and leaves the snapshots unchanged.
 */
#include "native/json/run_status_json.hpp"

#include <utility>

#include "native/json/values.hpp"

namespace tessaline::native {

json::Value hold_reason_json(const std::optional<cnc::controller::HoldReason>& reason) {
    // A reason that exists has its msg written even when that text is empty, so null alone means
    // that there is no reason.
    if (!reason) return nullptr;
    json::Object out;
    if (!reason->data.empty()) out.emplace("data", reason->data);
    // "err" marks a hold that comes from a failure; apps take its absence as
    // no failure, so false is never written.
    if (reason->err) out.emplace("err", true);
    out.emplace("msg", reason->msg);
    return out;
}

json::Value feeder_status_json(const cnc::controller::FeederSnapshot& status) {
    json::Object out;
    // The flag and the reason are written independently: a hold without a stored reason gives true
    // beside null.
    out.emplace("hold", status.hold);
    out.emplace("holdReason", hold_reason_json(status.hold_reason));
    out.emplace("queue", status.queue);
    out.emplace("pending", status.pending);
    return out;
}

// The context is taken by value and moved into the result, so a caller that still needs its own
// must pass a copy.
json::Value sender_status_json(const cnc::controller::SenderSnapshot& snapshot, json::Value context) {
    json::Object out;
    out.emplace("sp", 1);
    out.emplace("hold", snapshot.hold);
    out.emplace("holdReason", hold_reason_json(snapshot.hold_reason));
    out.emplace("name", snapshot.name);
    out.emplace("context", std::move(context));
    out.emplace("size", snapshot.size);
    out.emplace("total", snapshot.total);
    out.emplace("sent", snapshot.sent);
    out.emplace("received", snapshot.received);
    out.emplace("startLine", snapshot.start_line);
    out.emplace("stoppedLine", snapshot.stopped_line);
    out.emplace("startTime", snapshot.start_time);
    out.emplace("finishTime", snapshot.finish_time);
    out.emplace("elapsedTime", snapshot.elapsed_time);
    out.emplace("remainingTime", snapshot.remaining_time);
    return out;
}

// A failed contact stays in the list with succeeded false, which keeps entries and contacts in
// step. No contacts give {"reports": []}.
json::Value probe_result_json(std::span<const cnc::controller::ProbePoint> reports) {
    json::Array list;
    list.reserve(reports.size());
    for (const auto& report : reports) {
        json::Object entry;
        entry.emplace("x", number_value(report.x));
        entry.emplace("y", number_value(report.y));
        entry.emplace("z", number_value(report.z));
        entry.emplace("succeeded", report.success);
        list.emplace_back(std::move(entry));
    }
    json::Object out;
    out.emplace("reports", std::move(list));
    return out;
}

}  // namespace tessaline::native
