// The machine port's life as the hub sees it: opening (with the apps that
// wait for it), the open's outcome, the refusals, closing, forgetting, and
// raw writes behind the program gate.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_test_values.hpp"
#include "machine/config/connection.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

namespace tessaline::hub {
namespace {

using testing::AckRecord;
using testing::commands_of;
using testing::HubHarness;
using testing::one_answer;
using testing::recording_ack;


// Sends the hub hand-made open, close, forget and write messages and checks the acks, the
// delivered events and the commands that reach the link. hub_open_port returns a request when a
// device really has to be opened; an empty result means the message joined an open, was refused or
// was parked for a reopen. The outcome of the device's opening comes back through
// hub_on_port_opened, which accepts a link if an open is pending. The builders fill in kPort, so a
// test that names a port means a different one. A job in progress, read from the snapshot, blocks
// closing and limits writing.
native::message::OpenPort open_message(const HubHarness& h, std::optional<std::string_view> socket,
                                        json::Value options = {}, Acknowledgement ack = {},
                                        std::string port = std::string(kPort)) {
    native::message::OpenPort message;
    message.port = std::move(port);
    if (socket) message.socket = h.socket(*socket);
    message.options = std::move(options);
    message.ack = std::move(ack);
    return message;
}

// Options that name the rate and nothing else, so a test using them asks for a change of one
// setting at most.
json::Value baudrate(std::uint32_t rate) { return json::Value(json::Object{{"baudrate", json::Value(rate)}}); }


// The first message yields the request to open; the second finds that open pending and joins it,
// so the device is opened once. Both acks stay unanswered until the outcome is reported.
TEST(HubOpenPort, TwoAppsOpeningTheSamePortShareOneOpenAndBothJoin) {
    HubHarness h;
    h.connect("a");
    h.connect("b");
    auto first = std::make_shared<AckRecord>();
    auto second = std::make_shared<AckRecord>();
    auto request = hub_open_port(h.hub, open_message(h, "a", {}, recording_ack(first)));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->port, kPort);
    // The message has no options and no connection is remembered, so the defaults are what is
    // left.
    EXPECT_EQ(request->options, machine::PortOpenOptions{});
    EXPECT_FALSE(hub_open_port(h.hub, open_message(h, "b", {}, recording_ack(second))).has_value());
    EXPECT_FALSE(first->answered());

