// Resume plans and starts from a line on the hub: the request checks, the
// plan worked out over the real program file and answered, the plans kept,
// and a start from a planned line that runs only once the controller took
// the line.

#include "native/hub/jobs/job_resume.hpp"

#include "tests/native/hub/hub_test_values.hpp"
#include "machine/resume/resume_planning.hpp"
#include "native/hub/hub.hpp"
#include "native/hub/jobs/job_runner.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

namespace ev = cc::event;
using testing::AckRecord;
using testing::HubHarness;
using testing::recording_ack;

// Drives the hub's resume requests through a harness with one client, one open port and one loaded
// job. A plan request is checked at once and, if accepted, waits in the hub's work queue; the test
// takes it out, supplies an outcome and hands that back, which answers the client and keeps the
// plan. A start request must match a kept plan, sends the start line to the controller, and sends
// the program start after the controller's good reply. The fixtures build on each other in that
// order, and the client's latest acknowledgement record is shared by their helpers.
constexpr std::string_view kResumeJobId = "5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f";

// Writes the whole list of answer arguments as one JSON text, so a test can compare an answer in a
// single string. The first argument is the error, so "[null]" is a plain success.
std::string text_of(const json::Array& values) { return json::write_value(json::Value(values)); }

class JobResumeTest : public ::testing::Test {
protected:
    // Must stay declared before source, whose initializer already calls the harness; members are
    // initialized in the order of their declaration.
    HubHarness h;
    job::ProgramHandle source = h.store_program("G21 G90\nG0 X0 Y0\nG1 X5 F300\nG1 Y5\nG1 X0\n");

    // Loads one job at revision 3 and a program made from the same stored source, so that requests
    // with revision 3 pass the revision check. No operations, grid or earlier run are set; tests
    // that need them add them afterwards.
    void SetUp() override {
        h.connect("s1");
        h.open_port(std::string(kPort));
        h.hub.recipients.insert("s1");
        job::Job job;
        job.id = std::string(kResumeJobId);
        job.revision = 3;
        job.port = std::string(kPort);
        job.source.sha256 = source.sha256();
        job.source.lines = source.lines();
        h.hub.loaded_job = LoadedJob{std::move(job), nullptr, nullptr, source, std::nullopt};
        h.hub.loaded_program = LoadedProgram{"plain", json::Value(json::Object{}), source};
    }

    // One request from s1; its answer as JSON text, "" while none came.
    std::string ask(std::string_view event, std::string_view payload) {
        // A new record for each request keeps the answer to an earlier one from being read as this
        // one's. It stays in the fixture because an accepted request is answered only after this
        // helper has returned.
        last_ack = std::make_shared<AckRecord>();
        hub_job_request(h.hub, native::message::JobRequest{h.socket("s1"), std::string(event),
                                                            json::parse(payload).value(), recording_ack(last_ack), {}});
        return last_ack->answered() ? text_of(last_ack->answers.front()) : "";
    }
    // Works the queued plan out over the real files, as the blocking pool does.
    void work_out_plans() {
        // Takes the whole queue and leaves the hub's empty, so the loop walks a list of its own
        // while the hub handles each result.
        auto requests = std::exchange(h.hub.work.resume_plans, {});
        for (auto& request : requests) {
            // The query has to be read before the next line moves the request into its result.
            auto outcome = machine::read_run_provenance(request.query);
            hub_on_resume_planned(h.hub, ResumePlanResult{std::move(request), std::move(outcome)});
        }
    }
    // Plans in both steps: the request must first stay unanswered, which shows it was queued, and
    // the text returned is the one that came after the work was done. A request refused at once
    // fails the expectation here.
    std::string plan_for(std::string_view payload) {
        EXPECT_EQ(ask("job:resumePlan", payload), "");
        work_out_plans();
        return last_ack->answered() ? text_of(last_ack->answers.front()) : "";
    }
    // The answer of a planning that came back with `outcome`.
    std::string planned(machine::ResumeOutcome outcome, std::string_view payload = R"({"id":"{id}","revision":3,"piece":1,"line":4})") {
        // Skips reading the program and hands in the given outcome, so a failure can be tested
        // that the five-line source would not produce. The queued request itself is real, so the
        // piece and line it names still shape the answer.
        std::string request(payload);
        // The 4 is the length of "{id}". The payload must contain that placeholder: without it
        // find returns npos and replace throws.
        request.replace(request.find("{id}"), 4, kResumeJobId);
        EXPECT_EQ(ask("job:resumePlan", request), "");
        EXPECT_EQ(h.hub.work.resume_plans.size(), 1u);
        auto queued = std::move(h.hub.work.resume_plans.front());
        h.hub.work.resume_plans.clear();
        hub_on_resume_planned(h.hub, ResumePlanResult{std::move(queued), std::move(outcome)});
        return last_ack->answered() ? text_of(last_ack->answers.front()) : "";
    }
    std::shared_ptr<AckRecord> last_ack;
};

