// The controller's reports of the open port as the apps receive them.

#include "native/hub/hub.hpp"

#include "tests/native/hub/hub_test_values.hpp"
#include "machine/autolevel/autolevel.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

namespace ev = cc::event;
using testing::AckRecord;
using testing::HubHarness;
using testing::recording_ack;


// Gives each test one app, "s1", that receives the events of an open port. Tests feed controller
// events in through fan_out and look at what reached the app, what was sent to the machine and
// what was published as machine events.
class ControllerEventsTest : public ::testing::Test {
protected:
    // The order matters: connecting and opening the port may deliver events of their own, so the
    // deliveries are forgotten last and a test sees only what it caused itself.
    void SetUp() override {
        h.connect("s1");
        h.open_port("/dev/ttyACM0");
        h.hub.recipients = {"s1"};
        h.forget_deliveries();
    }

    void fan_out(cc::ControllerEvent event) { hub_fan_out_controller_event(h.hub, std::move(event)); }
    // The event carries the raw text and its parsed form. Both are made from the same string here,
    // so they cannot disagree.
    void read_line(std::string text) { fan_out(ev::LineReceived{text, cc::parse_grbl_line(text)}); }
    // The origin says who wrote the bytes. It defaults to an app, since that is what makes later
    // answers visible.
    void write_line(std::string text, cc::WriteOrigin origin = cc::WriteOrigin::Client) {
        fan_out(ev::DataWritten{origin, std::vector<std::uint8_t>(text.begin(), text.end())});
    }

    // The texts of the "serialport:read" events the app received.
    std::vector<std::string> reads() {
        std::vector<std::string> texts;
        for (const auto& event : h.delivered("s1")) {
            if (event.event == "serialport:read") texts.push_back(event.args.at(0).as_string());
        }
        return texts;
    }
    // Returns copies in the order of delivery, so a result does not change when more events
    // follow; call it again to see those.
    std::vector<EventArgs> events_named(std::string_view name) {
        std::vector<EventArgs> found;
        for (const auto& event : h.delivered("s1")) {
            if (event.event == name) found.push_back(event);
        }
        return found;
    }
    // Empties the queue, so a second call returns only what was published since the first.
    std::vector<MachineEvent> machine_events() {
        std::vector<MachineEvent> events;
        while (auto event = h.machine_events.try_recv()) events.push_back(std::move(*event));
        return events;
    }
    // Registers a waiting request under the id that a later reply must name. The record is shared
    // with the ack, which lets the test read the answers after the hub has dropped the request.
    std::shared_ptr<AckRecord> awaiting(AnswerShape shape, std::uint64_t id) {
        auto record = std::make_shared<AckRecord>();
        h.hub.pending_answers.wait(id, PendingAck{shape, recording_ack(record)});
        return record;
    }

    HubHarness h;
};

constexpr std::string_view kStatus = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>";

// One question mark pays for one report: of the three equal lines only the second is echoed. Apps
// would otherwise be flooded by the reports the hub did not get asked for.
TEST_F(ControllerEventsTest, EchoesAStatusReportOnlyAfterAnAppWroteQuestionMark) {
    read_line(std::string(kStatus));
    EXPECT_TRUE(h.event_names("s1").empty()) << "an unasked status report builds no app event";
    write_line("?");
    read_line(std::string(kStatus));
    read_line(std::string(kStatus));
    EXPECT_EQ(reads(), (std::vector<std::string>{std::string(kStatus)}));
}

// The "ok" that closes an unasked parser state is hidden with it, otherwise an app would see an
// "ok" for something it never sent. One "$G" makes both lines visible.
TEST_F(ControllerEventsTest, EchoesTheParserStateAndItsOkOnlyAfterAnAppWroteDollarG) {
    const std::string parser_state = "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]";
    read_line(parser_state);
    read_line("ok");
    EXPECT_TRUE(reads().empty());
    write_line("$G\n");
    read_line(parser_state);
    read_line("ok");
    EXPECT_EQ(reads(), (std::vector<std::string>{parser_state, "ok"}));
}

