// G-code and macros that the apps send to the controller's feeder.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_test_values.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/json/reader.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

namespace command = cc::command;
using testing::AckRecord;
using testing::commands_of;
using testing::HubHarness;
using testing::recording_ack;
using Lines = std::vector<std::string>;


// Each test gets a new fixture, so its hub, link record and kept macros start afresh. Tests call
// run as the socket layer would, then read what reached the link through h.sent().
class GcodeMacrosTest : public ::testing::Test {
protected:
    // Without an open port the hub drops controller requests, and h.sent() would stay empty
    // whatever the command did.
    void SetUp() override { h.open_port("/dev/ttyACM0"); }

    // The origin carries no request ids. Socket "s1" is not connected in the harness, so an event
    // addressed to it would be skipped on delivery.
    void run(std::string_view name, json::Array arguments, Acknowledgement ack = {}) {
        hub_run_command(h.hub, name, std::move(arguments), std::move(ack), CommandOrigin{std::string(name), {}, "s1"});
    }
    // Replaces the whole macro list under the configuration lock, which is held only until this
    // function returns, before the test runs its command.
    void keep_macros(std::string_view macros) {
        auto held = h.config->lock();
        held.config().macros = parsed(macros).as_array();
    }

    HubHarness h;
};

// Even a request without arguments yields one FeedLines, with an empty list. A context that is
// empty or not an object leaves the request a plain feed.
TEST_F(GcodeMacrosTest, FeedsTheLinesWorthSending) {
    const struct Case {
        const char* name;
        const char* command;
        const char* arguments;
        Lines lines;
    } cases[] = {
        {"a list of texts", "gcode", R"([["G0 X1", "", "  ", "G1 Y2\r"]])", {"G0 X1", "G1 Y2"}},
        {"an empty object gives no context", "gcode", R"(["G0 X1\nG1 Y2", {}])", {"G0 X1", "G1 Y2"}},
        {"numbers and booleans as their JSON text", "feeder:feed", R"([[5, true]])", {"5", "true"}},
        {"no argument", "gcode", R"([])", {}},
        {"a second argument that is no object", "gcode", R"(["G0", [1]])", {"G0"}},
    };
    for (const auto& c : cases) {
        // The port stays open across cases, so the record must be emptied for the count of one to
        // speak of this case alone.
        h.link->sent.clear();
        run(c.command, parsed(c.arguments).as_array());
        const auto feeds = commands_of<command::FeedLines>(h.sent());
        ASSERT_EQ(feeds.size(), 1u) << c.name;
        EXPECT_EQ(feeds[0].lines, c.lines) << c.name;
        EXPECT_FALSE(feeds[0].reply.wanted) << c.name;
    }
}

// A context with a member turns the feed into a RunMacro. The text is cleaned first: "\r\n\n"
// between the two lines shrinks to one line feed. "[depth]" stays unexpanded in the content, and
// its value travels beside it.
TEST_F(GcodeMacrosTest, RunsGcodeWithVariablesAsAMacro) {
    const auto ack = std::make_shared<AckRecord>();
    run("gcode", parsed(R"(["G0 Z[depth]\r\n\nG1 X1", {"depth": 2}])").as_array(), recording_ack(ack));
    const auto macros = commands_of<command::RunMacro>(h.sent());
    ASSERT_EQ(macros.size(), 1u);
    EXPECT_EQ(macros[0].content, "G0 Z[depth]\nG1 X1");
    ASSERT_EQ(macros[0].variables.size(), 1u);
    EXPECT_FALSE(ack->answered());
}

TEST_F(GcodeMacrosTest, RunsAKeptMacroAndSaysItWasQueued) {
    keep_macros(R"([{"id":"m1","name":"Park","content":"G0 Z[safe]"}])");
    const auto ack = std::make_shared<AckRecord>();
    run("macro:run", parsed(R"(["m1", {"safe": 5, "a": {"b": [1, "x"]}}])").as_array(), recording_ack(ack));
    const auto macros = commands_of<command::RunMacro>(h.sent());
    ASSERT_EQ(macros.size(), 1u);
    EXPECT_EQ(macros[0].content, "G0 Z[safe]");
    // Only the top-level members "safe" and "a" count; the object nested in "a" stays inside that
    // one variable.
    EXPECT_EQ(macros[0].variables.size(), 2u);
    // The single answer comes without any controller reply being played, unlike the gcode macro
    // above, whose acknowledgement is still open at this point.
    EXPECT_EQ(ack->answers, (std::vector<json::Array>{{json::Value()}}));
}

// The port is open and a macro is kept, so the empty record comes from the failed id lookup. A
// caller cannot rely on the acknowledgement to learn of a wrong id.
TEST_F(GcodeMacrosTest, AnUnknownMacroSendsNothingAndIsNeverAnswered) {
    keep_macros(R"([{"id":"m1","name":"Park","content":"G0 Z5"}])");
    const auto ack = std::make_shared<AckRecord>();
    run("macro:run", parsed(R"(["m2"])").as_array(), recording_ack(ack));
    EXPECT_TRUE(h.sent().empty());
    EXPECT_FALSE(ack->answered());
}

}  // namespace
}  // namespace tessaline::hub
