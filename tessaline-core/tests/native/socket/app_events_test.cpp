/*
 * Runs the app events' translations from JSON arguments to service messages, and checks the gate
 * that limits how many messages may wait. A table row names an event and its arguments; the event
 * is looked up in kAppEvents, translated with a token and a recording acknowledgement, posted into
 * an inbox and read back. The message is then compared as one line of text, and its
 * acknowledgement and token are followed until the message is destroyed. The gate's own tests
 * count its pause and resume calls while tokens are taken and dropped.
 */
#include "native/socket/app_events.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaline::native {
namespace {

namespace msg = native::message;

const native::AppSocket kSocket{"s0123456789abcde", "dev-1", "Phone"};

std::string compact(const json::Value& value) { return json::write_value(value); }

// Compares the whole socket, device id and name included, yet returns the id alone, so the
// expected lines need no more than that.
std::string who(const native::AppSocket& socket) {
    EXPECT_EQ(socket, kSocket);
    return socket.socket_id;
}

// One line per message: its kind and its fields in their order.
std::string describe(const native::ServiceMessage& message) {
    // The branch is chosen at compile time by the message's type. A kind without a branch ends in
    // a text that no row expects, so a wrong translation fails the comparison instead of the
    // build.
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::ListPorts>) {
                return fmt::format("ListPorts {}", m.socket_id);
            } else if constexpr (std::is_same_v<M, msg::OpenPort>) {
                return fmt::format("OpenPort {} port={} options={}", m.socket ? who(*m.socket) : "none", m.port,
                                   compact(m.options));
            } else if constexpr (std::is_same_v<M, msg::ClosePort>) {
                return fmt::format("ClosePort {} port={}", who(m.socket), m.port);
            } else if constexpr (std::is_same_v<M, msg::ForgetMachine>) {
                return fmt::format("ForgetMachine {} port={}", who(m.socket), m.port);
            } else if constexpr (std::is_same_v<M, msg::Command>) {
                return fmt::format("Command {} port={} command={} arguments={}", who(m.socket), m.port, m.command,
                                   compact(json::Value(m.arguments)));
            } else if constexpr (std::is_same_v<M, msg::Write>) {
                return fmt::format("Write {} port={} data={} newline={}", who(m.socket), m.port, m.data, m.newline);
            } else if constexpr (std::is_same_v<M, msg::JobRequest>) {
                return fmt::format("JobRequest {} event={} argument={}", who(m.socket), m.event, compact(m.argument));
            } else {
                return "unexpected kind";
            }
        },
        message);
}

// Finds the acknowledgement by asking at compile time whether the kind has a member ack; ListPorts
// and Write give null. The pointer leads into the message, so it is valid only until that is moved
// or destroyed.
native::Acknowledgement* ack_of(native::ServiceMessage& message) {
    return std::visit(
        [](auto& m) -> native::Acknowledgement* {
            if constexpr (requires { m.ack; })
                return &m.ack;
            else
                return nullptr;
        },
        message);
}

// Returns a reference into the table, so there is nothing to return for an unknown name; throwing
// makes a misspelt row fail its test.
const AppEvent& event_named(std::string_view name) {
    for (const auto& event : kAppEvents)
        if (event.name == name) return event;
    throw std::invalid_argument(std::string(name));
}

struct Translation {
    std::string test_name;
    std::string event;
    std::string args;  // JSON array
    std::string message;
    bool acknowledged;  // the app's acknowledgement travels in the message
};

// What the acknowledgement saw: its calls, and whether it still exists.
struct AckRecord {
    std::vector<std::string> calls;
    bool released = false;
};
struct RecordingAck {
    std::shared_ptr<AckRecord> record;
    RecordingAck(std::shared_ptr<AckRecord> r) : record(std::move(r)) {}
    // Written out so that a move leaves the source without a record. Declaring it also removes the
    // copy constructor, so no second copy can report the release while the acknowledgement is
    // still held.
    RecordingAck(RecordingAck&& other) noexcept : record(std::move(other.record)) {}
    ~RecordingAck() {
        // Null after a move, so the emptied source reports nothing.
        if (record) record->released = true;
    }
    void operator()(json::Array values) { record->calls.push_back(compact(json::Value(std::move(values)))); }
};

class AppEventTranslations : public ::testing::TestWithParam<Translation> {};