// The request's own checks, before anything is queued.
struct PlanRequestCase {
    // Becomes the end of the test's name, so it has to be unique within the suite and made of
    // letters, digits or underscores. The other case tables here use their names the same way.
    std::string name;
    std::string payload;
    std::string answer;
};

class PlanRequests : public JobResumeTest, public ::testing::WithParamInterface<PlanRequestCase> {};

TEST_P(PlanRequests, AreAnsweredAtOnce) {
    EXPECT_EQ(ask("job:resumePlan", GetParam().payload), GetParam().answer);
    // A refused request must leave no work behind, or a plan could still be worked out and kept
    // for it.
    EXPECT_TRUE(h.hub.work.resume_plans.empty());
}

// The job has a single piece, so the allowed range reads "between 1 and 1" and both 0 and 2 fall
// outside it. The text "1" is refused like a wrong number, and a line must be whole and at least
// 1, so 0 and 2.5 get the same message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRequests,
    ::testing::Values(
        PlanRequestCase{"OldRevision", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":2,"piece":1})",
                        R"([{"code":"staleRevision","message":"This job changed since. Here is its version.","revision":3,"updatedBy":null}])"},
        PlanRequestCase{"PieceZero", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":0})",
                        R"([{"code":"invalidRequest","message":"Choose a piece between 1 and 1."}])"},
        PlanRequestCase{"PieceBeyondTheCount", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":2})",
                        R"([{"code":"invalidRequest","message":"Choose a piece between 1 and 1."}])"},
        PlanRequestCase{"PieceAsText", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":"1"})",
                        R"([{"code":"invalidRequest","message":"Choose a piece between 1 and 1."}])"},
        PlanRequestCase{"LineZero", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":0})",
                        R"([{"code":"invalidRequest","message":"line is a line of the source, from 1, or null."}])"},
        PlanRequestCase{"LineFraction", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":2.5})",
                        R"([{"code":"invalidRequest","message":"line is a line of the source, from 1, or null."}])"}),
    [](const auto& info) { return info.param.name; });

TEST_F(JobResumeTest, AJobWithOperationsThatNeverRanHasNothingToPlanOn) {
    // One operation is enough to make the program differ from the source. As this job has no run
    // yet, there is no made program to plan on, and the request is refused before anything is
    // queued.
    h.hub.loaded_job->job.recipe.operations.push_back(job::Operation{"rotate", 1, "squaring", json::Value()});
    EXPECT_EQ(ask("job:resumePlan", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1})"),
              R"([{"code":"notRunYet","message":"Start this job from the beginning once: its program is made when it starts."}])");
}

