// The apps' commands after the gate: what reaches the controller, and how
// each command is answered.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_test_values.hpp"
#include "machine/autolevel/probe_report.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/json/reader.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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


// Feeds commands straight to hub_run_command(), past the gate, and looks at what the harness link
// recorded, at the pending answers and at the acknowledgement. GoogleTest builds a new fixture for
// each test, so the request ids start at 1 again each time.
class AppCommandsTest : public ::testing::Test {
protected:
    // A command is sent only while a port is open, so the port is opened before each test body.
    void SetUp() override { h.open_port("/dev/ttyACM0"); }

    // The acknowledgement is empty by default, which stands for an app that does not ask for an
    // answer. The origin is built from the same name, so a test can compare it with the one that
    // was sent.
    void run(std::string_view name, json::Array arguments = {}, Acknowledgement ack = {}) {
        hub_run_command(h.hub, name, std::move(arguments), std::move(ack), origin(name));
    }
    // The middle member stays empty for a plain command; commands that are answered later carry
    // their request id in the origin.
    static CommandOrigin origin(std::string_view name) { return CommandOrigin{std::string(name), {}, "s1"}; }
    std::shared_ptr<AckRecord> ack_record() { return std::make_shared<AckRecord>(); }

    HubHarness h;
};

TEST_F(AppCommandsTest, SendsEachPlainCommandWithItsOrigin) {
    const struct Case {
        const char* name;
        // Comparing the index checks which kind of command was sent but not its contents.
        // "jogCancel" is thus only known to be a realtime command here, while "jog:stop" has a
        // kind of its own.
        std::size_t index;  // the controller command's alternative
    } cases[] = {
        {"jog:stop", cc::ControllerCommand(command::StopJog{}).index()},
        {"jogCancel", cc::ControllerCommand(command::Realtime{}).index()},
        {"homing", cc::ControllerCommand(command::RunMachineCommand{}).index()},
        {"reset", cc::ControllerCommand(command::Reset{}).index()},
        {"reset:unlock", cc::ControllerCommand(command::ResetAndUnlock{}).index()},
        {"gcode:pause", cc::ControllerCommand(command::PauseProgram{}).index()},
        {"resume", cc::ControllerCommand(command::ResumeProgram{}).index()},
        {"feedhold", cc::ControllerCommand(command::FeedHold{}).index()},
        {"cyclestart", cc::ControllerCommand(command::CycleStart{}).index()},
        {"statusreport", cc::ControllerCommand(command::QueryStatus{}).index()},
        {"feeder:start", cc::ControllerCommand(command::StartFeeder{}).index()},
        {"feeder:stop", cc::ControllerCommand(command::StopFeeder{}).index()},
        {"tool:change", cc::ControllerCommand(command::StartToolChange{}).index()},
        {"lasertest:off", cc::ControllerCommand(command::LaserTestOff{}).index()},
        {"laserpointer:off", cc::ControllerCommand(command::LaserPointerOff{}).index()},
        {"settings:read", cc::ControllerCommand(command::ReadSettings{}).index()},
    };
    for (const auto& c : cases) {
        // Clearing the record makes the size checks below count the commands of this name alone.
        h.link->sent.clear();
        const auto ack = ack_record();
        run(c.name, {}, recording_ack(ack));
        ASSERT_EQ(h.sent().size(), 1u) << c.name;
        ASSERT_EQ(h.sent()[0].commands.size(), 1u) << c.name;
        EXPECT_EQ(h.sent()[0].commands[0].index(), c.index) << c.name;
        EXPECT_EQ(h.sent()[0].gate, machine::RequestGate::Command) << c.name;
        EXPECT_EQ(h.sent()[0].origin, origin(c.name)) << c.name;
        // Handing the command to the controller does not answer the acknowledgement, and these
        // commands do not answer it later in this call either.
        EXPECT_FALSE(ack->answered()) << c.name;
    }
}

