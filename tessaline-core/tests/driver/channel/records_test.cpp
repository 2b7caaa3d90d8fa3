/*
 * Pins down how the driver channel's JSON is decoded, by comparing text with text. Each helper
 * runs a decoder and returns either ok and the decoded value written back as compact JSON, or the
 * fault message. Inbound messages are decoded from raw text, so their faults carry a line and
 * column; the remaining decoders get a value parsed by json_of(), and their faults carry none.
 * Most tests are tables run through these helpers, so a change in a default, a member order or the
 * wording of a fault shows up as a differing string.
 */
#include "driver/channel/records.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

#include <string>

namespace tessaline {
namespace {

// One row of a table. For inbound messages text is the raw wire text, which may be broken JSON; in
// the other tables it goes through json_of() first and has to parse.
struct WireCase {
    std::string text;
    // Writing the value back also shows the defaults that were filled in: a hello without a driver
    // comes back with an empty one.
    std::string expected;  // "ok <the value written back>" or the fault
};

// The text goes to the decoder unparsed, since the columns in the faults count from the start of
// this very string.
std::string inbound_text(std::string_view text) {
    auto m = decode_driver_inbound(text);
    return m ? "ok " + json::write_compact(*m) : m.error();
}

// A row with broken JSON is a mistake in the test, so it is recorded as a failure and the run goes
// on with a default value. ADD_FAILURE is used because FAIL() returns without a value, which does
// not compile in a function that has to return one.
json::Value json_of(std::string_view text) {
    auto v = json::parse(text);
    if (!v) ADD_FAILURE() << "bad test JSON: " << text;
    return v ? *v : json::Value();
}

// Shared by the decoders that take a parsed value. It needs a JSON writer for T, as values are
// compared by their written form and not member by member.
template <class T>
std::string outcome(const Decoded<T>& d) {
    return d ? "ok " + json::write_compact(*d) : d.error();
}

std::string event_text(std::string_view name, std::string_view data) {
    auto e = decode_machine_event(name, json_of(data));
    if (!e) return e.error();
    return "ok " + std::to_string(e->index()) + " " +
           std::visit([](const auto& kind) -> std::string {
               using K = std::decay_t<decltype(kind)>;
               // JobProgress keeps its payload in a member, so that member is written. With if
               // constexpr, write_compact is instantiated only for the kinds that reach it. The
               // two kinds named next yield a fixed text that no row expects, so decoding into one
               // of them fails the row.
               if constexpr (std::is_same_v<K, machine_event::JobProgress>)
                   return json::write_compact(kind.progress);
               else if constexpr (std::is_same_v<K, machine_event::DriverSnapshot> ||
                                  std::is_same_v<K, machine_event::DriverGone>)
                   return "the channel's own kind";
               else
                   return json::write_compact(kind);
           }, *e);
}

// Where a fault is placed depends on what is wrong. A bad tag is reported where it is read: in
// {"type":5} the 5 is character 9. Faults in the other members of an object are reported at its
// closing brace, so a second event member gives column 40, the end of the message, whether type
// comes first or in between. Broken syntax is reported at the character that does not fit, and
// empty input gives column 0.
TEST(DecodeDriverInbound, EdgeCases) {
    // protocol is a u32 and id a u64, so 4294967296 (2 to the 32) and 18446744073709551616 (2 to
    // the 64) are the first values refused, and 1.0 does not count as an integer. A missing driver
    // or reason reads as empty text and a missing data, result or error as null, but an explicit
    // null for driver is refused. Unknown members are skipped and a repeated known one is a fault,
    // while inside data the last of two equal keys wins.
    const WireCase cases[] = {
        {R"({"protocol":1,"driver":"d","type":"hello"})", R"(ok {"type":"hello","protocol":1,"driver":"d"})"},
        {R"({"type":"hello","protocol":1})", R"(ok {"type":"hello","protocol":1,"driver":""})"},
        {R"({"type":"hello","driver":"d"})", "missing field `protocol` at line 1 column 29"},
        {R"({"type":"hello","protocol":1,"driver":null})", "invalid type: null, expected a string at line 1 column 43"},
        {R"({"type":"hello","protocol":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 31"},
        {R"({"type":"hello","protocol":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
        {R"({"type":"Hello","protocol":1})",
         "unknown variant `Hello`, expected one of `hello`, `refused`, `event`, `response` at line 1 column 15"},
        {R"({"type":"ping"})",
         "unknown variant `ping`, expected one of `hello`, `refused`, `event`, `response` at line 1 column 14"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"protocol":1})", "missing field `type` at line 1 column 14"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Inbound at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"type":"refused","protocol":2})", R"(ok {"type":"refused","protocol":2,"reason":""})"},
        {R"({"type":"refused","reason":"x"})", "missing field `protocol` at line 1 column 31"},
        {R"({"type":"event","event":"x"})", R"(ok {"type":"event","event":"x","data":null})"},
        {R"({"type":"event","data":{}})", "missing field `event` at line 1 column 26"},
        {R"({"type":"event","event":"x","data":{"b":1,"a":2,"b":3}})",
         R"(ok {"type":"event","event":"x","data":{"a":2,"b":3}})"},
        {R"({"type":"event","event":"x","data":1,"extra":[1,2]})", R"(ok {"type":"event","event":"x","data":1})"},
        {R"({"type":"event","event":"x","event":"y"})", "duplicate field `event` at line 1 column 40"},
        {R"({"event":"x","type":"event","event":"y"})", "duplicate field `event` at line 1 column 40"},
        {R"({"type":"event","type":"event","event":"x"})", "duplicate field `type` at line 1 column 22"},
        {R"({"type":"response","id":7,"result":{"a":1},"error":null})",
         R"(ok {"type":"response","id":7,"result":{"a":1},"error":null})"},
        {R"({"type":"response","id":7})", R"(ok {"type":"response","id":7,"result":null,"error":null})"},
        {R"({"type":"response","id":7,"error":{"code":"unknown_command"}})",
         R"(ok {"type":"response","id":7,"result":null,"error":{"code":"unknown_command","message":""}})"},
        {R"({"type":"response","id":7,"result":1,"error":["busy","later"]})",
         R"(ok {"type":"response","id":7,"result":1,"error":{"code":"busy","message":"later"}})"},
        {R"({"type":"response","id":7,"error":{"message":"m"}})", "missing field `code` at line 1 column 50"},
        {R"({"type":"response","id":7,"error":"x"})",
         "invalid type: string \"x\", expected struct RemoteError at line 1 column 38"},
        {R"({"type":"response","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
        {R"({"type":"response","id":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 45"},
        {R"(["hello",1])", R"(ok {"type":"hello","protocol":1,"driver":""})"},
        {R"(["response",7,null])",
         "invalid length 2, expected struct variant Inbound::Response with 3 elements at line 1 column 19"},
        {R"(["response",7,null,null])", R"(ok {"type":"response","id":7,"result":null,"error":null})"},
        {R"(["hello",1,"d",5])", "invalid length 3, expected 2 elements in sequence at line 1 column 17"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"({"type":"event","event":"x"} x)", "trailing characters at line 1 column 30"},
        {"{\"type\":\"event\",\"event\":\"x\"}  \t\r", R"(ok {"type":"event","event":"x","data":null})"},
        {R"({"type":"event","event":"x","data":)" + std::string(126, '[') + std::string(126, ']') + "}",
         R"(ok {"type":"event","event":"x","data":)" + std::string(126, '[') + std::string(126, ']') + "}"},
        {R"({"type":"event","event":"x","data":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 162"},
        {R"({"type":"event" "event":"x"})", "expected `,` or `}` at line 1 column 17"},
    };
    // A message may also be an array with the tag first. ["hello",1] still gets its default
    // driver, while ["response",7,null] is refused, although the object form fills in a missing
    // result or error. Nesting stops at 127 levels: the object and 126 arrays pass, and with 127
    // arrays the last opening bracket, at column 35 + 127 = 162, is the fault.
    for (const WireCase& c : cases) EXPECT_EQ(inbound_text(c.text), c.expected) << c.text;
}

// The same shape as the error member of a response: an object, or an array of code and message.
// message falls back to empty text, code has no default.
TEST(DecodeRemoteError, FromAValue) {
    EXPECT_EQ(outcome(decode_remote_error(json_of(R"({"code":"c"})"))), R"(ok {"code":"c","message":""})");
    EXPECT_EQ(outcome(decode_remote_error(json_of(R"(["c","m"])"))), R"(ok {"code":"c","message":"m"})");
    // No line and column can follow here, because the decoder sees a parsed value and not the
    // text.
    EXPECT_EQ(outcome(decode_remote_error(json_of("true"))), "invalid type: boolean `true`, expected struct RemoteError");
    EXPECT_EQ(outcome(decode_remote_error(json_of("{}"))), "missing field `code`");
}

// lastManualActivityAt may be missing or null and is then left out when written back. ready may be
// missing, which reads as false, but must not be null. workflowState is taken as a string or as an
// object with one key and a null value: {"paused":null} comes back as "paused", while {"idle":1},
// {} and 1 each get a fault of their own. Case counts, so Idle is unknown.
TEST(DecodeDriverSnapshot, EdgeCases) {
    // The closing brace is left off on purpose, so that a row can end the port with a brace or add
    // members first, as the row with "ready":null does.
    const std::string port = R"({"port":"COM3","controllerType":"Grbl","open":true,"workflowState":"idle")";
    // A snapshot given as an array lists jobActive, machineIdle, lastManualActivityAt and ports in
    // that order. [false,true,[]] therefore fails on a type and not on the length: its list lands
    // in the third place, where a string or null is read. [false,true,null] gets past that place
    // and fails on the length.
    const WireCase cases[] = {
        {R"({"jobActive":false,"machineIdle":true,"ports":[]})", R"(ok {"jobActive":false,"machineIdle":true,"ports":[]})"},
        {R"({"jobActive":false,"machineIdle":true,"lastManualActivityAt":null,"ports":[]})",
         R"(ok {"jobActive":false,"machineIdle":true,"ports":[]})"},
        {R"({"jobActive":false,"machineIdle":true,"lastManualActivityAt":5,"ports":[]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"jobActive":null,"machineIdle":true,"ports":[]})", "invalid type: null, expected a boolean"},
        {R"({"machineIdle":true,"ports":[]})", "missing field `jobActive`"},
        {R"({"jobActive":false,"machineIdle":true,"ports":{}})", "invalid type: map, expected a sequence"},
        {R"({"jobActive":true,"machineIdle":false,"ports":[)" + port + "}]}",
         R"(ok {"jobActive":true,"machineIdle":false,"ports":[{"port":"COM3","controllerType":"Grbl","open":true,)"
         R"("ready":false,"workflowState":"idle","controllerState":null,"controllerSettings":null}]})"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[{"port":"COM3","controllerType":"Grbl","workflowState":"idle"}]})",
         "missing field `open`"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[{"port":"COM3","controllerType":"Grbl","open":true}]})",
         "missing field `workflowState`"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[)" + port + R"(,"ready":null}]})",
         "invalid type: null, expected a boolean"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[{"port":"COM3","controllerType":"Grbl","open":true,"workflowState":"Idle"}]})",
         "unknown variant `Idle`, expected one of `idle`, `running`, `paused`"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[{"port":"p","controllerType":"g","open":true,"workflowState":{"paused":null}}]})",
         R"(ok {"jobActive":false,"machineIdle":true,"ports":[{"port":"p","controllerType":"g","open":true,)"
         R"("ready":false,"workflowState":"paused","controllerState":null,"controllerSettings":null}]})"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[{"port":"p","controllerType":"g","open":true,"workflowState":{"idle":1}}]})",
         "invalid type: integer `1`, expected unit"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[{"port":"p","controllerType":"g","open":true,"workflowState":{}}]})",
         "invalid value: map, expected map with a single key"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[{"port":"p","controllerType":"g","open":true,"workflowState":1}]})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[)" + port + R"(,"firmware":"1.1h","capabilities":null,"sender":{}}]})",
         R"(ok {"jobActive":false,"machineIdle":true,"ports":[{"port":"COM3","controllerType":"Grbl","open":true,)"
         R"("ready":false,"workflowState":"idle","controllerState":null,"controllerSettings":null,)"
         R"("sender":{"hold":false,"total":0,"sent":0,"received":0}}]})"},
        {R"({"jobActive":false,"machineIdle":true,"ports":[)" + port + R"(,"sender":{"total":-1}}]})",
         "invalid value: integer `-1`, expected u64"},
        {"[false,true,null,[]]", R"(ok {"jobActive":false,"machineIdle":true,"ports":[]})"},
        {"[false,true,null]", "invalid length 3, expected struct Snapshot with 4 elements"},
        {"[false,true,[]]", "invalid type: sequence, expected a string"},
        {"null", "invalid type: null, expected struct Snapshot"},
    };
    // controllerState and controllerSettings are written as null when absent, while an absent
    // sender is left out altogether. An empty sender object is not the same as none: it comes back
    // with hold false and its three counts at 0.
    for (const WireCase& c : cases) EXPECT_EQ(outcome(decode_driver_snapshot(json_of(c.text))), c.expected) << c.text;
}