TEST_F(JobResumeTest, APlanFromASourceLineIsAnsweredWithItsPositionAndKept) {
    const auto answer = plan_for(R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":4})");
    const auto values = json::parse(answer).value();
    // An answer is a pair, the error and then the plan. The assertion stops the test on an error,
    // since there may then be no second element to read.
    ASSERT_TRUE(values.as_array().at(0).is_null()) << answer;
    const auto& plan = values.as_array().at(1);
    EXPECT_EQ(json::write_value(*plan.find("line")), "4");
    // Without operations or a grid the program is the source itself, so the line asked for, the
    // product line and the source line are all 4.
    EXPECT_EQ(json::write_value(*plan.find("productLine")), "4");
    EXPECT_EQ(json::write_value(*plan.find("sourceLine")), "4");
    EXPECT_EQ(json::write_value(*plan.find("piece")), "1");
    EXPECT_EQ(json::write_value(*plan.find("pieceCount")), "1");
    EXPECT_EQ(plan.find("linkMachineZ"), nullptr);  // no grid, no link height
    ASSERT_EQ(h.hub.resume_plans.size(), 1u);
    // The kept entry carries the fingerprint that was sent to the client; a later start names its
    // plan by it.
    EXPECT_EQ(h.hub.resume_plans[0].fingerprint, plan.find("fingerprint")->as_string());
    EXPECT_EQ(h.hub.resume_plans[0].start_line, 4u);
    EXPECT_EQ(h.hub.resume_plans[0].line, 4u);
}

TEST_F(JobResumeTest, APlanWorkedOutForAProgramSinceReplacedIsNotCurrent) {
    EXPECT_EQ(ask("job:resumePlan", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1})"), "");
    // Stands for a program change between the queueing and the result. The plan is worked out
    // without trouble, yet it belongs to the earlier generation, so it is answered as not current
    // and is not kept.
    ++h.hub.program_generation;
    work_out_plans();
    ASSERT_TRUE(last_ack->answered());
    EXPECT_EQ(text_of(last_ack->answers[0]),
              R"([{"code":"planNotCurrent","message":"The program changed while its plan was worked out."}])");
    EXPECT_TRUE(h.hub.resume_plans.empty());
}

struct FailureCase {
    std::string name;
    machine::ResumeFailure failure;
    // Holds "{id}" in place of the job's id; the fixture's planned helper fills it in.
    std::string payload;
    std::string answer;
};

class PlanFailures : public JobResumeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlanFailures, AnswerTheirTexts) {
    EXPECT_EQ(planned(std::unexpected(GetParam().failure), GetParam().payload), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanFailures,
    ::testing::Values(
        FailureCase{"LineOutOfRange", machine::LineOutOfRange{40}, R"({"id":"{id}","revision":3,"piece":1,"line":99})",
                    R"([{"code":"invalidRequest","message":"Choose a line between 1 and 40."}])"},
        FailureCase{"NoLineInThePiece", machine::NoPieceOrLine{}, R"({"id":"{id}","revision":3,"piece":1,"line":7})",
                    R"([{"code":"invalidRequest","message":"Piece 1 has no line 7 of the source."}])"},
        FailureCase{"NoPiece", machine::NoPieceOrLine{}, R"({"id":"{id}","revision":3,"piece":1,"line":null})",
                    R"([{"code":"invalidRequest","message":"This job has no piece 1."}])"},
        FailureCase{"Unreadable", machine::Unreadable{"Cannot read the program: gone"},
                    R"({"id":"{id}","revision":3,"piece":1})",
                    R"([{"code":"unreadable","message":"Cannot read the program: gone"}])"}),
    [](const auto& info) { return info.param.name; });

TEST(ResumePlans, SeventeenPlansKeepTheSixteenNewestAndAKnownFingerprintReplacesItsEntry) {
    std::vector<ResumePlanEntry> plans;
    // The list is ordered from oldest to newest. The seventeenth plan pushes out "1", leaving "2"
    // at the front and "17" at the back.
    for (int n = 1; n <= 17; ++n) keep_resume_plan(plans, ResumePlanEntry{.fingerprint = std::to_string(n)});
    ASSERT_EQ(plans.size(), 16u);
    EXPECT_EQ(plans.front().fingerprint, "2");
    EXPECT_EQ(plans.back().fingerprint, "17");
    // Fingerprint "5" is already in the list, so its old entry goes and the new one is added at
    // the back. The size stays 16, nothing else is pushed out, and "2" remains the oldest.
    keep_resume_plan(plans, ResumePlanEntry{.fingerprint = "5", .start_line = 9});
    ASSERT_EQ(plans.size(), 16u);
    EXPECT_EQ(plans.front().fingerprint, "2");
    EXPECT_EQ(plans.back().fingerprint, "5");
    EXPECT_EQ(plans.back().start_line, 9u);
    EXPECT_EQ(std::ranges::count_if(plans, [](const auto& plan) { return plan.fingerprint == "5"; }), 1);
}

struct LinkZCase {
    std::string name;
    double z;
    std::string text;
    // Whether the JSON number must be stored as an integer; false also covers the values that
    // become null.
    bool integer;
};

class LinkMachineZ : public ::testing::TestWithParam<LinkZCase> {};

TEST_P(LinkMachineZ, IsAnIntegerOnlyWhenWholeAndExact) {
    const auto value = link_machine_z_json(GetParam().z);
    EXPECT_EQ(json::write_value(value), GetParam().text);
    // The is_number test comes first because NaN and infinity turn into null, which has no number
    // to ask.
    EXPECT_EQ(value.is_number() && value.as_number().is_integer(), GetParam().integer);
}

// 12 and -40 are whole and become integers, 12.5 does not. Two to the 53rd is whole too, but from
// there on a double no longer tells neighbours apart (adding 1 rounds back to the same value), so
// the limit itself is already excluded. JSON has no NaN or infinity, hence null.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkMachineZ,
    ::testing::Values(LinkZCase{"Twelve", 12, "12", true}, LinkZCase{"TwelveAndAHalf", 12.5, "12.5", false},
                      LinkZCase{"Negative", -40, "-40", true},
                      LinkZCase{"TwoToThe53", 9007199254740992.0, json::write_value(json::Value(9007199254740992.0)), false},
                      LinkZCase{"NotANumber", std::nan(""), "null", false},
                      LinkZCase{"Infinite", std::numeric_limits<double>::infinity(), "null", false}),
    [](const auto& info) { return info.param.name; });