TEST_P(AppEventTranslations, PostsOneMessageIntoTheInbox) {
    const auto& row = GetParam();
    auto [inbox, received] = native::service_inbox();
    auto gate = std::make_shared<InboxGate>([] {}, [] {});
    auto acked = std::make_shared<AckRecord>();
    const auto& event = event_named(row.event);
    native::send_to_service(inbox, event.translate(AppEventInput{kSocket, event.name,
                                                                  json::parse(row.args)->as_array(),
                                                                  RecordingAck(acked), gate->take()}));
    auto got = received.try_recv();
    ASSERT_TRUE(got.has_value());
    // Kept in an optional so that reset() can end the message's life below. What stays in got has
    // given its token away and no longer counts.
    auto message = std::make_optional(std::move(*got));
    EXPECT_FALSE(received.try_recv().has_value()) << "one event, one message";
    EXPECT_EQ(describe(*message), row.message);
    EXPECT_EQ(gate->waiting(), 1u) << "the message holds its token while it waits";

    auto* ack = ack_of(*message);
    EXPECT_EQ(ack != nullptr, row.acknowledged);
    // An acknowledgement that travels must still be alive here and must pass its values on
    // unchanged; one that the translation had no place for must already be gone.
    if (ack) {
        EXPECT_FALSE(acked->released);
        (*ack)(json::Array{json::Value(), json::Value("done")});
        EXPECT_EQ(acked->calls, std::vector<std::string>{"[null,\"done\"]"});
    } else {
        EXPECT_TRUE(acked->released) << "released unanswered";
        EXPECT_TRUE(acked->calls.empty());
    }
    message.reset();
    EXPECT_EQ(gate->waiting(), 0u) << "dropping the message releases its token";
}

// Must stay below kSocket: objects at namespace scope in one file are initialized in their order,
// and this one copies a string from it.
const std::string S = kSocket.socket_id;

// The rows show how arguments are shaped. For command the first value is the port, the second the
// command and the rest its arguments, so ["COM1","jog",{"X":1.5},2,null] keeps three, the null
// among them. Options pass only as an object; text or a number turns into null. Objects are
// written with sorted keys, so "a" comes before "baudrate" although it was sent after it. A job
// event hands on its first argument, or null when it has none.
INSTANTIATE_TEST_SUITE_P(
    EventsAndArgumentForms, AppEventTranslations,
    ::testing::Values(
        Translation{"ListIgnoresItsArguments", "list", R"(["x",1])", "ListPorts " + S, false},
        Translation{"OpenWithAnObjectPostsItAsOptions", "open", R"(["COM1",{"baudrate":115200,"a":[1]}])",
                    "OpenPort " + S + R"( port=COM1 options={"a":[1],"baudrate":115200})", true},
        Translation{"OpenWithTextOptionsPostsNull", "open", R"(["COM1","115200"])",
                    "OpenPort " + S + " port=COM1 options=null", true},
        Translation{"OpenWithNumberOptionsPostsNull", "open", R"(["COM1",115200])",
                    "OpenPort " + S + " port=COM1 options=null", true},
        Translation{"OpenWithANumberAsPortPostsItsText", "open", R"([5])",
                    "OpenPort " + S + " port=5 options=null", true},
        Translation{"OpenWithoutArgumentsPostsEmptyPort", "open", "[]", "OpenPort " + S + " port= options=null",
                    true},
        Translation{"ClosePostsThePort", "close", R"(["COM1"])", "ClosePort " + S + " port=COM1", true},
        Translation{"CloseWithNullPostsEmptyPort", "close", R"([null])", "ClosePort " + S + " port=", true},
        Translation{"ForgetWithAnObjectPostsItsJson", "forget", R"([{"b":true}])",
                    "ForgetMachine " + S + R"( port={"b":true})", true},
        Translation{"CommandWithOneMoreValue", "command", R"(["COM1","gcode","G0 X1"])",
                    "Command " + S + R"( port=COM1 command=gcode arguments=["G0 X1"])", true},
        Translation{"CommandWithSeveralValues", "command", R"(["COM1","jog",{"X":1.5},2,null])",
                    "Command " + S + R"( port=COM1 command=jog arguments=[{"X":1.5},2,null])", true},
        Translation{"CommandWithThePortAlone", "command", R"(["COM1"])",
                    "Command " + S + " port=COM1 command= arguments=[]", true},
        Translation{"WriteReleasesItsAcknowledgement", "write", R"(["COM1","G0 X1"])",
                    "Write " + S + " port=COM1 data=G0 X1 newline=false", false},
        Translation{"WritelnEndsTheLine", "writeln", R"(["COM1",true])",
                    "Write " + S + " port=COM1 data=true newline=true", false},
        Translation{"WriteWithoutDataWritesNothing", "writeln", R"(["COM1"])",
                    "Write " + S + " port=COM1 data= newline=true", false},
        Translation{"JobCreateTakesTheFirstArgumentOnly", "job:create", R"([{"name":"a"},2])",
                    "JobRequest " + S + R"( event=job:create argument={"name":"a"})", true},
        Translation{"JobUpdate", "job:update", R"([{"id":"j"}])",
                    "JobRequest " + S + R"( event=job:update argument={"id":"j"})", true},
        Translation{"JobCheckWithoutArgumentsPostsNull", "job:check", "[]",
                    "JobRequest " + S + " event=job:check argument=null", true},
        Translation{"JobStart", "job:start", R"(["text"])",
                    "JobRequest " + S + R"( event=job:start argument="text")", true},
        Translation{"JobUnload", "job:unload", "[3]", "JobRequest " + S + " event=job:unload argument=3", true},
        Translation{"JobResumePlan", "job:resumePlan", R"([{"line":7}])",
                    "JobRequest " + S + R"( event=job:resumePlan argument={"line":7})", true},
        Translation{"JobStartFrom", "job:startFrom", R"([[1,2]])",
                    "JobRequest " + S + " event=job:startFrom argument=[1,2]", true}),
    [](const ::testing::TestParamInfo<Translation>& info) { return info.param.test_name; });

