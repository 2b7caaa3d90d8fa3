// The hub's record and outbox: queueing, the refusal of an app request, the
// intent log, request ids and the path of controller requests to the link.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::AckRecord;
using testing::HubHarness;
using testing::recording_ack;

json::Value rejected(std::string_view command, std::string_view port, std::string_view reason) {
    json::Object o;
    o.insert_or_assign("command", json::Value(command));
    o.insert_or_assign("port", json::Value(port));
    o.insert_or_assign("reason", json::Value(reason));
    return json::Value(std::move(o));
}

TEST(HubOutbox, EventsQueuedInOneHandlerReachEachRecipientInOrder) {
    HubHarness h;
    h.connect("a");
    h.connect("b");
    h.hub.recipients = {"a", "b"};
    h.forget_deliveries();
    queue_emit_to_port(h.hub, "first", {});
    queue_emit_to_port(h.hub, "second", {});
    EXPECT_EQ(h.event_names("a"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(h.event_names("b"), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace tessaline::hub