TEST_F(ControllerEventsTest, HidesTheOkOfARunningProgram) {
    // The workflow is changed in the snapshot alone, with no WorkflowChanged event, so the
    // snapshot is what the hub must consult for each "ok".
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    read_line("ok");
    EXPECT_TRUE(reads().empty());
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Idle; });
    read_line("ok");
    EXPECT_EQ(reads(), (std::vector<std::string>{"ok"}));
}

// Four writes give two events, because the origin decides: Client and Feeder are echoed with their
// source, Sender and Controller are not.
TEST_F(ControllerEventsTest, EchoesWhatAppsAndTheFeederWroteButNotTheSender) {
    write_line("G0 X1\n", cc::WriteOrigin::Client);
    write_line("G1 X2\n", cc::WriteOrigin::Feeder);
    write_line("G1 X3\n", cc::WriteOrigin::Sender);
    write_line("?", cc::WriteOrigin::Controller);
    const auto writes = events_named("serialport:write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].args, (json::Array{json::Value("G0 X1\n"), parsed(R"({"source":"client"})")}));
    EXPECT_EQ(writes[1].args, (json::Array{json::Value("G1 X2\n"), parsed(R"({"source":"feeder"})")}));
}

// A description is added only where the line has none yet and the setting is known. The second
// line already has its own text and the third has an unknown number, so both pass unchanged.
TEST_F(ControllerEventsTest, EchoesSettingLinesWithTheirDescription) {
    read_line("$0=10");
    read_line("$0=10 (step pulse, usec)");
    read_line("$999=1");
    EXPECT_EQ(reads(), (std::vector<std::string>{"$0=10 (Step pulse time, microseconds)", "$0=10 (step pulse, usec)",
                                                 "$999=1"}));
}

// The first status report triggers the "$I" query. The second arrives while the firmware is still
// unknown but must not repeat it, or each report would add another query.
TEST_F(ControllerEventsTest, AsksForTheBuildInfoOnceWhileTheFirmwareIsUnknown) {
    read_line(std::string(kStatus));
    read_line(std::string(kStatus));
    const auto queries = testing::commands_of<cc::command::WriteQuery>(h.sent());
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].line, "$I");
    EXPECT_EQ(h.sent()[0].gate, machine::RequestGate::Always);
    EXPECT_EQ(h.sent()[0].origin, CommandOrigin{});
}

// The same greeting line twice gives one event, since the second changes nothing.
TEST_F(ControllerEventsTest, SendsTheFirmwareWhenItIsKnownAndOnlyWhenItChanges) {
    read_line("Grbl 1.1h ['$' for help]");
    read_line("Grbl 1.1h ['$' for help]");
    const auto firmware = events_named("controller:firmware");
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].args, (json::Array{parsed(R"({"family":"Grbl","version":"1.1h"})")}));
    read_line(std::string(kStatus));
    EXPECT_TRUE(h.sent().empty()) << "a known firmware is not asked for its build info";
}