// Compares the whole list, so an event added, removed or moved in the table fails here until the
// list follows.
TEST(AppEvents, AreRegisteredPortEventsFirstThenJobEvents) {
    std::vector<std::string> names;
    for (const auto& event : kAppEvents) names.emplace_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"list", "open", "close", "forget", "command", "write", "writeln",
                                               "job:create", "job:update", "job:check", "job:start", "job:unload",
                                               "job:resumePlan", "job:startFrom"}));
}

TEST(ArgumentText, GivesStringsAsTheyAreAndOtherValuesAsCompactJson) {
    auto args = json::parse(R"(["a\"b",5,2.5,true,null,{"y":[1,"z"]}])")->as_array();
    EXPECT_EQ(argument_text(args, 0), "a\"b");
    EXPECT_EQ(argument_text(args, 1), "5");
    EXPECT_EQ(argument_text(args, 2), "2.5");
    EXPECT_EQ(argument_text(args, 3), "true");
    // A JSON null reads as empty text, not as the word null, just like index 6 past the end of the
    // six values.
    EXPECT_EQ(argument_text(args, 4), "");
    EXPECT_EQ(argument_text(args, 5), R"({"y":[1,"z"]})");
    EXPECT_EQ(argument_text(args, 6), "") << "a missing argument";
}

// The gate pauses as the limit is reached and resumes as the count drops
// below it, however many times it goes round.
TEST(InboxGate, PausesAtItsLimitAndResumesWhenOneIsReleased) {
    int pauses = 0, resumes = 0;
    // With a limit of 3 the third token pauses, not a fourth.
    auto gate = std::make_shared<InboxGate>([&] { ++pauses; }, [&] { ++resumes; }, 3);
    std::vector<native::InboxToken> held;
    held.push_back(gate->take());
    held.push_back(gate->take());
    EXPECT_EQ(pauses, 0);
    held.push_back(gate->take());
    EXPECT_EQ(pauses, 1);
    // Down from 3 to 2, which is below the limit, so the resume callback runs.
    held.erase(held.begin());
    EXPECT_EQ(resumes, 1);
    held.push_back(gate->take());
    EXPECT_EQ(pauses, 2);
    // The count falls from 3 to 0 but crosses the limit once, so one resume is added and not
    // three.
    held.clear();
    EXPECT_EQ(resumes, 2);
    EXPECT_EQ(gate->waiting(), 0u);
}

TEST(InboxGate, AllowsTwoHundredFiftySixWaitingMessagesBeforeItPauses) {
    int pauses = 0;
    // No limit is passed, so the default applies: the 255th token still leaves it open and the
    // 256th pauses it.
    auto gate = std::make_shared<InboxGate>([&] { ++pauses; }, [] {});
    std::vector<native::InboxToken> held;
    for (int i = 0; i < 255; ++i) held.push_back(gate->take());
    EXPECT_EQ(pauses, 0);
    held.push_back(gate->take());
    EXPECT_EQ(pauses, 1);
}

}  // namespace
}  // namespace tessaline::native