// "job:startFrom": the start line goes alone; the program starts only once
// the controller took it.
class StartFromTest : public JobResumeTest {
protected:
    std::string fingerprint;

    void SetUp() override {
        JobResumeTest::SetUp();
        const auto answer = plan_for(R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":4})");
        fingerprint = json::parse(answer).value().as_array().at(1).find("fingerprint")->as_string();
        // Drops whatever was sent during the setup, so the tests count only the commands their own
        // start request causes.
        h.link->sent.clear();
    }
    // The line is pasted in as raw JSON, while the fingerprint is put between quotes and must need
    // no escaping.
    std::string start_from(std::string_view fingerprint_text, std::string_view line = "4") {
        return ask("job:startFrom", std::string(R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":)") +
                                        std::string(line) + R"(,"fingerprint":")" + std::string(fingerprint_text) + "\"}");
    }
    // Finds the id the hub put on its start-line command; a test's reply has to carry it to be
    // matched to the waiting start. EXPECT is used because ASSERT cannot leave a function that
    // returns a value, so an empty list gives 0 instead of being indexed.
    std::uint64_t start_line_reply_id() {
        const auto lines = testing::commands_of<cc::command::SetStartLine>(h.sent());
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? 0 : lines[0].reply.id;
    }
};

TEST_F(StartFromTest, ANamedPlanStartsOnceTheControllerTookItsLine) {
    EXPECT_EQ(start_from(fingerprint), "");
    const auto lines = testing::commands_of<cc::command::SetStartLine>(h.sent());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, 4u);
    EXPECT_FALSE(lines[0].preamble.empty());
    EXPECT_TRUE(lines[0].reply.wanted);
    EXPECT_TRUE(testing::commands_of<cc::command::StartProgram>(h.sent()).empty());
    // While the controller has not replied, the preamble exists only in the command. The hub takes
    // it over together with the program start, so a refused line leaves none behind.
    EXPECT_TRUE(h.hub.resume_preamble.empty());

    // A reply without an error text means the controller took the line. That one event sends the
    // program start, stores the preamble and answers the client.
    hub_fan_out_controller_event(h.hub, ev::Reply{lines[0].reply.id, std::nullopt});
    EXPECT_EQ(testing::commands_of<cc::command::StartProgram>(h.sent()).size(), 1u);
    EXPECT_EQ(h.hub.resume_preamble, lines[0].preamble);
    ASSERT_TRUE(last_ack->answered());
    EXPECT_EQ(text_of(last_ack->answers[0]), "[null]");
}