// With a code the echoed line is put together from code and message; without one the message is
// already the full line and is echoed as it is. The category follows from the code: error 9 is
// "locked", a missing code "unknown" and alarm 1 "hardLimit".
TEST_F(ControllerEventsTest, ReportsErrorsAndAlarmsWithTheirCategory) {
    fan_out(ev::ErrorReported{9, "G-code lock"});
    fan_out(ev::ErrorReported{std::nullopt, "error:Bad things"});
    fan_out(ev::AlarmReported{1, "Hard limit"});
    EXPECT_EQ(reads(), (std::vector<std::string>{"error:9 (G-code lock)", "error:Bad things", "ALARM:1 (Hard limit)"}));
    const auto errors = events_named("controller:error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].args, (json::Array{parsed(R"({"code":9,"message":"G-code lock","type":"locked"})")}));
    EXPECT_EQ(errors[1].args, (json::Array{parsed(R"({"code":null,"message":"error:Bad things","type":"unknown"})")}));
    EXPECT_EQ(events_named("controller:alarm").at(0).args,
              (json::Array{parsed(R"({"code":1,"message":"Hard limit","type":"hardLimit"})")}));
}

// The first value of an answer is the error text or null. A request that wants the sender's status
// gets it as a second value, and one that wants a probe result gets an empty list of reports when
// an ordinary reply ends it.
TEST_F(ControllerEventsTest, AnswersWaitingRequestsByTheirShape) {
    const auto plain = awaiting(AnswerShape::Plain, 1);
    const auto with_status = awaiting(AnswerShape::WithSenderStatus, 2);
    const auto with_probe = awaiting(AnswerShape::WithProbeResult, 3);
    fan_out(ev::Reply{1, std::nullopt});
    fan_out(ev::Reply{2, "Stopped."});
    fan_out(ev::Reply{3, std::nullopt});
    fan_out(ev::Reply{4, std::nullopt});  // nobody waits for it
    EXPECT_EQ(plain->answers, (std::vector<json::Array>{{json::Value()}}));
    ASSERT_EQ(with_status->answers.size(), 1u);
    EXPECT_EQ(with_status->answers[0].at(0), json::Value("Stopped."));
    EXPECT_EQ(with_status->answers[0].at(1).as_object().at("sp"), json::Value(1));
    EXPECT_EQ(with_probe->answers, (std::vector<json::Array>{{json::Value(), parsed(R"({"reports":[]})")}}));
    // Answering removes the entry, so no request can be answered twice.
    EXPECT_TRUE(h.hub.pending_answers.empty());
}

// The number in ReplyTo picks the waiting request, and its shape then decides whether it is
// answered. The second one fails with "Probe failed", but it waits for a plain answer, so the
// error is not passed on and the entry is removed all the same.
TEST_F(ControllerEventsTest, AnswersAFinishedProbingOnlyToAProbeRequest) {
    const auto probe = awaiting(AnswerShape::WithProbeResult, 1);
    const auto plain = awaiting(AnswerShape::Plain, 2);
    fan_out(ev::ProbingFinished{std::nullopt, {cc::ProbePoint{1, 2, -3.5, true}}, cc::ReplyTo{true, 1}});
    fan_out(ev::ProbingFinished{"Probe failed", {}, cc::ReplyTo{true, 2}});
    ASSERT_EQ(probe->answers.size(), 1u);
    EXPECT_EQ(probe->answers[0].at(0), json::Value());
    // Compared as text to fix the names and the order of the fields in a report.
    EXPECT_EQ(json::write_compact(probe->answers[0].at(1)),
              R"({"reports":[{"succeeded":true,"x":1,"y":2,"z":-3.5}]})");
    EXPECT_FALSE(plain->answered()) << "a request of another shape is dropped unanswered";
    EXPECT_TRUE(h.hub.pending_answers.empty());
}

// No load is in flight, so there is no program handle to go with the name; the hub must not take
// the stray name for a loaded program.
TEST_F(ControllerEventsTest, AProgramLoadedUnaskedChangesNothing) {
    fan_out(ev::ProgramLoaded{3, "stray.gcode"});
    EXPECT_FALSE(h.hub.loaded_program.has_value());
    EXPECT_EQ(h.hub.program_generation, 0u);
    EXPECT_TRUE(h.event_names("s1").empty());
}

// The name comes from the event, while the context and the program handle come from the waiting
// load. The load must therefore be queued before the event arrives.
TEST_F(ControllerEventsTest, AProgramLoadedBecomesTheLoadedProgram) {
    auto program = h.store_program();
    h.hub.loads_in_flight.push_back(ProgramLoad{LoadOptions{}, parsed(R"({"depth":2})"), program, 1});
    h.hub.resume_preamble = {"G21"};
    fan_out(ev::ProgramLoaded{2, "part.gcode"});
    ASSERT_TRUE(h.hub.loaded_program.has_value());
    EXPECT_EQ(h.hub.loaded_program->name, "part.gcode");
    EXPECT_EQ(h.hub.loaded_program->context, parsed(R"({"depth":2})"));
    EXPECT_EQ(h.hub.loaded_program->program.sha256(), program.sha256());
    EXPECT_TRUE(h.hub.loads_in_flight.empty());
    // Preamble lines belong to the program before, so they must not survive into the new one.
    EXPECT_TRUE(h.hub.resume_preamble.empty());
    EXPECT_EQ(h.hub.program_generation, 1u);
    EXPECT_TRUE(h.hub.run_estimate.pending.has_value()) << "an estimate is asked for the new program";
}

// A plan is for one program: the same program loaded again (its port came
// back) keeps it, another program or an unload drops it.
TEST_F(ControllerEventsTest, PlansStayWithTheProgramTheyWereMadeFor) {
    auto program = h.store_program();
    auto other = h.store_program("G0 Y1\n");
    // Queues a load and completes it at once. The event has the same name for every program, so
    // only the handle can tell the hub whether it is the same one.
    const auto load = [&](const job::ProgramHandle& p) {
        h.hub.loads_in_flight.push_back(ProgramLoad{LoadOptions{}, json::Value(), p, 1});
        fan_out(ev::ProgramLoaded{2, "part.gcode"});
    };
    load(program);
    h.hub.resume_plans.push_back(ResumePlanEntry{.fingerprint = "f1"});
    const auto generation = h.hub.program_generation;

    // Cleared by hand and not through ProgramUnloaded, so the hub can still tell that the next
    // load brings the same program back.
    h.hub.loaded_program.reset();  // the port ended
    load(program);
    EXPECT_EQ(h.hub.resume_plans.size(), 1u);
    EXPECT_EQ(h.hub.program_generation, generation);

    load(other);
    EXPECT_TRUE(h.hub.resume_plans.empty());
    EXPECT_EQ(h.hub.program_generation, generation + 1);

    // The last generation counts three steps from the start: the load of the other program, its
    // unload and its second load. After an unload even the same program counts as new, so the plan
    // "f2" is gone.
    h.hub.resume_plans.push_back(ResumePlanEntry{.fingerprint = "f2"});
    fan_out(ev::ProgramUnloaded{});
    load(other);
    EXPECT_TRUE(h.hub.resume_plans.empty());
    EXPECT_EQ(h.hub.program_generation, generation + 3);
}

// The failed load names another file than the loaded program, and still the old program is
// dropped. The run estimate moves on by one generation too, which sets it apart from an estimate
// begun for the old program.
TEST_F(ControllerEventsTest, AFailedLoadAnswersItsRequestAndForgetsTheProgram) {
    const auto ack = std::make_shared<AckRecord>();
    LoadOptions options;
    options.then = LoadOptions::Then::StartRun;
    options.ack = recording_ack(ack);
    // The options are moved into the queue, so the answer is read through the shared record
    // afterwards.
    h.hub.loads_in_flight.push_back(ProgramLoad{std::move(options), json::Value(), h.store_program(), 1});
    h.hub.loaded_program = LoadedProgram{"old.gcode", json::Value(), h.store_program("G0 Y1\n")};
    const auto generation = h.hub.run_estimate.generation;
    fan_out(ev::ProgramLoadFailed{"part.gcode", "no such file"});
    EXPECT_EQ(ack->answers, (std::vector<json::Array>{{json::Value("Cannot read part.gcode: no such file")}}));
    EXPECT_FALSE(h.hub.loaded_program.has_value());
    EXPECT_EQ(h.hub.program_generation, 1u);
    EXPECT_EQ(h.hub.run_estimate.generation, generation + 1);
}

// Five controller events give six app events, because a change of settings also publishes the
// capabilities. The names are compared as a list, so their order is fixed as well.
TEST_F(ControllerEventsTest, PublishesTheStateSettingsAndSmallStates) {
    auto view = std::make_shared<cc::MachineStateView>();
    view->status = cc::default_status_report();
    view->parser_state = cc::default_parser_state();
    fan_out(ev::StateChanged{view});
    auto settings = std::make_shared<cc::SettingsView>();
    settings->settings = cc::SettingsMap{{"$32", "1"}};
    fan_out(ev::SettingsChanged{settings});
    fan_out(ev::WorkflowChanged{cc::WorkflowState::Paused});
    fan_out(ev::SingleBlockChanged{true});
    fan_out(ev::HomingChanged{true, false});
    EXPECT_EQ(h.event_names("s1"), (std::vector<std::string>{"controller:state", "controller:settings",
                                                             "controller:capabilities", "workflow:state",
                                                             "singleblock:state", "homing:state"}));
    EXPECT_EQ(events_named("controller:state").at(0).args.at(0), json::Value("Grbl"));
    const auto settings_events = events_named("controller:settings");
    const auto& settings_args = settings_events.at(0).args;
    EXPECT_EQ(settings_args.at(0), json::Value("Grbl"));
    EXPECT_EQ(settings_args.at(1).as_object().at("settings"), parsed(R"({"$32":"1"})"));
    // The cached settings must equal what was just sent.
    ASSERT_TRUE(h.hub.port_events.settings_cache.has_value());
    EXPECT_EQ(h.hub.port_events.settings_cache->settings, settings_args.at(1));
    EXPECT_EQ(events_named("workflow:state").at(0).args, (json::Array{json::Value("paused")}));
    // Workflow and single block are also kept in the hub's own record of the port, not just passed
    // on.
    EXPECT_EQ(h.hub.port_events.workflow, cc::WorkflowState::Paused);
    EXPECT_TRUE(h.hub.port_events.single_block);
    EXPECT_EQ(events_named("homing:state").at(0).args, (json::Array{parsed(R"({"homed":false,"homing":true})")}));
}

// The greeting makes the firmware GrblHAL, but the first argument of the state event stays "Grbl".
TEST_F(ControllerEventsTest, SaysGrblForEveryFirmwareFamily) {
    read_line("GrblHAL 1.1f ['$' or '$HELP' for help]");
    auto view = std::make_shared<cc::MachineStateView>();
    fan_out(ev::StateChanged{view});
    EXPECT_EQ(events_named("controller:state").at(0).args.at(0), json::Value("Grbl"));
}

// The same progress is sent twice, first without and then with a live estimate. At first the
// sender's 1500 is passed on and the fraction stays empty, although 40 of 100 lines are received.
TEST_F(ControllerEventsTest, PublishesTheProgressOfARun) {
    ev::RunProgress progress;
    progress.total = 100;
    progress.received = 40;
    progress.elapsed_time = 1000;
    progress.remaining_time = 1500;
    fan_out(progress);
    // The estimate is in seconds and the event in milliseconds: 2.0004 becomes 2000, without the
    // odd fraction, and replaces the sender's 1500.
    h.hub.run_estimate.live = LiveEstimate{2.0004, 0.4};
    fan_out(progress);
    const auto events = machine_events();
    ASSERT_EQ(events.size(), 2u);
    const auto& sender_times = std::get<machine_event::JobProgress>(events[0]).progress;
    EXPECT_EQ(sender_times.port, "/dev/ttyACM0");
    EXPECT_EQ(sender_times.remaining_time, 1500.0);
    EXPECT_FALSE(sender_times.progress.has_value());
    const auto& estimated = std::get<machine_event::JobProgress>(events[1]).progress;
    EXPECT_EQ(estimated.remaining_time, 2000.0) << "the estimate's time left, not the sender's";
    EXPECT_EQ(estimated.progress, 0.4);
    // Progress is published as a machine event only; the app's socket gets nothing.
    EXPECT_TRUE(h.event_names("s1").empty());
}

// The controller's events do not name a port, so the hub adds the open one. No run was started
// here, and the events must be published even so.
TEST_F(ControllerEventsTest, PublishesTheEndsOfRunsWithThePortName) {
    fan_out(ev::ProgramPaused{"M6", "Change the tool", false});
    fan_out(ev::ProgramCompleted{"part.gcode"});
    fan_out(ev::ProgramStopped{});
    fan_out(ev::RunAlarmed{std::nullopt, "Hard limit"});
    const auto events = machine_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<machine_event::JobPaused>(events[0]),
              (machine_event::JobPaused{"/dev/ttyACM0", "M6", "Change the tool"}));
    EXPECT_EQ(std::get<machine_event::JobCompleted>(events[1]),
              (machine_event::JobCompleted{"/dev/ttyACM0", "part.gcode"}));
    EXPECT_EQ(std::get<machine_event::JobStopped>(events[2]), (machine_event::JobStopped{"/dev/ttyACM0"}));
    EXPECT_EQ(std::get<machine_event::JobAlarm>(events[3]),
              (machine_event::JobAlarm{"/dev/ttyACM0", std::nullopt, "Hard limit"}));
}