    // The test stands in for the caller that opened the device: it hands back the port and options
    // of the request together with a link.
    hub_on_port_opened(h.hub, std::string(kPort), request->options, h.opened_link());
    ASSERT_TRUE(h.hub.open_port.has_value());
    EXPECT_FALSE(h.hub.pending_open.has_value());
    EXPECT_EQ(first->answers, one_answer(json::Value()));
    EXPECT_EQ(second->answers, one_answer(json::Value()));
    EXPECT_EQ(h.hub.recipients, (std::set<std::string, std::less<>>{"a", "b"}));
    const auto names = h.event_names("a");
    // More events may follow, so the first two are pinned and the length has just a lower bound.
    // The assertion also guards the indexing below.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "serialport:change");
    EXPECT_EQ(names[1], "serialport:open");
    EXPECT_EQ(h.delivered("a")[1].args[0].find("inuse")->as_bool(), true);
    // The connection is remembered.
    EXPECT_EQ(machine::remembered_connection(*h.config)->port, kPort);
}

// A text in place of a link reports a failed open. The pending open is dropped, so a later message
// can start a new one, and the text reaches both waiters twice: as a serialport:error event and as
// the answer to their ack.
TEST(HubOpenPort, AFailedOpenTellsEveryWaiter) {
    HubHarness h;
    h.connect("a");
    h.connect("b");
    auto first = std::make_shared<AckRecord>();
    auto second = std::make_shared<AckRecord>();
    auto request = hub_open_port(h.hub, open_message(h, "a", {}, recording_ack(first)));
    hub_open_port(h.hub, open_message(h, "b", {}, recording_ack(second)));
    hub_on_port_opened(h.hub, std::string(kPort), request->options, std::string("No such device"));
    EXPECT_FALSE(h.hub.open_port.has_value());
    EXPECT_FALSE(h.hub.pending_open.has_value());
    for (const auto* id : {"a", "b"}) {
        const auto& events = h.delivered(id);
        ASSERT_EQ(events.back().event, "serialport:error");
        EXPECT_EQ(json::write_value(events.back().args[0]), R"({"err":"No such device","port":"/dev/ttyACM0"})");
    }
    EXPECT_EQ(first->answers, one_answer(json::Value("No such device")));
    EXPECT_EQ(second->answers, one_answer(json::Value("No such device")));
}

// With no pending open nobody would own the reported link. The hub has to close it, or the device
// would stay occupied without an open port to show for it.
TEST(HubOpenPort, AReportNobodyWaitsForClosesItsLink) {
    HubHarness h;
    hub_on_port_opened(h.hub, std::string(kPort), {}, h.opened_link());
    EXPECT_FALSE(h.hub.open_port.has_value());
    EXPECT_EQ(h.link->closes, 1);
}

// Covers a message without options and one naming 115200, the rate already in use. Neither asks
// for a change, so the socket joins at once: the ack gets null, the link is not closed and no
// reopen is parked.
TEST(HubOpenPort, OpeningTheOpenPortAgainJustJoins) {
    for (const auto& options : {json::Value(), baudrate(115200)}) {
        SCOPED_TRACE(json::write_value(options));
        HubHarness h;
        h.open_port();
        h.connect("a");
        auto ack = std::make_shared<AckRecord>();
        EXPECT_FALSE(hub_open_port(h.hub, open_message(h, "a", options, recording_ack(ack))).has_value());
        EXPECT_EQ(ack->answers, one_answer(json::Value()));
        EXPECT_TRUE(h.hub.recipients.contains("a"));
        EXPECT_EQ(h.event_names("a").front(), "serialport:open");
        EXPECT_EQ(h.link->closes, 0);
        EXPECT_FALSE(h.hub.pending_reopen.has_value());
    }
}

// The refusal names the port that is open, not the one asked for. The socket hears
// command:rejected and no port event, since it does not join.
TEST(HubOpenPort, AnotherPortIsRefusedWithTheOpenPortsName) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    auto ack = std::make_shared<AckRecord>();
    EXPECT_FALSE(hub_open_port(h.hub, open_message(h, "a", {}, recording_ack(ack), "/dev/ttyUSB1")).has_value());
    const auto text = "This server already drives the machine on /dev/ttyACM0. Close it first.";
    EXPECT_EQ(ack->answers, one_answer(json::Value(text)));
    EXPECT_EQ(h.event_names("a"), (std::vector<std::string>{"command:rejected"}));
}

// No port is open yet; the pending open alone is enough to hold the hub's one place. Without a
// socket there is nobody to send an event to, so the refusal reaches the ack and the intent log
// stays empty.
TEST(HubOpenPort, AnotherPortWhileAnOpenRunsIsRefusedEvenWithoutSocket) {
    HubHarness h;
    ASSERT_TRUE(hub_open_port(h.hub, open_message(h, std::nullopt)).has_value());
    auto ack = std::make_shared<AckRecord>();
    EXPECT_FALSE(hub_open_port(h.hub, open_message(h, std::nullopt, {}, recording_ack(ack), "COM9")).has_value());
    const auto text = "This server already drives the machine on /dev/ttyACM0. Close it first.";
    EXPECT_EQ(ack->answers, one_answer(json::Value(text)));
    EXPECT_TRUE(h.hub.intent_log.empty());
}

// The port runs at 115200 and 57600 is asked for. The hub asks the link to close and keeps the
// message in pending_reopen with its options already resolved; the new open follows when the end
// of the link is reported.
TEST(HubOpenPort, ANewBaudRateClosesThePortToOpenItAgain) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    auto ack = std::make_shared<AckRecord>();
    EXPECT_FALSE(hub_open_port(h.hub, open_message(h, "a", baudrate(57600), recording_ack(ack))).has_value());
    EXPECT_EQ(h.link->closes, 1);
    ASSERT_TRUE(h.hub.pending_reopen.has_value());
    EXPECT_EQ(h.hub.pending_reopen->options.baudrate, 57600u);
    EXPECT_FALSE(ack->answered());  // answered once the port opened again
}

// Paused counts as a job in progress just as Running does. Closing the link to change the rate
// would end that job, so the refusal must come before the link is touched.
TEST(HubOpenPort, ANewBaudRateDuringAJobIsRefused) {
    HubHarness h;
    h.open_port();
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Paused; });
    auto ack = std::make_shared<AckRecord>();
    hub_open_port(h.hub, open_message(h, "a", baudrate(57600), recording_ack(ack)));
    EXPECT_EQ(h.link->closes, 0);
    EXPECT_EQ(ack->answers, one_answer(json::Value("A job is in progress. Stop it first.")));
}