// The axes arrive as Z, q, x and leave as x, Z, q. The order ignores case, keeps each letter as
// sent and puts the unranked q last instead of dropping it.
TEST_F(AppCommandsTest, JogsWithTheAxesInRankOrder) {
    run("jog", {parsed(R"({"axes":{"Z":1,"q":2,"x":-3},"feedrate":500,"units":"in"})")});
    const auto sent = commands_of<command::RunMachineCommand>(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    const auto& jog = sent[0].command;
    EXPECT_EQ(jog.kind, cc::MachineCommandKind::Jog);
    ASSERT_EQ(jog.axes.size(), 3u);
    EXPECT_EQ(jog.axes[0].axis, 'x');
    EXPECT_EQ(jog.axes[1].axis, 'Z');
    EXPECT_EQ(jog.axes[2].axis, 'q');
    EXPECT_EQ(jog.feed_rate, 500);
    EXPECT_EQ(jog.distance_factor, 1) << "no distance reads as 1";
    EXPECT_TRUE(jog.inches);
    // A jog asks for no reply, so it takes no request id.
    EXPECT_FALSE(sent[0].reply.wanted);
}

// An override change is sent as a step number, and only for the listed amounts: for the feed 0,
// 10, -10, 1 and -1 give the steps 0 to 4. A 5 is not rounded to a neighbour but sends nothing,
// and neither does NaN. The text "-10" reads as the number. For the rapids both 100 and 0 give
// step 0.
TEST_F(AppCommandsTest, SendsAnOverrideStepOnlyForExactChanges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct Case {
        const char* name;
        json::Value change;
        // Without a value nothing may be sent.
        std::optional<std::uint8_t> step;
    } cases[] = {
        {"feedOverride", json::Value(0), 0},     {"feedOverride", json::Value(10), 1},
        {"feedOverride", json::Value(-10), 2},   {"feedOverride", json::Value(1), 3},
        {"feedOverride", json::Value(-1), 4},    {"feedOverride", json::Value(5), std::nullopt},
        {"feedOverride", json::Value("-10"), 2}, {"feedOverride", json::Value(nan), std::nullopt},
        {"spindleOverride", json::Value(10), 1}, {"spindleOverride", json::Value(0.5), std::nullopt},
        {"rapidOverride", json::Value(100), 0},  {"rapidOverride", json::Value(0), 0},
        {"rapidOverride", json::Value(50), 1},   {"rapidOverride", json::Value(25), 2},
        {"rapidOverride", json::Value(10), std::nullopt},
    };
    for (const auto& c : cases) {
        h.link->sent.clear();
        run(c.name, {c.change});
        const auto realtime = commands_of<command::Realtime>(h.sent());
        // This asks whether a step is expected, not whether it is nonzero: an expected step 0 goes
        // on to the checks below.
        if (!c.step) {
            EXPECT_TRUE(h.sent().empty()) << c.name << " " << json::write_compact(c.change);
            continue;
        }
        ASSERT_EQ(realtime.size(), 1u) << c.name;
        EXPECT_EQ(realtime[0].step, *c.step) << c.name << " " << json::write_compact(c.change);
    }
}

TEST_F(AppCommandsTest, ReadsStopCoolantAndLaserArguments) {
    // "stop" and "gcode:stop" lead to the same command. The record is not cleared between the
    // three runs, so they are found in the order they were sent. A text such as "yes" forces,
    // while 0 and a missing argument do not.
    run("stop", {parsed(R"({"force":"yes"})")});
    run("gcode:stop", {parsed(R"({"force":0})")});
    run("stop");
    const auto stops = commands_of<command::StopProgram>(h.sent());
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_TRUE(stops[0].force);
    EXPECT_FALSE(stops[1].force);
    EXPECT_FALSE(stops[2].force);

    run("coolant:set", {parsed(R"({"mist":true})")});
    // commands_of() picks by type, so the stops sent before do not get in the way of this lookup.
    const auto coolant = commands_of<command::RunMachineCommand>(h.sent()).back().command;
    EXPECT_TRUE(coolant.mist);
    EXPECT_FALSE(coolant.flood);

    // The third argument is left out, so the maximum spindle value falls back to 1000.
    run("lasertest:on", {json::Value(20), json::Value(500)});
    EXPECT_EQ(commands_of<command::LaserTestOn>(h.sent()).at(0).max_spindle, 1000);
}

TEST_F(AppCommandsTest, SelectsAWorkCoordinateSystemByTheTextOfItsArgument) {
    run("wcs:select", {json::Value(55)});
    EXPECT_EQ(commands_of<command::RunMachineCommand>(h.sent()).at(0).command.name, "55");
}

TEST_F(AppCommandsTest, ProbesAndAnswersLaterUnderAFreshRequestId) {
    const auto ack = ack_record();
    run("probe:run", {json::Value("G38.2 Z-10 F50")}, recording_ack(ack));
    run("probe:run", {json::Array{json::Value("G38.2 Z-5 F50")}});
    const auto probes = commands_of<command::StartProbing>(h.sent());
    ASSERT_EQ(probes.size(), 2u);
    // The reply id links the command to its entry in the pending answers; the first probe takes 1.
    EXPECT_EQ(probes[0].reply, (cc::ReplyTo{true, 1}));
    EXPECT_EQ(probes[0].lines, (std::vector<std::string>{"G38.2 Z-10 F50"}));
    EXPECT_EQ(probes[1].reply, (cc::ReplyTo{true, 2})) << "a probe without acknowledgement takes an id too";
    // The origin names the same id, so what the machine later reports for this origin can be
    // matched to the request.
    EXPECT_EQ(h.sent()[0].origin->request_ids, (std::vector<std::uint64_t>{1}));
    // The entry must exist before its shape is read, hence the assertion that ends the test.
    ASSERT_NE(h.hub.pending_answers.find(1), nullptr);
    EXPECT_EQ(h.hub.pending_answers.find(1)->shape, AnswerShape::WithProbeResult);
    EXPECT_NE(h.hub.pending_answers.find(2), nullptr);
    // Sending the probe does not answer it: the acknowledgement waits for the result under id 1.
    EXPECT_FALSE(ack->answered());
}

TEST_F(AppCommandsTest, ProbesAnAxisThroughTheMachineCommandWithTheRequestId) {
    run("probe:axis", {parsed(R"({"axis":"z","distance":10,"feedrate":50,"set":{"kind":"wcs","value":1.5}})")});
    const auto sent = commands_of<command::RunMachineCommand>(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply, (cc::ReplyTo{true, 1}));
    // An axis probe travels as a machine command and not as StartProbing, yet its answer has the
    // same shape with a probe result.
    EXPECT_EQ(sent[0].command.kind, cc::MachineCommandKind::ProbeWorkZero);
    ASSERT_NE(h.hub.pending_answers.find(1), nullptr);
    EXPECT_EQ(h.hub.pending_answers.find(1)->shape, AnswerShape::WithProbeResult);
}

TEST_F(AppCommandsTest, SetsTheLaserModeAndAnswersLater) {
    // The number 1 switches the mode on. No acknowledgement is given, and still an id is taken and
    // an entry kept, as with a probe.
    run("lasermode:set", {json::Value(1)});
    const auto sent = commands_of<command::SetLaserMode>(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].on);
    EXPECT_EQ(sent[0].reply, (cc::ReplyTo{true, 1}));
    ASSERT_NE(h.hub.pending_answers.find(1), nullptr);
    // Only success or failure matters to the app here, so the answer carries no probe result.
    EXPECT_EQ(h.hub.pending_answers.find(1)->shape, AnswerShape::Plain);
}