// The run begins with the change to Running and ends with ProgramCompleted. Its record must reach
// the queue of finished runs even if publishing the end finds no listener.
TEST_F(ControllerEventsTest, ARunEndsAndIsQueuedForTheHistoryWithoutAnySubscriber) {
    h.machine_events = {};  // nobody listens
    h.hub.loaded_program = LoadedProgram{"part.gcode", json::Value(), h.store_program()};
    fan_out(ev::WorkflowChanged{cc::WorkflowState::Running});
    ASSERT_TRUE(h.hub.run.has_value());
    fan_out(ev::ProgramCompleted{"part.gcode"});
    EXPECT_FALSE(h.hub.run.has_value());
    ASSERT_EQ(h.hub.work.finished_runs.size(), 1u);
    EXPECT_EQ(h.hub.work.finished_runs[0].record.outcome, history::RunOutcome::Completed);
}

// The lines the controller refused travel with the run to its history entry
// and its end event; a line refused again after a resume counts once, and
// only the first ones are named.
TEST_F(ControllerEventsTest, ARunNamesTheLinesTheControllerRefusedInItsRecordAndItsEnd) {
    // Must exist before the run starts, because the first captured line is the one about the
    // start.
    tessaline::testing::LogCapture log("tessaline_core::native::hub::jobs");
    h.hub.loaded_program = LoadedProgram{"part.gcode", json::Value(), h.store_program()};
    fan_out(ev::WorkflowChanged{cc::WorkflowState::Running});
    for (std::uint64_t line = 1; line <= 12; ++line)
        fan_out(ev::LineRefused{cc::RefusedLine{line * 2, line * 2, "G5 X" + std::to_string(line), 20, "error:20 (x)"}});
    fan_out(ev::LineRefused{cc::RefusedLine{2, 2, "G5 X1", 20, "error:20 (x)"}});
    fan_out(ev::ProgramCompleted{"part.gcode"});

    ASSERT_EQ(h.hub.work.finished_runs.size(), 1u);
    const auto& record = h.hub.work.finished_runs[0].record;
    EXPECT_EQ(record.outcome, history::RunOutcome::Completed);
    EXPECT_EQ(record.refused, 12u);
    ASSERT_EQ(record.refused_lines.size(), RefusedLines::kKept);
    EXPECT_EQ(record.refused_lines[0], (RefusedProgramLine{2, "G5 X1", 20, "error:20 (x)"}));
    // The kept lines start at 2 and go up in twos, so ending at 20 means that ten are kept while
    // all twelve are counted.
    EXPECT_EQ(record.refused_lines.back().line, 20u);
    // Being the first machine event shows that neither the start nor the refusals published one.
    const auto completed = std::get<machine_event::JobCompleted>(machine_events().at(0));
    EXPECT_EQ(completed.refused.count, 12u);
    EXPECT_EQ(completed.refused.first, record.refused_lines);
    const auto lines = log.lines();
    // One line for the start and one for each of the thirteen refusals, the repeated one included,
    // make at least 14.
    ASSERT_GE(lines.size(), 14u);
    EXPECT_EQ(lines[0], "INFO part.gcode: running from line 1 on /dev/ttyACM0");
    EXPECT_EQ(lines[1], "INFO part.gcode: line 2 refused: G5 X1: error:20 (x)");
}