TEST_F(StartFromTest, ARefusedLineStartsNothing) {
    EXPECT_EQ(start_from(fingerprint), "");
    // The reply carries an error text, which goes to the client unchanged as the first argument, a
    // plain string and not an object with a code.
    hub_fan_out_controller_event(h.hub, ev::Reply{start_line_reply_id(), "No line 4 to start from in the loaded program"});
    EXPECT_TRUE(testing::commands_of<cc::command::StartProgram>(h.sent()).empty());
    EXPECT_TRUE(h.hub.resume_preamble.empty());
    ASSERT_TRUE(last_ack->answered());
    EXPECT_EQ(text_of(last_ack->answers[0]), R"(["No line 4 to start from in the loaded program"])");
}

TEST_F(StartFromTest, IsRefusedWhileAJobRuns) {
    // The plan is still valid here, so the running workflow alone causes the refusal, and not even
    // the start line may go out.
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    EXPECT_EQ(start_from(fingerprint),
              R"([{"code":"jobInProgress","message":"The job is running: stop it before changing it."}])");
    EXPECT_TRUE(h.sent().empty());
}

struct UnplannedCase {
    std::string name;
    std::string payload;
};

class UnplannedStarts : public StartFromTest, public ::testing::WithParamInterface<UnplannedCase> {};

TEST_P(UnplannedStarts, AreNotCurrent) {
    std::string payload = GetParam().payload;
    // The 13 is the length of "{fingerprint}". The real value is known only once SetUp has
    // planned, so it cannot stand in the table; payloads without the placeholder stay as they are.
    if (auto at = payload.find("{fingerprint}"); at != std::string::npos) payload.replace(at, 13, fingerprint);
    EXPECT_EQ(ask("job:startFrom", payload),
              R"([{"code":"planNotCurrent","message":"This start line was not planned for the loaded program: check its plan again."}])");
    EXPECT_TRUE(h.sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnplannedStarts,
    ::testing::Values(
        UnplannedCase{"UnknownFingerprint", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":4,"fingerprint":"ab"})"},
        UnplannedCase{"AnotherLine", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":5,"fingerprint":"{fingerprint}"})"},
        UnplannedCase{"NoFingerprintForALine", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":4})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StartFromTest, AnotherLoadedProgramIsNotCurrent) {
    auto other = h.store_program("G0 Z9\n");
    // Request and kept plan still agree on fingerprint and line; only the loaded program differs.
    // A matching plan is therefore not enough: it must belong to the program that is loaded now.
    h.hub.loaded_program = LoadedProgram{"other", json::Value(json::Object{}), other};
    EXPECT_EQ(start_from(fingerprint),
              R"([{"code":"planNotCurrent","message":"This start line was not planned for the loaded program: check its plan again."}])");
}

TEST_F(StartFromTest, TheFirstPieceFromItsStartNeedsNoPlan) {
    EXPECT_EQ(ask("job:startFrom", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1})"), "");
    const auto id = start_line_reply_id();
    EXPECT_EQ(testing::commands_of<cc::command::SetStartLine>(h.sent())[0].line, 1u);
    hub_fan_out_controller_event(h.hub, ev::Reply{id, std::nullopt});
    EXPECT_EQ(testing::commands_of<cc::command::StartProgram>(h.sent()).size(), 1u);
    EXPECT_TRUE(h.hub.resume_preamble.empty());
}

// A job of one piece needs no piece named: the plan and the start from it
// take the first.
TEST_F(StartFromTest, APlanAndItsStartWithoutAPieceAreForTheFirst) {
    const auto answer = plan_for(R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"line":4})");
    const auto values = json::parse(answer).value();
    ASSERT_TRUE(values.as_array().at(0).is_null()) << answer;
    const auto& plan = values.as_array().at(1);
    EXPECT_EQ(json::write_value(*plan.find("piece")), "1");
    h.link->sent.clear();
    // The plan request left the piece out and this one sends null; both must mean piece 1, or the
    // start would not match the plan just kept.
    EXPECT_EQ(ask("job:startFrom", R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":null,"line":4,"fingerprint":")" +
                                       plan.find("fingerprint")->as_string() + "\"}"),
              "");
    const auto lines = testing::commands_of<cc::command::SetStartLine>(h.sent());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, 4u);
}