// Options are merged member by member. The message gives rtscts and no rate, so the rate 250000
// comes from the remembered connection. A false in the message has to count as given, not as
// absent, or a remembered true would win.
TEST(HubOpenPort, OptionsComeFromTheRequestThenTheRememberedConnection) {
    HubHarness h;
    ASSERT_TRUE(machine::remember_connection(*h.config, kPort, machine::PortOpenOptions{"Grbl", 250000, true, {}}));
    auto request = hub_open_port(h.hub, open_message(h, "a", json::Value(json::Object{{"rtscts", json::Value(false)}})));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->options.baudrate, 250000u);
    EXPECT_FALSE(request->options.rtscts);
}

// The socket is "a" whether or not the test has connected it.
native::message::ClosePort close_message(const HubHarness& h, Acknowledgement ack = {},
                                          std::string port = std::string(kPort)) {
    return native::message::ClosePort{h.socket("a"), std::move(port), std::move(ack), {}};
}

// A port is open here, but under another name. The hub must compare names and not just see that
// some port is open, or it would close the wrong one.
TEST(HubClosePort, APortThatIsNotOpenIsNotAccessible) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    auto ack = std::make_shared<AckRecord>();
    hub_close_port(h.hub, close_message(h, recording_ack(ack), "/dev/ttyUSB7"));
    EXPECT_EQ(ack->answers, one_answer(json::Value("Serial port \"/dev/ttyUSB7\" not accessible")));
    EXPECT_EQ(h.link->closes, 0);
    EXPECT_TRUE(h.event_names("a").empty());
}

// The request does its part at once: it asks the link to close, parks the ack in close_waiters and
// forgets the remembered connection. The ack is answered later, when the link reports its end.
TEST(HubClosePort, AskesTheLinkToCloseAndWaitsForTheEnd) {
    HubHarness h;
    h.open_port();
    // Remembered by hand, so the last check shows that the close removed the entry and not that
    // there was none.
    ASSERT_TRUE(machine::remember_connection(*h.config, kPort, {}));
    auto ack = std::make_shared<AckRecord>();
    hub_close_port(h.hub, close_message(h, recording_ack(ack)));
    EXPECT_EQ(h.link->closes, 1);
    EXPECT_FALSE(ack->answered());
    EXPECT_EQ(h.hub.open_port->close_waiters.size(), 1u);
    EXPECT_FALSE(machine::remembered_connection(*h.config).has_value());
}

// The refusal comes before the link is asked to close, so the running job keeps its connection.
TEST(HubClosePort, DuringAJobIsRefused) {
    HubHarness h;
    h.open_port();
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    auto ack = std::make_shared<AckRecord>();
    hub_close_port(h.hub, close_message(h, recording_ack(ack)));
    EXPECT_EQ(h.link->closes, 0);
    EXPECT_EQ(ack->answers, one_answer(json::Value("A job is in progress. Stop it first.")));
}

// The name in the message is that of the open port, so the hub refuses and tells the user to
// disconnect first.
TEST(HubForgetMachine, TheOpenPortCannotBeForgotten) {
    HubHarness h;
    h.open_port();
    auto ack = std::make_shared<AckRecord>();
    hub_forget_machine(h.hub, native::message::ForgetMachine{h.socket("a"), std::string(kPort), recording_ack(ack), {}});
    EXPECT_EQ(ack->answers, one_answer(json::Value("Disconnect from this machine before removing it.")));
}

// Nothing was remembered under this name, yet the answer is null, the one for success. Forgetting
// an unknown machine is no error, and the configuration file is written all the same.
TEST(HubForgetMachine, APortThatIsNotOpenIsForgottenAndTheConfigurationSaved) {
    HubHarness h;
    auto ack = std::make_shared<AckRecord>();
    hub_forget_machine(h.hub, native::message::ForgetMachine{h.socket("a"), "tcp://10.0.0.9:23", recording_ack(ack), {}});
    EXPECT_EQ(ack->answers, one_answer(json::Value()));
    EXPECT_TRUE(std::filesystem::exists(h.dir / "tessaline-config.json"));
}

// With newline set, a refusal reports the command as "writeln".
native::message::Write write_message(const HubHarness& h, std::string data, bool newline) {
    return native::message::Write{h.socket("a"), std::string(kPort), std::move(data), newline, {}};
}