// The outcome must come from the kind of event and not from its text, which is empty here.
TEST_F(ControllerEventsTest, AnAlarmStopWithoutTextStillEndsTheRunInAnAlarm) {
    h.hub.loaded_program = LoadedProgram{"part.gcode", json::Value(), h.store_program()};
    fan_out(ev::WorkflowChanged{cc::WorkflowState::Running});
    fan_out(ev::RunAlarmed{2, ""});
    ASSERT_EQ(h.hub.work.finished_runs.size(), 1u);
    EXPECT_EQ(h.hub.work.finished_runs[0].record.outcome, history::RunOutcome::Alarm);
    EXPECT_EQ(std::get<machine_event::JobAlarm>(machine_events().at(0)).code, 2);
}

// Goes from probe lines to a stored file. X and Y each run from 0 to 10 in steps of 10, which
// gives two values apiece and four points. Each line the machine reports fills one point, and the
// fourth completes the grid.
TEST_F(ControllerEventsTest, KeepsACompletedGridProbingAsASurfaceMapFile) {
    const auto params = parsed(R"({"startX":0,"endX":10,"stepX":10,"startY":0,"endY":10,"stepY":10,
        "clearanceZ":5,"startZ":1,"endZ":-5,"feedrate":100})");
    ASSERT_TRUE(machine::autolevel_start(h.hub.autolevel, params, cc::MachineState{}).has_value());
    ASSERT_EQ(h.hub.autolevel.state.probe_points.size(), 4u);
    for (const char* line : {"[PRB:0.000,0.000,-1.000:1]", "[PRB:10.000,0.000,-1.100:1]", "[PRB:0.000,10.000,-0.900:1]",
                             "[PRB:10.000,10.000,-1.000:1]"})
        read_line(line);
    const auto names = h.event_names("s1");
    EXPECT_EQ(std::count(names.begin(), names.end(), "autolevel:update"), 4);
    EXPECT_EQ(std::count(names.begin(), names.end(), "autolevel:complete"), 1);
    // The map is announced last, after the four updates and the completion.
    EXPECT_EQ(names.back(), "autolevel:map");
    const auto folder = h.hub.job_store.surface_maps_folder;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    // Stops the test unless there is exactly one file, since the checks below read the first
    // entry.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".json");
    EXPECT_EQ(files[0].stem().string().size(), 64u);
}