// A machine that may not stand where the job's last run left it: the plan
// says so first among its warnings, and a start from a line waits until the
// machine was homed or given its work zero since; the plan's fingerprint is
// no such proof.
struct DoubtCase {
    std::string name;
    std::string run;  // the job's "run" object
    // What happens between the end of the run and the plan; it may send the hub an event, change
    // the snapshot, or do nothing.
    std::function<void(Hub&, machine::ControllerSnapshot&)> meanwhile;
    std::string kind;  // the plan's first warning's kind; empty: no doubt
};

class PositionDoubts : public StartFromTest, public ::testing::WithParamInterface<DoubtCase> {
protected:
    void SetUp() override {
        // Calls the base fixture's setup and passes over StartFromTest's, which would plan at
        // once. Here the plan may be made only after the run is stored and the change has
        // happened.
        JobResumeTest::SetUp();
        h.set_snapshot([](machine::ControllerSnapshot& s) {
            // The same offsets as the work zero in kStoppedRun, so a case that changes nothing
            // raises no doubt.
            s.status.work_offset = std::vector<std::string>{"-100.000", "-50.000", "-20.000"};
        });
        h.hub.loaded_job->job.run = json::parse(GetParam().run).value();
        h.set_snapshot([&](machine::ControllerSnapshot& s) { GetParam().meanwhile(h.hub, s); });
        const auto answer = plan_for(R"({"id":"5d0c3e1a-8b7f-4a52-9e61-2f3b4c5d6e7f","revision":3,"piece":1,"line":4})");
        plan = json::parse(answer).value().as_array().at(1);
        fingerprint = plan.find("fingerprint")->as_string();
        h.link->sent.clear();
    }
    // Gives "" both for a missing and for an empty warnings list, which matches the empty kind of
    // a case without doubt.
    std::string first_warning_kind() const {
        const auto* warnings = plan.find("warnings");
        if (warnings == nullptr || warnings->as_array().empty()) return "";
        return warnings->as_array().front().find("kind")->as_string();
    }
    json::Value plan;
};

// A run that was stopped with the machine still known: not homed, with G54 at -100, -50, -20.
// Cases that use it get their doubt from what happens afterwards.
constexpr std::string_view kStoppedRun =
    R"({"state":"interrupted","reason":"stopped","machineLost":false,"homed":false,)"
    R"("workZero":{"wcs":"G54","wco":[-100,-50,-20]}})";

TEST_P(PositionDoubts, WarnTheResumeAndHoldItsStartUntilTheMachineIsSetAgain) {
    EXPECT_EQ(first_warning_kind(), GetParam().kind);
    if (GetParam().kind.empty()) {
        // Without a doubt the start is accepted straight away and waits for the controller, so
        // there is no answer yet.
        EXPECT_EQ(start_from(fingerprint), "");
        return;
    }
    EXPECT_THAT(plan.find("warnings")->as_array().front().find("message")->as_string(),
                ::testing::HasSubstr("home the machine and check the work zero"));
    const auto refused = start_from(fingerprint);
    EXPECT_THAT(refused, ::testing::HasSubstr(R"("code":"positionUnconfirmed")"));
    EXPECT_THAT(refused, ::testing::HasSubstr("home the machine and check the work zero"));
    EXPECT_TRUE(h.sent().empty());
    // A program line that sets the zero is the run's own, not the operator's.
    hub_fan_out_controller_event(h.hub, ev::DataWritten{cc::WriteOrigin::Sender, {'G', '9', '2', ' ', 'X', '0', '\n'}});
    EXPECT_THAT(start_from(fingerprint), ::testing::HasSubstr("positionUnconfirmed"));
    hub_fan_out_controller_event(h.hub, ev::HomingChanged{false, true});
    // The same fingerprint is accepted after the homing: the doubt held back the start but did not
    // make the plan invalid, so no new plan is needed.
    EXPECT_EQ(start_from(fingerprint), "");
}