// Every member may be missing, so {} decodes. hold and the three counts fall back to false and 0
// and are written in any case; name, holdReason, startTime and elapsedTime appear only when they
// were given.
TEST(DecodeSenderStatus, EdgeCases) {
    // elapsedTime is written back as a floating point number, 1500 as 1500.0, whereas startTime
    // keeps 5 as 5. A null holdReason counts as absent, but a null hold is a fault. total takes
    // integers only, so 2.5 is refused.
    const WireCase cases[] = {
        {"{}", R"(ok {"hold":false,"total":0,"sent":0,"received":0})"},
        {R"({"hold":null})", "invalid type: null, expected a boolean"},
        {R"({"total":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"elapsedTime":1500})", R"(ok {"hold":false,"total":0,"sent":0,"received":0,"elapsedTime":1500.0})"},
        {R"({"holdReason":{"data":"M0"}})", R"(ok {"hold":false,"holdReason":{"data":"M0"},"total":0,"sent":0,"received":0})"},
        {R"({"holdReason":null,"name":"a.nc","startTime":5})",
         R"(ok {"name":"a.nc","hold":false,"total":0,"sent":0,"received":0,"startTime":5})"},
        {R"("x")", "invalid type: string \"x\", expected struct SenderStatus"},
    };
    for (const WireCase& c : cases) EXPECT_EQ(outcome(decode_sender_status(json_of(c.text))), c.expected) << c.text;
}