// The map was probed under G54 with a zero offset. The first state event finds that offset
// unchanged and stays silent. Moving X to 1.000 makes the map stale, which is told once although
// two state events follow.
TEST_F(ControllerEventsTest, ToldWhenTheSurfaceMapNoLongerMatchesTheWorkZero) {
    auto& state = h.hub.autolevel.state;
    state.probed_positions = {{0, 0, -1}, {10, 0, -1}, {0, 10, -1}};
    state.probed_with = job::ProbedWith{"G54", {0, 0, 0}};
    auto view = std::make_shared<cc::MachineStateView>();
    fan_out(ev::StateChanged{view});
    EXPECT_TRUE(events_named("autolevel:map").empty()) << "still the work zero it was probed under";
    // Only the snapshot changes; the same empty view is sent each time, so the offset must be read
    // from the snapshot.
    h.set_snapshot([](auto& s) { s.status.work_offset = std::vector<std::string>{"1.000", "0.000", "0.000"}; });
    fan_out(ev::StateChanged{view});
    fan_out(ev::StateChanged{view});
    const auto maps = events_named("autolevel:map");
    ASSERT_EQ(maps.size(), 1u) << "only when the staleness flips";
    EXPECT_EQ(maps[0].args.at(0).as_object().at("stale"), json::Value(true));
}

// Lines can still arrive after the port has gone. Neither the greeting nor the "ok" may reach the
// app then, although with an open port both would cause an event.
TEST_F(ControllerEventsTest, IgnoresTheLinesOfAPortThatIsNoLongerOpen) {
    h.hub.open_port.reset();
    read_line("Grbl 1.1h ['$' for help]");
    read_line("ok");
    EXPECT_TRUE(h.event_names("s1").empty());
}

}  // namespace
}  // namespace tessaline::hub