// Collects the bytes of the WriteRaw commands in the order they were sent and leaves other kinds
// of command out.
std::vector<std::vector<std::uint8_t>> written(const HubHarness& h) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& raw : commands_of<cc::command::WriteRaw>(h.sent())) bytes.push_back(raw.bytes);
    return bytes;
}

TEST(HubWrite, RealtimeCommandsGoAsTheirByteWithoutALineFeed) {
    HubHarness h;
    h.open_port();
    hub_write(h.hub, write_message(h, "?", true));
    hub_write(h.hub, write_message(h, "\u0085", false));
    hub_write(h.hub, write_message(h, "G0 X1", true));
    EXPECT_EQ(written(h), (std::vector<std::vector<std::uint8_t>>{
                              {'?'}, {0x85}, {'G', '0', ' ', 'X', '1', '\n'}}));
    // Index 2 is the ordinary line. It travels with the RawWrite gate, and its name is the text
    // without the line feed.
    EXPECT_EQ(h.sent()[2].gate, machine::RequestGate::RawWrite);
    EXPECT_EQ(h.sent()[2].name, "G0 X1");
    EXPECT_EQ(h.hub.last_manual_activity_at, h.now);
}

// The first text contains a Latin-1 character among others, which does not make it a realtime
// command, so it is refused. "!" is Grbl's feed hold and has to get through while a job runs.
TEST(HubWrite, WhileAJobRunsOnlyRealtimeCommandsPass) {
    HubHarness h;
    h.open_port();
    h.connect("a");
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    hub_write(h.hub, write_message(h, "G1 X5 (\u00b0)", true));
    hub_write(h.hub, write_message(h, "!", false));
    EXPECT_EQ(written(h), (std::vector<std::vector<std::uint8_t>>{{'!'}}));
    const auto& events = h.delivered("a");
    ASSERT_EQ(events.back().event, "command:rejected");
    EXPECT_EQ(*events.back().args[0].find("reason"), json::Value("A job is running. Pause it before sending commands."));
    EXPECT_EQ(*events.back().args[0].find("command"), json::Value("writeln"));
}

// A pause alone does not open the gate, because moves sent before it may still be under way. With
// all_acknowledged false the write is refused; once it is true the same text passes. One write in
// the end shows that the refused one was not kept for later.
TEST(HubWrite, PausedWithMovesPendingIsRefusedUntilTheyAreAnswered) {
    HubHarness h;
    h.open_port();
    h.set_snapshot([](auto& s) {
        s.workflow = cc::WorkflowState::Paused;
        s.all_acknowledged = false;
    });
    hub_write(h.hub, write_message(h, "M5", true));
    EXPECT_TRUE(written(h).empty());
    EXPECT_EQ(h.hub.intent_log.back().refusal,
              std::optional<std::string>(
                  "The machine is still finishing the queued moves. Try again once it has stopped."));
    h.set_snapshot([](auto& s) { s.all_acknowledged = true; });
    hub_write(h.hub, write_message(h, "M5", true));
    EXPECT_EQ(written(h).size(), 1u);
}

// The write leaves no trace: it is neither logged as an intent nor counted as manual activity.
TEST(HubWrite, AWriteToAPortThatIsNotOpenIsDropped) {
    HubHarness h;
    hub_write(h.hub, write_message(h, "G0", true));
    EXPECT_TRUE(h.hub.intent_log.empty());
    EXPECT_FALSE(h.hub.last_manual_activity_at.has_value());
}

// A text of one character up to U+00FF becomes that one byte; anything else goes out as UTF-8.
// U+00FF is the last to become a byte, and U+0100 already gives C4 80. The degree sign followed by
// C is two characters, so it stays C2 B0 and is not shortened to B0.
TEST(HubPortBytes, OneLatin1CharacterBecomesItsByte) {
    EXPECT_EQ(text_to_port_bytes("\u0090"), (std::vector<std::uint8_t>{0x90}));
    EXPECT_EQ(text_to_port_bytes("\u00ff"), (std::vector<std::uint8_t>{0xFF}));
    EXPECT_EQ(text_to_port_bytes("\u0100"), (std::vector<std::uint8_t>{0xC4, 0x80}));
    EXPECT_EQ(text_to_port_bytes("\u00b0C"), (std::vector<std::uint8_t>{0xC2, 0xB0, 'C'}));
}

}  // namespace
}  // namespace tessaline::hub