// Missing and null are not treated alike in every kind. baudrate, and the code, message and type
// of controller.alarm, read as null when missing. The state of controller.state and the value of
// machine.settings accept null but have to be there.
TEST(DecodeMachineEvent, EdgeCases) {
    struct EventCase {
        // Matched exactly, so Port.opened with a capital is an unknown name.
        std::string name;
        std::string data;
        std::string expected;
    };
    // baudrate and piece are u32, so 4294967295 passes and 4294967296 is refused. code is an i64:
    // -3 passes, 9223372036854775808 (2 to the 63) is one too many, and 3.0 is refused although
    // its value is whole. job.progress takes only running and paused as its phase, while
    // workflow.state also knows idle. Members that a kind does not have, such as reason in
    // port.closed or port in machine.settings, are dropped without a fault.
    const EventCase cases[] = {
        {"port.closed", R"({"port":"COM3","reason":"gone"})", R"(ok 1 {"port":"COM3"})"},
        {"port.opened", R"({"port":"p","controllerType":"Grbl","baudrate":null})", R"(ok 0 {"port":"p","controllerType":"Grbl","baudrate":null})"},
        {"port.opened", R"({"port":"p","controllerType":"Grbl"})", R"(ok 0 {"port":"p","controllerType":"Grbl","baudrate":null})"},
        {"port.opened", R"({"port":"p","controllerType":"Grbl","baudrate":115200.5})",
         "invalid type: floating point `115200.5`, expected u32"},
        {"port.opened", R"({"port":"p","controllerType":"Grbl","baudrate":-1})", "invalid value: integer `-1`, expected u32"},
        {"port.opened", R"({"port":"p","controllerType":"Grbl","baudrate":4294967295})",
         R"(ok 0 {"port":"p","controllerType":"Grbl","baudrate":4294967295})"},
        {"port.opened", R"({"port":"p","controllerType":"Grbl","baudrate":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"port.opened", R"({"port":"p"})", "missing field `controllerType`"},
        {"port.opened", R"({})", "missing field `port`"},
        {"port.opened", R"({"port":5})", "invalid type: integer `5`, expected a string"},
        {"controller.state", R"({"port":"p","controllerType":"g","state":null})",
         R"(ok 2 {"port":"p","controllerType":"g","state":null})"},
        {"controller.state", R"({"port":"p","controllerType":"g"})", "missing field `state`"},
        {"controller.settings", R"({"port":"p","controllerType":"g","settings":{"$1":25}})",
         R"(ok 3 {"port":"p","controllerType":"g","settings":{"$1":25}})"},
        {"controller.capabilities", R"({"port":"p","capabilities":[1]})", R"(ok 4 {"port":"p","capabilities":[1]})"},
        {"workflow.state", R"({"port":"p","state":"Idle"})", "unknown variant `Idle`, expected one of `idle`, `running`, `paused`"},
        {"workflow.state", R"({"port":"p","state":"running"})", R"(ok 5 {"port":"p","state":"running"})"},
        {"workflow.state", R"({"port":"p","state":{"running":null}})", R"(ok 5 {"port":"p","state":"running"})"},
        {"sender.status", R"({"port":"p","status":{"sent":3}})",
         R"(ok 6 {"port":"p","status":{"hold":false,"total":0,"sent":3,"received":0}})"},
        {"sender.status", R"({"port":"p"})", "missing field `status`"},
        {"controller.alarm", R"({"port":"p"})", R"(ok 7 {"port":"p","code":null,"message":null,"type":null})"},
        {"controller.alarm", R"({"port":"p","code":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {"controller.error", R"({"port":"p","code":9})", R"(ok 8 {"port":"p","code":9,"message":null,"type":null})"},
        {"controller.error", R"({"port":"p","code":-3})", R"(ok 8 {"port":"p","code":-3,"message":null,"type":null})"},
        {"controller.error", R"({"port":"p","code":3.0})", "invalid type: floating point `3.0`, expected i64"},
        {"controller.error", R"({"port":"p","code":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"job.progress", R"({"port":"COM3","phase":"paused","holdReason":"M0"})",
         R"(ok 9 {"port":"COM3","phase":"paused","received":0,"total":0,"holdReason":"M0"})"},
        {"job.progress", R"({"port":"COM3"})", "missing field `phase`"},
        {"job.progress", R"({"port":"COM3","phase":"idle"})", "unknown variant `idle`, expected `running` or `paused`"},
        {"job.progress", R"({"port":"COM3","phase":"running","piece":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"job.progress", "7", "invalid type: integer `7`, expected struct JobProgress"},
        {"job.paused", R"({"port":"p"})", "missing field `reason`"},
        {"job.paused", R"({"port":"p","reason":"M0"})", R"(ok 10 {"port":"p","reason":"M0","message":null})"},
        {"job.completed", R"({"port":"p","name":null})", R"(ok 11 {"port":"p","name":null})"},
        {"job.pieceCompleted", R"({"port":"p","piece":0})", "missing field `pieceCount`"},
        {"job.pieceCompleted", R"({"port":"p","piece":0,"pieceCount":2,"x":1})",
         R"(ok 12 {"port":"p","piece":0,"pieceCount":2})"},
        {"job.stopped", R"(["p"])", "invalid type: sequence, expected struct variant MachineEvent::JobStopped"},
        {"job.stopped", "null", "invalid type: null, expected struct variant MachineEvent::JobStopped"},
        {"job.alarm", R"({"port":"p","code":2,"message":"m"})", R"(ok 14 {"port":"p","code":2,"message":"m"})"},
        {"machine.settings", R"({"key":"k","value":null,"port":"p"})", R"(ok 15 {"key":"k","value":null})"},
        {"machine.settings", R"({"key":"k","value":5})", R"(ok 15 {"key":"k","value":5})"},
        {"machine.settings", R"({"key":"k"})", "missing field `value`"},
        {"port.closed", "[]", "invalid type: sequence, expected struct variant MachineEvent::PortClosed"},
        {"Port.opened", "{}",
         "unknown variant `Port.opened`, expected one of `port.opened`, `port.closed`, `controller.state`, "
         "`controller.settings`, `controller.capabilities`, `workflow.state`, `sender.status`, `controller.alarm`, "
         "`controller.error`, `job.progress`, `job.paused`, `job.completed`, `job.pieceCompleted`, `job.stopped`, "
         "`job.alarm`, `machine.settings`"},
        {"snapshot", R"({"jobActive":false,"machineIdle":true,"ports":[]})",
         "unknown variant `snapshot`, expected one of `port.opened`, `port.closed`, `controller.state`, "
         "`controller.settings`, `controller.capabilities`, `workflow.state`, `sender.status`, `controller.alarm`, "
         "`controller.error`, `job.progress`, `job.paused`, `job.completed`, `job.pieceCompleted`, `job.stopped`, "
         "`job.alarm`, `machine.settings`"},
    };
    // job.stopped and port.closed want an object and refuse an array, even one with the port in
    // place, unlike snapshots and inbound messages. The name snapshot is unknown here even with
    // complete data; that data has its own decoder, decode_driver_snapshot().
    for (const auto& c : cases) EXPECT_EQ(event_text(c.name, c.data), c.expected) << c.name << " " << c.data;
}

// Walks kDriverEventNames, so a name added to that list is covered without a new row.
TEST(DecodeMachineEvent, NullDataIsRefusedByEveryKind) {
    for (auto name : kDriverEventNames) EXPECT_FALSE(decode_machine_event(name, json::Value())) << name;
}

// The object has two faults, a port of the wrong type and no controllerType, and the member that
// is present is judged first. A missing member is reported once the given ones fit, as
// {"port":"p"} shows in the table.
TEST(DecodeMachineEvent, TypeFaultsComeBeforeMissingMembers) {
    EXPECT_EQ(event_text("port.opened", R"({"port":1})"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace tessaline