TEST_F(AppCommandsTest, WritesSettingPairs) {
    const auto ack = ack_record();
    // The value 80 is a number and is written as the text "80"; the pair without a value becomes
    // an entry with an empty text and is not left out.
    run("settings:write", {parsed(R"([["$100", 80], ["$110"]])")}, recording_ack(ack));
    const auto writes = commands_of<command::WriteSettings>(h.sent());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reply, (cc::ReplyTo{true, 1}));
    ASSERT_EQ(writes[0].entries.size(), 2u);
    EXPECT_EQ(writes[0].entries[0].key, "$100");
    EXPECT_EQ(writes[0].entries[0].value, "80");
    EXPECT_EQ(writes[0].entries[1].key, "$110");
    EXPECT_EQ(writes[0].entries[1].value, "");
    ASSERT_NE(h.hub.pending_answers.find(1), nullptr);
    EXPECT_EQ(h.hub.pending_answers.find(1)->shape, AnswerShape::Plain);
    EXPECT_FALSE(ack->answered());
}

TEST_F(AppCommandsTest, RefusesSettingsWritesWhileTheMachineMoves) {
    // The harness is kept across the states, so the checks after the loop cover all eight attempts
    // at once.
    for (const char* state : {"Jog", "Run", "Hold", "Home"}) {
        h.set_snapshot([&](auto& s) { s.status.state = state; });
        const auto ack = ack_record();
        run("settings:write", {parsed(R"([["$100", "80"]])")}, recording_ack(ack));
        EXPECT_EQ(ack->answers, (std::vector<json::Array>{{json::Value("The machine must be stopped to change its settings.")}}))
            << state;
        // The same write without an acknowledgement must be refused as quietly as the first, with
        // nobody to answer.
        run("settings:write", {parsed(R"([["$100", "80"]])")});
    }
    EXPECT_TRUE(h.sent().empty());
    EXPECT_TRUE(h.hub.pending_answers.empty());
    // The refusal comes before an id is drawn, so the last id is still 0 and no pending entry is
    // left behind.
    EXPECT_EQ(h.hub.pending_answers.last_id(), 0u);
}

TEST_F(AppCommandsTest, ASettingsWriteWhileJoggingPassesTheGateAndIsRefusedAtOnce) {
    h.connect("s1");
    h.set_snapshot([](auto& s) { s.status.state = "Jog"; });  // no program: the gate lets it through
    const auto ack = ack_record();
    // This goes through the gate with hub_command(), unlike run(). The setting is given as an
    // object by name here, not as a list of pairs.
    hub_command(h.hub, h.command("s1", "settings:write", {parsed(R"({"laserMode":true})")}, recording_ack(ack)));
    EXPECT_EQ(ack->answers, (std::vector<json::Array>{{json::Value("The machine must be stopped to change its settings.")}}));
    EXPECT_TRUE(h.sent().empty());
    // The log shows only the verdict of the gate; the refusal for the moving machine comes from
    // the command itself and reaches the app through the acknowledgement alone.
    EXPECT_EQ(h.hub.intent_log.back().refusal, std::nullopt) << "accepted by the gate";
}