// The doubt can come from an event (a restart), from the run's own record (the machine was lost,
// or it was homed then and is not now), or from comparing work zeros. X going from -100 to 260 is
// such a change, and so is G55 in place of G54 even though the offsets are equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionDoubts,
    ::testing::Values(
        DoubtCase{"NothingChanged", std::string(kStoppedRun), [](Hub&, machine::ControllerSnapshot&) {}, ""},
        DoubtCase{"TheControllerRestartedSince", std::string(kStoppedRun),
                  [](Hub& hub, machine::ControllerSnapshot&) {
                      hub_fan_out_controller_event(hub, ev::ControllerRestarted{false, false});
                  },
                  "positionLost"},
        DoubtCase{"TheRunEndedWithTheMachineLost",
                  R"({"state":"interrupted","reason":"disconnected","machineLost":true})",
                  [](Hub&, machine::ControllerSnapshot&) {}, "positionLost"},
        DoubtCase{"AnotherWorkOffset", std::string(kStoppedRun),
                  [](Hub&, machine::ControllerSnapshot& s) {
                      s.status.work_offset = std::vector<std::string>{"260.000", "180.000", "-20.000"};
                  },
                  "workZeroChanged"},
        DoubtCase{"AnotherCoordinateSystem", std::string(kStoppedRun),
                  [](Hub&, machine::ControllerSnapshot& s) {
                      s.parser_state.groups = {cc::ModalGroup{"wcs", {"G55"}}};
                  },
                  "workZeroChanged"},
        DoubtCase{"NoLongerHomed",
                  R"({"state":"interrupted","reason":"stopped","machineLost":false,"homed":true,)"
                  R"("workZero":{"wcs":"G54","wco":[-100,-50,-20]}})",
                  [](Hub&, machine::ControllerSnapshot&) {}, "homingChanged"}),
    [](const auto& info) { return info.param.name; });

// The operator's own line that sets the work zero tells the machine where it
// is, as a homing does; one that only reads or clears does not.
TEST_F(StartFromTest, AWorkZeroTheOperatorSetsAfterARestartLetsTheResumeStart) {
    // The restart comes after the plan was made and kept, so the doubt is checked again at the
    // start and not only while planning.
    hub_fan_out_controller_event(h.hub, ev::ControllerRestarted{false, false});
    const auto write = [&](cc::WriteOrigin origin, std::string_view text) {
        hub_fan_out_controller_event(h.hub, ev::DataWritten{origin, std::vector<std::uint8_t>(text.begin(), text.end())});
    };
    write(cc::WriteOrigin::Client, "G92.1\n");
    // Neither line sets a work zero: G92.1 clears an offset and G10 L1 writes a tool offset.
    // Coming from the operator is not enough, so the start is still refused.
    write(cc::WriteOrigin::Feeder, "G10 L1 P1 Z5\n");
    EXPECT_THAT(start_from(fingerprint), ::testing::HasSubstr("positionUnconfirmed"));
    // G10 L20 makes the present position read as the given values, here X0 Y0 in the first
    // coordinate system, which settles where the machine is. The trailing comment in the line must
    // not hide the command.
    write(cc::WriteOrigin::Feeder, "G10 L20 P1 X0 Y0 (here)\n");
    EXPECT_EQ(start_from(fingerprint), "");
}

}  // namespace
}  // namespace tessaline::hub