TEST_F(AppCommandsTest, AnswersAtOnceSettingsThatAreNoMachineSettings) {
    const auto ack = ack_record();
    // A name that maps to no machine setting leaves nothing to write, so the app gets a single
    // text at once instead of waiting for a reply.
    run("settings:write", {parsed(R"({"noSuchSetting":1})")}, recording_ack(ack));
    ASSERT_EQ(ack->answers.size(), 1u);
    ASSERT_EQ(ack->answers[0].size(), 1u);
    EXPECT_TRUE(ack->answers[0][0].is_string());
    EXPECT_TRUE(h.sent().empty());
}

TEST_F(AppCommandsTest, AnswersTheProbeStateAndRefusesSurfaceMapFiles) {
    const auto state = ack_record();
    // The answer has two parts, an empty value in the place of an error text and then the state.
    // The file commands below fill the first part with their refusal and add an object with
    // success set to false.
    run("autolevel:getProbeState", {}, recording_ack(state));
    EXPECT_EQ(state->answers,
              (std::vector<json::Array>{{json::Value(), machine::surface_map_json(h.hub.autolevel.state)}}));
    for (const char* name : {"autolevel:saveToFile", "autolevel:loadFromFile"}) {
        const auto ack = ack_record();
        run(name, {json::Value("/etc/passwd")}, recording_ack(ack));
        EXPECT_EQ(ack->answers, (std::vector<json::Array>{{json::Value("This server does not read or write surface map files."),
                                                           parsed(R"({"success":false})")}}))
            << name;
    }
    // Without an acknowledgement there is nowhere to put the state, and the query must still run
    // without sending anything.
    run("autolevel:getProbeState");
    EXPECT_TRUE(h.sent().empty());
}

TEST_F(AppCommandsTest, StartsAutolevellingOrSendsItsRefusalToThePort) {
    h.connect("s1");
    // The recipients are set by hand because run() does not go through the port handling. Dropping
    // the earlier deliveries leaves the error as the one event to compare.
    h.hub.recipients = {"s1"};
    h.forget_deliveries();
    // The negative step makes the grid unusable. The refusal goes out as an event to the
    // recipients of the port, not as an answer to an acknowledgement.
    run("autolevel:start", {parsed(R"({"startX":0,"endX":10,"stepX":-1})")});
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.event_names("s1"), (std::vector<std::string>{"autolevel:error"}));

    // X runs from 0 to 10 in steps of 10, which gives two columns, and Y stays at 0, which gives
    // one row. Two points with seven lines each make the 14 lines expected below.
    run("autolevel:start", {parsed(R"({"startX":0,"endX":10,"stepX":10,"startY":0,"endY":0,"stepY":10,
        "clearanceZ":5,"startZ":1,"endZ":-5,"feedrate":100})")});
    const auto feeds = commands_of<command::FeedLines>(h.sent());
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_EQ(feeds[0].lines.size(), 14u) << "seven lines a point";
    EXPECT_FALSE(feeds[0].reply.wanted);
}

TEST_F(AppCommandsTest, StopsAutolevellingWithAReset) {
    // One probed point is put in first, so that the check for an empty list shows that the stop
    // cleared it.
    h.hub.autolevel.state.probed_positions = {{0, 0, -1}};
    run("autolevel:stop");
    EXPECT_EQ(commands_of<command::Reset>(h.sent()).size(), 1u);
    EXPECT_TRUE(h.hub.autolevel.state.probed_positions.empty());
}

TEST_F(AppCommandsTest, AnUnknownCommandSendsAndAnswersNothing) {
    const auto ack = ack_record();
    // Names are matched with their case, so "Homing" is as unknown as "no:such". The gate lets
    // such names through on an idle machine, which leaves it to this step to ignore them.
    run("Homing", {}, recording_ack(ack));
    run("no:such", {}, recording_ack(ack));
    EXPECT_TRUE(h.sent().empty());
    EXPECT_FALSE(ack->answered());
}

TEST_F(AppCommandsTest, WithoutAnOpenPortNothingIsSent) {
    // run() passes the gate by, so this shows that running a command checks for an open port
    // itself.
    h.hub.open_port.reset();
    run("homing");
    EXPECT_TRUE(h.sent().empty());
}

}  // namespace
}  // namespace tessaline::hub
