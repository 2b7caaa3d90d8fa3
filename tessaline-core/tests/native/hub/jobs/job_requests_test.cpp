// The job requests on the hub: their error answers byte for byte, a job made
// from a stored program, its revisions and kept files, its unload, and the
// outcomes of its product validation.

#include "native/hub/jobs/job_requests.hpp"

#include "tests/native/hub/hub_test_values.hpp"
#include "native/hub/hub.hpp"
#include "native/hub/jobs/job_runner.hpp"
#include "history/record_run.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

namespace ev = cc::event;
using testing::AckRecord;
using testing::HubHarness;
using testing::recording_ack;


// Reads in binary mode so that the comparison is byte for byte on any platform. A file that is not
// there reads as "".
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would be found at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}


// Drives the hub as its surroundings would: requests come in through ask(), and the helpers play
// the workers and the controller by taking queued work out of the hub and handing back its result.
// Nothing completes on its own, so a test decides what happens between a request and its
// completion.
class JobRequestsTest : public ::testing::Test {
protected:
    HubHarness h;
    // The text is 17 bytes in 2 lines, the numbers expected in the job file and used as the
    // defaults of validate().
    job::ProgramHandle program = h.store_program("G0 X1\nG1 X2 F100\n");

    void SetUp() override {
        h.connect("s1");
        h.open_port(std::string(kPort));
        h.hub.recipients.insert("s1");
    }

    // One request from s1; the answer the acknowledgement received, as JSON
    // text, or "" when none came.
    std::string ask(std::string_view event, std::string_view payload) {
        // The record is shared with the acknowledgement, because a queued request may be answered
        // after this function has returned.
        auto record = std::make_shared<AckRecord>();
        hub_job_request(h.hub, native::message::JobRequest{h.socket("s1"), std::string(event), parsed(payload),
                                                            recording_ack(record), {}});
        if (!record->answered()) return "";
        return json::write_value(json::Value(record->answers.front()));
    }
    // Fills in the id of the job loaded at the moment of the call. Without a job the id becomes
    // "none", so the payload stays valid JSON and simply matches no job.
    std::string with_job(std::string_view payload) const {
        return replace_all(std::string(payload), "{id}", h.hub.loaded_job ? h.hub.loaded_job->job.id : "none");
    }

    // The completion of a queued creation: the analysis, then the load.
    void complete_creation() {
        // A failed ASSERT leaves this helper but not the test that called it, which is why callers
        // check loaded_job themselves.
        ASSERT_EQ(h.hub.work.program_analyses.size(), 1u);
        // The request is moved out and the queue cleared before the result is delivered, so that
        // work queued by the completion is not wiped.
        auto request = std::move(h.hub.work.program_analyses.front());
        h.hub.work.program_analyses.clear();
        hub_on_program_analysed(h.hub, ProgramAnalysisResult{std::move(request), job::ProgramScan{}});
        // A refused creation puts no load in flight; there is then no program for the controller
        // to report.
        if (h.hub.loads_in_flight.empty()) return;
        // The event takes its name from the load at the front, so it matches the load that the hub
        // is waiting for.
        hub_fan_out_controller_event(h.hub, ev::ProgramLoaded{2, h.hub.loads_in_flight.front().options.name});
    }
    // Makes a job from the stored program; the creation's answer.
    std::string create_job() {
        // Does not go through ask(): the answer comes only after complete_creation(), so the
        // record must still be at hand then.
        auto record = std::make_shared<AckRecord>();
        hub_job_request(h.hub, native::message::JobRequest{
                                   h.socket("s1"), "job:create",
                                   parsed(R"({"port":"/dev/ttyACM0","from":{"kind":"source","sha256":")" +
                                          program.sha256() + "\"}}"),
                                   recording_ack(record), {}});
        complete_creation();
        return record->answered() ? json::write_value(json::Value(record->answers.front())) : "";
    }
    // The validation of the loaded job's revision comes back with a product.
    void validate(std::uint64_t size = 17, std::optional<std::uint64_t> revision = std::nullopt) {
        ASSERT_FALSE(h.hub.work.product_builds.empty());
        // The newest build belongs to the current revision; older ones still in the queue are
        // dropped with it.
        auto request = std::move(h.hub.work.product_builds.back());
        h.hub.work.product_builds.clear();
        if (revision) request.revision = *revision;
        ProductSummary summary;
        summary.size = size;
        summary.lines = 2;
        // The jobs validated here have no operations, so their product is the source itself and
        // carries its checksum.
        summary.checksum = program.sha256();
        // The three parts are 1.5, 0.5 and 0.25 seconds, which add up to 2.25 in the job's
        // estimate.
        summary.estimate.feed_seconds = 1.5;
        summary.estimate.rapid_seconds = 0.5;
        summary.estimate.other_seconds = 0.25;
        hub_on_product_built(h.hub, ProductBuildResult{std::move(request), std::move(summary)});
    }
    // Needs a loaded job, since the path is built from its id. After an unload the id must have
    // been copied beforehand.
    std::filesystem::path job_file() const { return h.dir / "jobs" / (h.hub.loaded_job->job.id + ".json"); }
    // Changes the workflow state in the snapshot and nothing else: no start is requested, so the
    // job's own run stays empty.
    void set_running() {
        h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Running; });
    }
};

TEST_F(JobRequestsTest, ACreationFromAStoredProgramAnswersItsIdAndWritesTheJobFile) {
    const auto answer = create_job();
    ASSERT_TRUE(h.hub.loaded_job.has_value());
    const auto& id = h.hub.loaded_job->job.id;
    EXPECT_EQ(answer, R"([null,{"id":")" + id + R"(","revision":1}])");
    EXPECT_EQ(id.size(), 36u);

    // The expected start of the file holds "{id}" as a placeholder because the id is made anew for
    // each job. The name is the program's sha256, as the request gave none, and both times are
    // equal in the first revision.
    const auto expected = R"({"version":1,"id":"{id}","revision":1,"port":"/dev/ttyACM0","name":")" + program.sha256() +
                          R"(","context":null,"createdAt":1700000000000,"updatedAt":1700000000000,"source":{"version":1,"kind":"file","sha256":")" +
                          program.sha256() + R"(","size":17,"lines":2,)";
    const auto bytes = read_text(job_file());
    // The placeholder has 4 characters and the id 36, so the compared prefix is 32 characters
    // longer than the unfilled text.
    EXPECT_EQ(bytes.substr(0, expected.size() - 4 + id.size()), replace_all(expected, "{id}", id));
    // The middle of the file is not compared; its end shows that a new job starts with an empty
    // recipe, a pending product and no run.
    EXPECT_TRUE(bytes.ends_with(R"("recipe":{"version":1,"operations":[]},"product":{"state":"pending","engine":1},"run":null})"))
        << bytes;

    const auto& events = h.delivered("s1");
    // Must be an ASSERT: the lines below index the last two events.
    ASSERT_GE(events.size(), 2u);
    // The job is announced, then the estimate its analysis brought along.
    EXPECT_EQ(events.back().event, "sender:status");
    EXPECT_NE(events.back().args.at(0).find("estimatedTime"), nullptr);
    const auto& announced = events[events.size() - 2];
    EXPECT_EQ(announced.event, "job:changed");
    const auto& changed = announced.args.at(0);
    EXPECT_EQ(json::write_value(*changed.find("version")), "1");
    // The announcement carries the same document that job_document_json gives for the loaded job,
    // so a client needs no second request to show it.
    EXPECT_EQ(*changed.find("job"), job_document_json(h.hub.loaded_job->job));
    EXPECT_EQ(h.hub.job_changes, 1u);
    // The clone is checked for null before its job is compared, because the next line dereferences
    // it.
    ASSERT_NE(clone_job_revision(h.hub), nullptr);
    EXPECT_EQ(clone_job_revision(h.hub)->job, h.hub.loaded_job->job);
}

TEST_F(JobRequestsTest, ASourceNamedInCapitalsIsFoundAndNamedInLowerCase) {
    std::string upper = program.sha256();
    // The cast to unsigned char is required, since std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The empty answer means that the creation was accepted and is waiting for its analysis; a
    // refusal would have been answered at once.
    EXPECT_EQ(ask("job:create", R"({"port":"/dev/ttyACM0","from":{"kind":"source","sha256":")" + upper + "\"}}"), "");
    complete_creation();
    ASSERT_TRUE(h.hub.loaded_job.has_value());
    // The name comes from the sha256 too, so it shows that the capitals were not carried over into
    // the job.
    EXPECT_EQ(h.hub.loaded_job->job.name, program.sha256());
}

TEST_F(JobRequestsTest, ACreationWhosePortWasReplacedMeanwhileIsRefused) {
    EXPECT_EQ(ask("job:create", R"({"port":"/dev/ttyACM0","from":{"kind":"source","sha256":")" + program.sha256() + "\"}}"),
              "");
    // The creation has passed its port check by now. Opening another port makes the analysis
    // arrive for a port that is no longer the open one.
    h.open_port("/dev/ttyUSB1", 115200, 2);
    auto request = std::move(h.hub.work.program_analyses.front());
    auto record = std::make_shared<AckRecord>();
    // The record made inside ask() cannot be reached from here, so the late answer is caught by
    // putting a new acknowledgement on the request.
    request.requester.ack = recording_ack(record);
    hub_on_program_analysed(h.hub, ProgramAnalysisResult{std::move(request), job::ProgramScan{}});
    ASSERT_TRUE(record->answered());
    EXPECT_EQ(json::write_value(json::Value(record->answers[0])),
              R"([{"code":"notConnected","message":"Serial port \"/dev/ttyACM0\" not accessible"}])");
    // The refusal comes before anything is sent to the controller: neither a load nor a job is
    // left behind.
    EXPECT_TRUE(h.hub.loads_in_flight.empty());
    EXPECT_FALSE(h.hub.loaded_job.has_value());
}

TEST_F(JobRequestsTest, AnUpdateKeepsTheRevisionItReplacesAndNamesItsDevice) {
    create_job();
    // The update overwrites this file, so its bytes are read first and compared with the kept copy
    // afterwards.
    const auto first = read_text(job_file());
    EXPECT_EQ(ask("job:update", with_job(R"({"id":"{id}","baseRevision":1,"recipe":{"version":1,"operations":[]}})")),
              R"([null,{"revision":2}])");
    const auto& job = h.hub.loaded_job->job;
    // A replaced revision is kept in a directory named after the job, in a file named after its
    // number.
    EXPECT_EQ(read_text(h.dir / "jobs" / job.id / "1.json"), first);
    ASSERT_TRUE(job.updated_by.has_value());
    EXPECT_EQ(job.updated_by->device_name, "Phone s1");
    // The old product belongs to the old recipe, so an update puts a fresh one in its place.
    EXPECT_EQ(job.product, job::Product{});
    // Revision 1 is behind and the product is not ready either. The stale revision is reported
    // first, with the number and device a client needs to catch up.
    EXPECT_EQ(ask("job:check", with_job(R"({"id":"{id}","revision":1})")),
              R"([{"code":"staleRevision","message":"Phone s1 just changed this job. Here is its version.","revision":2,"updatedBy":"Phone s1"}])");
    EXPECT_EQ(ask("job:check", with_job(R"({"id":"{id}","revision":2})")),
              R"([{"code":"notReady","message":"This job is not ready yet."}])");
}

TEST_F(JobRequestsTest, AnUnloadAnswersNullAnnouncesItAndRemovesTheFiles) {
    create_job();
    // Copied, not referenced: the job is gone after the unload, but its id is still needed for the
    // paths and answers below.
    const auto id = h.hub.loaded_job->job.id;
    // The update leaves a kept revision behind. Without it there would be no directory for the
    // unload to remove, and the check on it would prove nothing.
    ask("job:update", with_job(R"({"id":"{id}","baseRevision":1,"recipe":{"version":1,"operations":[]}})"));
    // Drops the events of the creation and the update, so that the unload's single event can be
    // counted.
    h.forget_deliveries();
    EXPECT_EQ(ask("job:unload", R"({"id":")" + id + "\"}"), "[null,null]");
    EXPECT_FALSE(h.hub.loaded_job.has_value());
    EXPECT_FALSE(std::filesystem::exists(h.dir / "jobs" / (id + ".json")));
    EXPECT_FALSE(std::filesystem::exists(h.dir / "jobs" / id));
    const auto& events = h.delivered("s1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "job:unloaded");
    EXPECT_EQ(json::write_value(events[0].args.at(0)), R"({"id":")" + id + R"(","version":1})");
    // The program is also taken out of the controller, and only once.
    EXPECT_EQ(testing::commands_of<cc::command::UnloadProgram>(h.sent()).size(), 1u);
    // A repeated unload is answered as an unknown job, not as a second success.
    EXPECT_EQ(ask("job:unload", R"({"id":")" + id + "\"}"),
              R"([{"code":"notFound","message":"This job is no longer on the server."}])");
}

TEST_F(JobRequestsTest, AReadyProductIsCheckedAndAStartNamesTheFingerprint) {
    create_job();
    // The check needs a ready product; before this step it would be answered with notReady.
    validate();
    const auto& product = *h.hub.loaded_job->job.product;
    EXPECT_EQ(product.state, job::ProductState::Ready);
    // 1.5 + 0.5 + 0.25 seconds from validate() make 2.25.
    EXPECT_EQ(json::write_value(*product.estimate), R"({"seconds":2.25,"version":1})");
    const auto checksum = program.sha256();
    EXPECT_EQ(ask("job:check", with_job(R"({"id":"{id}","revision":1,"checksum":"0"})")),
              R"([{"code":"checksumMismatch","message":"This is not the program of this revision."}])");
    const auto checked = ask("job:check", with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + "\"}"));
    // An answer is an array with the error first and the result second. The element is copied,
    // since the parsed array is a temporary that ends with this line.
    const auto answer = parsed(checked).as_array().at(1);
    const auto fingerprint = answer.find("fingerprint")->as_string();
    EXPECT_EQ(ask("job:check", with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + "\"}")), checked)
        << "nothing changed, the same fingerprint";

    // This start names no fingerprint, so it is refused even though no warning changed. The
    // refusal brings the current fingerprint and warnings, which are those of the check above.
    const auto changed = ask("job:start", with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + "\"}"));
    EXPECT_EQ(changed, R"([{"code":"checkChanged","fingerprint":")" + fingerprint +
                           R"(","message":"The warnings changed since you checked this job.","warnings":)" +
                           json::write_value(*answer.find("warnings")) + "}]");

    // The answer is compared with the earlier one as a whole, so the workflow state must not enter
    // the fingerprint or the warnings.
    set_running();
    EXPECT_EQ(ask("job:check", with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + "\"}")), checked)
        << "a check is answered while a job runs";
    // The fingerprint is right this time, which leaves the running job as the reason for the
    // refusal.
    EXPECT_EQ(ask("job:start", with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + R"(","check":")" +
                                        fingerprint + "\"}")),
              R"([{"code":"jobInProgress","message":"The job is running: stop it before changing it."}])");
    h.set_snapshot([](auto& s) { s.workflow = cc::WorkflowState::Idle; });
    EXPECT_EQ(ask("job:start", with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + R"(","check":")" +
                                        fingerprint + "\"}")),
              "")
        << "the start is answered by its completion";
    // An accepted start first queues the preparation of its program, named by the product's
    // checksum; nothing has been started yet.
    ASSERT_EQ(h.hub.work.program_preparations.size(), 1u);
    EXPECT_EQ(h.hub.work.program_preparations[0].checksum, checksum);
    // A start counts as activity by hand and is stamped with the harness's clock.
    EXPECT_EQ(h.hub.last_manual_activity_at, h.now);
}

TEST_F(JobRequestsTest, OnlyTheOutcomeOfTheCurrentRevisionIsApplied) {
    create_job();
    // Takes over the build of revision 1 and leaves the queue empty, so that its result can be
    // delivered late.
    auto first = std::move(h.hub.work.product_builds);
    h.hub.work.product_builds.clear();
    ask("job:update", with_job(R"({"id":"{id}","baseRevision":1,"recipe":{"version":1,"operations":[]}})"));
    ASSERT_EQ(first.size(), 1u);
    // The outcome still names revision 1 while the job is at 2. Applying it would mark the new
    // recipe as ready with the old recipe's product.
    hub_on_product_built(h.hub, ProductBuildResult{std::move(first.front()), ProductSummary{}});
    EXPECT_EQ(h.hub.loaded_job->job.product->state, job::ProductState::Pending) << "the first revision's is dropped";
    // Takes the build that the update queued, showing that the dropped outcome did not use up the
    // current one.
    validate();
    EXPECT_EQ(h.hub.loaded_job->job.product->state, job::ProductState::Ready);
}

// The size that a build reports, and whether the hub accepts it as a product.
struct SizeCase {
    std::string name;
    std::uint64_t size;
    bool ready;
};

class ProductSizeTest : public JobRequestsTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ProductSizeTest, AProductAboveTheLimitIsRefused) {
    create_job();
    // The size is only a number in the summary; no program of that length is made.
    validate(GetParam().size);
    const auto& job = h.hub.loaded_job->job;
    if (GetParam().ready) {
        EXPECT_EQ(job.product->state, job::ProductState::Ready);
        EXPECT_EQ(job.product->size, GetParam().size);
        return;
    }
    // The summary did hold a size and a checksum. A refused product must keep neither, or a start
    // could name a checksum of a program that was turned down.
    EXPECT_EQ(job.product->state, job::ProductState::Failed);
    EXPECT_FALSE(job.product->size.has_value());
    EXPECT_FALSE(job.product->checksum.has_value());
    EXPECT_FALSE(job.description.has_value());
    EXPECT_EQ(json::write_value(*job.product->error),
              R"({"code":"tooLarge","message":"This job's program would be larger than 1024 MB: repeat it fewer times, or correct it with a looser arc tolerance."})");
}

// 1024 MB are 1024 x 1024 x 1024 = 1073741824 bytes. That size is still accepted, and one byte
// more is refused.
INSTANTIATE_TEST_SUITE_P(Limit, ProductSizeTest,
                         ::testing::Values(SizeCase{"AtTheLimit", 1073741824, true},
                                           SizeCase{"OneByteAbove", 1073741825, false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The error table

enum class Before { NoJob, Job, ReadyJob, RunningJob, NoPort };

// One request that must be refused, with the state it meets and the exact text of its answer.
struct ErrorCase {
    std::string name;
    Before before;
    std::string event;
    std::string payload;  // "{id}" is the loaded job's id, "{sha}" the stored program's
    std::string answer;
};

class JobErrorTest : public JobRequestsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(JobErrorTest, AnswersItsErrorAlone) {
    const auto& c = GetParam();
    // SetUp has opened the port in each case, so a job can be created here; NoPort closes it again
    // below.
    if (c.before != Before::NoJob && c.before != Before::NoPort) create_job();
    if (c.before == Before::ReadyJob) validate();
    if (c.before == Before::RunningJob) set_running();
    if (c.before == Before::NoPort) h.hub.open_port.reset();
    // A copy of the job, not a reference, so that a change made by the refused request would show
    // in the comparison.
    const auto before = h.hub.loaded_job ? std::optional<job::Job>(h.hub.loaded_job->job) : std::nullopt;
    // The id is filled in first and the sha256 second. "{sha}" works without a loaded job because
    // the program is stored by the fixture.
    EXPECT_EQ(ask(c.event, replace_all(with_job(c.payload), "{sha}", program.sha256())), c.answer);
    EXPECT_EQ(h.hub.loaded_job ? std::optional<job::Job>(h.hub.loaded_job->job) : std::nullopt, before)
        << "a refused request changes nothing";
    // A refused creation must not leave an analysis in the queue, whose completion would load the
    // job after all.
    EXPECT_TRUE(h.hub.work.program_analyses.empty());
    // Refusals are logged as well: the last entry names the event as it was sent, even an unknown
    // one, and holds the refusal.
    ASSERT_FALSE(h.hub.intent_log.empty());
    EXPECT_EQ(h.hub.intent_log.back().command, c.event);
    EXPECT_TRUE(h.hub.intent_log.back().refusal.has_value());
}

const std::string kNotFound = R"([{"code":"notFound","message":"This job is no longer on the server."}])";
// updatedBy is null and the message names no device, because a job in its first revision has not
// been updated by one.
const std::string kStale =
    R"([{"code":"staleRevision","message":"This job changed since. Here is its version.","revision":1,"updatedBy":null}])";
const std::string kInProgress = R"([{"code":"jobInProgress","message":"The job is running: stop it before changing it."}])";

// Several payloads break more than one rule and so fix the order of the checks. CreateWhileRunning
// has no "from", yet the running job is reported. StartOldRevision has no checksum, yet the
// revision is. Numbers are read strictly: a base revision given as the text "1" is as stale as a
// missing one. Event names and source kinds are compared with their case.
INSTANTIATE_TEST_SUITE_P(
    Table, JobErrorTest,
    ::testing::Values(
        ErrorCase{"UnknownEvent", Before::Job, "job:Check", R"({"id":"{id}"})",
                  R"([{"code":"invalidRequest","message":"Unknown request: job:Check"}])"},
        ErrorCase{"OneLetterOff", Before::Job, "job:creat", "{}",
                  R"([{"code":"invalidRequest","message":"Unknown request: job:creat"}])"},
        ErrorCase{"PayloadNoObject", Before::Job, "job:update", "[1]", kNotFound},
        ErrorCase{"OtherId", Before::Job, "job:check", R"({"id":"other","revision":1})", kNotFound},
        ErrorCase{"NoJobLoaded", Before::NoJob, "job:unload", R"({"id":"x"})", kNotFound},
        ErrorCase{"UpdateWithoutBase", Before::Job, "job:update", R"({"id":"{id}"})", kStale},
        ErrorCase{"UpdateWithTextBase", Before::Job, "job:update", R"({"id":"{id}","baseRevision":"1"})", kStale},
        ErrorCase{"CheckPending", Before::Job, "job:check", R"({"id":"{id}","revision":1})",
                  R"([{"code":"notReady","message":"This job is not ready yet."}])"},
        ErrorCase{"StartWrongChecksum", Before::ReadyJob, "job:start", R"({"id":"{id}","revision":1,"checksum":"ab"})",
                  R"([{"code":"checksumMismatch","message":"This is not the program of this revision."}])"},
        ErrorCase{"StartOldRevision", Before::ReadyJob, "job:start", R"({"id":"{id}","revision":0})", kStale},
        ErrorCase{"ResumePlanOldRevision", Before::Job, "job:resumePlan", R"({"id":"{id}"})", kStale},
        ErrorCase{"UpdateWhileRunning", Before::RunningJob, "job:update", R"({"id":"{id}","baseRevision":1})",
                  kInProgress},
        ErrorCase{"UnloadWhileRunning", Before::RunningJob, "job:unload", R"({"id":"{id}"})", kInProgress},
        ErrorCase{"CreateWhileRunning", Before::RunningJob, "job:create", R"({"port":"/dev/ttyACM0"})", kInProgress},
        ErrorCase{"StartFromWhileRunning", Before::RunningJob, "job:startFrom", R"({"id":"{id}","revision":1})",
                  kInProgress},
        ErrorCase{"CreateWithoutPort", Before::Job, "job:create", "{}",
                  R"([{"code":"notConnected","message":"Serial port \"\" not accessible"}])"},
        ErrorCase{"CreateWithNoPortOpen", Before::NoPort, "job:create",
                  R"({"port":"/dev/ttyACM0","from":{"kind":"source","sha256":"{sha}"}})",
                  R"([{"code":"notConnected","message":"Serial port \"/dev/ttyACM0\" not accessible"}])"},
        ErrorCase{"CreateKindInCapitals", Before::NoJob, "job:create",
                  R"({"port":"/dev/ttyACM0","from":{"kind":"Source","sha256":"{sha}"}})",
                  R"([{"code":"invalidRequest","message":"A job is created from a source, a watched file or a macro."}])"},
        ErrorCase{"CreateWithoutFrom", Before::NoJob, "job:create", R"({"port":"/dev/ttyACM0"})",
                  R"([{"code":"invalidRequest","message":"A job is created from a source, a watched file or a macro."}])"},
        ErrorCase{"CreateFromMissingSource", Before::NoJob, "job:create",
                  R"({"port":"/dev/ttyACM0","from":{"kind":"source","sha256":"00"}})",
                  R"([{"code":"notFound","message":"This program is not on the server."}])"},
        ErrorCase{"CreateFromMissingMacro", Before::NoJob, "job:create",
                  R"({"port":"/dev/ttyACM0","from":{"kind":"macro","id":"nope"}})",
                  R"([{"code":"notFound","message":"This macro is not on the server."}])"}),
    [](const auto& info) { return info.param.name; });

TEST_F(JobRequestsTest, ARecipeThatIsNoDocumentIsAnsweredWithTheModelsError) {
    create_job();
    // The base revision is right, so the request gets as far as reading the recipe, and the error
    // comes from there.
    const auto answer = ask("job:update", with_job(R"({"id":"{id}","baseRevision":1,"recipe":7})"));
    const auto error = parsed(answer).as_array().at(0);
    EXPECT_EQ(error.find("code")->as_string(), "invalidDocument");
    // The revision is counted up only for a recipe that could be read.
    EXPECT_EQ(h.hub.loaded_job->job.revision, 1u);
}

// The id becomes part of a path in the jobs directory. One with "../" would lead out of it, so
// both saving functions refuse such an id before they write.
TEST_F(JobRequestsTest, AnIdThatCannotNameAFileIsNeverWritten) {
    job::Job job;
    job.id = "../escape";
    const auto saved = save_loaded_job(h.hub.job_store, job);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "../escape is not a job id");
    // 65 plain letters fail on length alone; each character by itself would be acceptable in a
    // file name.
    job.id = std::string(65, 'a');
    EXPECT_FALSE(keep_job_revision(h.hub.job_store, job).has_value());
    EXPECT_FALSE(std::filesystem::exists(h.dir / "jobs" / job.id));
}

}  // namespace
}  // namespace tessaline::hub

// ---------------------------------------------------------------------------
// The job kept across a restart

namespace tessaline::hub {
namespace {

// A stored product and whether the hub may go on using it after a restart. No state means that the
// job was kept without a product.
struct RestoreCase {
    std::string name;
    std::optional<job::ProductState> state;
    std::uint32_t engine;
    bool trusted;
};

// Hands the hub a job as the store would return it, without creating one by request. The hub then
// has no queued work or announced events from before the restore.
class RestoreTest : public JobRequestsTest, public ::testing::WithParamInterface<RestoreCase> {
protected:
    // Built in memory; no file is written for it. A test that finds a job file afterwards
    // therefore knows that the restore wrote it.
    job::Job kept_job() const {
        job::Job job;
        job.id = "0b7c4b5e-5d3b-4c36-9d0c-2a1f9b8e7d6c";
        // A revision other than 1 shows that the restore takes over the stored number and does not
        // start counting again.
        job.revision = 3;
        job.port = std::string(kPort);
        job.name = "part";
        job.source.kind = "file";
        job.source.sha256 = program.sha256();
        return job;
    }
};

TEST_P(RestoreTest, TheProductIsTrustedOnlyWhenMadeByThisEngine) {
    auto job = kept_job();
    if (GetParam().state) {
        job::Product product;
        product.state = *GetParam().state;
        product.engine = GetParam().engine;
        product.checksum = "ab";
        job.product = product;
    }
    // Remembers the product as it was stored, to compare with what the hub made of it.
    const auto before = job.product;
    restore_hub_jobs(h.hub, job::KeptJob{job, program, std::nullopt});
    ASSERT_TRUE(h.hub.loaded_job.has_value());
    if (GetParam().trusted) {
        // A trusted product is kept unchanged, a failed one included, and no build is queued for
        // it.
        EXPECT_EQ(h.hub.loaded_job->job.product, before);
        EXPECT_TRUE(h.hub.work.product_builds.empty());
    } else {
        // Otherwise the stored state and checksum are dropped, and one build is queued for the
        // stored revision, so the product becomes ready again without a request.
        EXPECT_EQ(h.hub.loaded_job->job.product, job::Product{});
        ASSERT_EQ(h.hub.work.product_builds.size(), 1u);
        EXPECT_EQ(h.hub.work.product_builds[0].revision, 3u);
    }
    // s1 is connected and a recipient, so an announcement would have reached it.
    EXPECT_TRUE(h.event_names("s1").empty()) << "nothing is announced";
}

// Engine 1 is the current one. A pending product is not trusted even from this engine, since the
// build it waited for ended with the old process.
INSTANTIATE_TEST_SUITE_P(Products, RestoreTest,
                         ::testing::Values(RestoreCase{"Ready", job::ProductState::Ready, 1, true},
                                           RestoreCase{"Failed", job::ProductState::Failed, 1, true},
                                           RestoreCase{"Pending", job::ProductState::Pending, 1, false},
                                           RestoreCase{"OtherEngine", job::ProductState::Ready, 2, false},
                                           RestoreCase{"None", std::nullopt, 1, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RestoreTest, ARunStoredAsRunningComesBackInterruptedByTheLostPort) {
    auto job = kept_job();
    // The stored run has no end. After a restart nothing is left that could report one, so the
    // restore has to close it.
    job.run = parsed(R"({"product":"ab","revision":3,"startedAt":5,"state":"running"})");
    restore_hub_jobs(h.hub, job::KeptJob{job, program, std::nullopt});
    // The end is stamped with the harness's clock; product, revision and start are carried over
    // from the stored run.
    const auto expected = parsed(
        R"({"endedAt":1700000000000,"machineLost":true,"product":"ab","reason":"disconnected","revision":3,"startedAt":5,"state":"interrupted"})");
    EXPECT_EQ(h.hub.loaded_job->job.run, expected);
    // The closed run is also written to disk, so the next restart finds it ended and does not
    // interrupt it a second time.
    const auto file = read_text(h.dir / "jobs" / (job.id + ".json"));
    EXPECT_TRUE(file.ends_with(R"("run":)" + json::write_value(expected) + "}")) << file;
}

TEST_F(RestoreTest, AnEndedRunIsRestoredAsItWasStored) {
    auto job = kept_job();
    job.run = parsed(R"({"endedAt":9,"product":"ab","revision":3,"startedAt":5,"state":"completed"})");
    restore_hub_jobs(h.hub, job::KeptJob{job, program, std::nullopt});
    EXPECT_EQ(h.hub.loaded_job->job.run, job.run);
    // kept_job() writes nothing, so a missing file proves that the restore did not save a job it
    // had no need to change.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "jobs" / (job.id + ".json")));
}

// A run the server went under before knowing where it stopped takes the
// stop that the history recorded of it, which a resume starts from.
TEST_F(RestoreTest, AnInterruptedRunWithoutItsStopTakesTheOneTheHistoryRecorded) {
    // The start time 5 is what ties this record to a job's run: the case "another run" differs
    // from the first one in its start time and must not take this stop.
    history::RunRecord record;
    record.name = "part";
    record.started_at = 5;
    record.ended_at = 900;
    record.outcome = history::RunOutcome::Disconnected;
    record.stopped_line = 2;
    // Asserted because the cases below would otherwise fail for want of a record and not for the
    // reason they test.
    ASSERT_TRUE(history::record_finished_run(*h.hub.history,
                                             history::FinishedRun{record, std::nullopt, history::RunTrace{}, program}));
    const std::string sha = program.sha256();
    const std::string recorded = R"("stoppedAt":{"piece":1,"productLine":2,"sourceLine":2})";
    struct Case {
        std::string name;
        std::string run;
        std::string expected_stop;  // "" when the run keeps no stop
    };
    const std::vector<Case> cases{
        {"running when the server was killed",
         R"({"product":")" + sha + R"(","revision":3,"startedAt":5,"state":"running"})", recorded},
        {"interrupted by the server's stop",
         R"({"endedAt":9,"machineLost":true,"product":")" + sha +
             R"(","reason":"disconnected","revision":3,"startedAt":5,"state":"interrupted"})",
         recorded},
        {"interrupted with its stop known",
         R"({"endedAt":9,"machineLost":true,"product":")" + sha +
             R"(","reason":"stopped","revision":3,"startedAt":5,"state":"interrupted","stoppedAt":{"piece":1,"productLine":1,"sourceLine":1}})",
         R"("stoppedAt":{"piece":1,"productLine":1,"sourceLine":1})"},
        {"another run", R"({"product":")" + sha + R"(","revision":3,"startedAt":6,"state":"running"})", ""},
        {"completed", R"({"endedAt":9,"product":")" + sha + R"(","revision":3,"startedAt":5,"state":"completed"})", ""},
    };
    // The cases share one hub and its history; each restore puts its job in the place of the one
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = kept_job();
        job.run = parsed(c.run);
        restore_hub_jobs(h.hub, job::KeptJob{job, program, std::nullopt});
        // Looks for the stop in the run's JSON text, so the other fields may differ between the
        // cases.
        const auto text = json::write_value(*h.hub.loaded_job->job.run);
        if (c.expected_stop.empty()) {
            EXPECT_EQ(text.find("stoppedAt"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(c.expected_stop), std::string::npos) << text;
        }
    }
}

// What the controller is given when the restored job's port opens: the
// program a start from a line is planned for, or nothing while the job's
// product is still to be made.
TEST_F(RestoreTest, ThePortOpeningLoadsTheRestoredJobsProgram) {
    // Stored here for its sha256. Each case stores the same text in its own hub and gets the same
    // sha256, which lets the table be written beforehand.
    const auto product = h.store_program("G0 X1\nG1 X2 F100\nG0 X0\n");
    job::Operation grid{"grid", 1, "repeat_in_grid", json::Value(json::Object{})};
    struct Case {
        std::string name;
        bool operations;
        std::string run;
        std::string port;
        std::optional<std::string> loaded;  // the sha256 of the program loaded, none when nothing is
    };
    // The run is of revision 3, the same as kept_job(), so its product still fits the job's
    // recipe.
    const std::string ran_product = R"({"endedAt":9,"product":")" + product.sha256() +
                                    R"(","revision":3,"reason":"disconnected","startedAt":5,"state":"interrupted"})";
    // Revision 2 is behind the job's 3: the program that ran then was made from a recipe that has
    // changed since.
    const std::string older_revision = R"({"endedAt":9,"product":")" + product.sha256() +
                                       R"(","revision":2,"startedAt":5,"state":"completed"})";
    const std::vector<Case> cases{
        {"a job without operations, never run", false, "null", std::string(kPort), program.sha256()},
        {"a job without operations, run", false, ran_product, std::string(kPort), program.sha256()},
        {"a job whose product ran in this revision", true, ran_product, std::string(kPort), product.sha256()},
        {"a job whose product is of an earlier revision", true, older_revision, std::string(kPort), std::nullopt},
        {"a job with operations, never run", true, "null", std::string(kPort), std::nullopt},
        {"a job of another port", false, "null", "/dev/ttyUSB9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hub for each case, with no port open yet, so commands and loads of an earlier case
        // are not counted.
        HubHarness fresh;
        auto source = fresh.store_program("G0 X1\nG1 X2 F100\n");
        auto made = fresh.store_program("G0 X1\nG1 X2 F100\nG0 X0\n");
        auto job = kept_job();
        job.port = c.port;
        if (c.operations) job.recipe.operations.push_back(grid);
        job.run = parsed(c.run);
        // The text "null" in the table stands for a job that never ran, which is an absent run and
        // not a JSON null.
        if (job.run->is_null()) job.run.reset();
        // The product is marked ready in each case. That alone loads nothing: the job with
        // operations that never ran has a checksum but no program handle, and must wait.
        job::Product ready;
        ready.state = job::ProductState::Ready;
        ready.checksum = made.sha256();
        job.product = ready;
        // The store hands back the program the run names: a job without
        // operations runs its source.
        std::optional<job::ProgramHandle> ran;
        if (job.run) ran = c.operations ? made : source;
        // The port is still closed here, so the restore cannot send anything; the load has to come
        // from the opening below.
        restore_hub_jobs(fresh.hub, job::KeptJob{job, source, ran});
        ASSERT_TRUE(fresh.hub.loaded_job.has_value());

        native::message::OpenPort open;
        open.port = std::string(kPort);
        // Opening takes two steps: the hub turns the message into a request, and
        // hub_on_port_opened completes it with a link. The load is expected from the second.
        auto request = hub_open_port(fresh.hub, std::move(open));
        ASSERT_TRUE(request.has_value());
        hub_on_port_opened(fresh.hub, std::string(kPort), request->options, fresh.opened_link());
        const auto loads = testing::commands_of<cc::command::LoadProgram>(fresh.sent());
        // Both are checked, since a load in flight without its command would leave the hub waiting
        // for an event that does not come.
        if (!c.loaded) {
            EXPECT_TRUE(loads.empty());
            EXPECT_TRUE(fresh.hub.loads_in_flight.empty());
            continue;
        }
        ASSERT_EQ(loads.size(), 1u);
        // The program is loaded under the job's name, not under its sha256.
        EXPECT_EQ(loads[0].name, "part");
        ASSERT_EQ(fresh.hub.loads_in_flight.size(), 1u);
        EXPECT_EQ(fresh.hub.loads_in_flight[0].program.sha256(), *c.loaded);
    }
}

}  // namespace
}  // namespace tessaline::hub

// ---------------------------------------------------------------------------
// A start's completion

namespace tessaline::hub {
namespace {

// What happens between the accepted start and the moment its program is prepared.
enum class Meanwhile { Nothing, Unload, Update, PortSwitch };

struct StartCase {
    std::string name;
    Meanwhile meanwhile;
    std::string answer;  // "" when the start goes on to the load
};

// A start is checked twice, at the request and again when its prepared program arrives. These
// tests change the hub in between.
class StartCompletionTest : public JobRequestsTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartCompletionTest, ReChecksBeforeItStarts) {
    create_job();
    validate();
    const auto checksum = program.sha256();
    const auto checked = parsed(ask("job:check", with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + "\"}")));
    const auto fingerprint = checked.as_array().at(1).find("fingerprint")->as_string();
    // The start must name the fingerprint of the check just made; without it no preparation would
    // be queued.
    ask("job:start",
        with_job(R"({"id":"{id}","revision":1,"checksum":")" + checksum + R"(","check":")" + fingerprint + "\"}"));
    ASSERT_EQ(h.hub.work.program_preparations.size(), 1u);
    auto request = std::move(h.hub.work.program_preparations.front());
    h.hub.work.program_preparations.clear();
    auto record = std::make_shared<AckRecord>();
    // The start's answer comes with the completion, so the acknowledgement is replaced by one that
    // this test can read.
    request.requester.ack = recording_ack(record);

    switch (GetParam().meanwhile) {
    // The base case: with nothing changed, the second check must let the start through.
    case Meanwhile::Nothing: break;
    case Meanwhile::Unload: ask("job:unload", with_job(R"({"id":"{id}"})")); break;
    case Meanwhile::Update:
        // Even an update with the same empty recipe makes revision 2, and a start of revision 1 is
        // then stale.
        ask("job:update", with_job(R"({"id":"{id}","baseRevision":1,"recipe":{"version":1,"operations":[]}})"));
        break;
    // The job stays loaded but belongs to the old port; starting it would run it on another
    // machine.
    case Meanwhile::PortSwitch: h.open_port("/dev/ttyUSB1", 115200, 2); break;
    }
    // Forgets the load sent for the creation and the commands of the step above, so that the
    // counts below cover the completion alone.
    h.link->sent.clear();
    // The program is handed over as prepared in each case, so a refusal can only come from the
    // second check.
    hub_on_program_prepared(h.hub, ProgramPreparationResult{std::move(request), program});
    if (!GetParam().answer.empty()) {
        ASSERT_TRUE(record->answered());
        EXPECT_EQ(json::write_value(json::Value(record->answers[0])), GetParam().answer);
        // The answer alone would not be enough: a refused start must not reach the controller
        // either.
        EXPECT_TRUE(testing::commands_of<cc::command::StartProgram>(h.sent()).empty()) << "nothing is started";
        return;
    }
    // The controller holds the program already (an empty recipe's product is
    // its source): it is only started, and the start is answered at once.
    EXPECT_TRUE(testing::commands_of<cc::command::LoadProgram>(h.sent()).empty());
    EXPECT_EQ(testing::commands_of<cc::command::StartProgram>(h.sent()).size(), 1u);
    ASSERT_TRUE(record->answered());
    EXPECT_EQ(json::write_value(json::Value(record->answers[0])),
              R"([null,{"checksum":")" + checksum + R"(","id":")" + h.hub.loaded_job->job.id + R"(","revision":1}])");
    // The started program stays with the job as its product program, which later loads are
    // compared with.
    ASSERT_TRUE(h.hub.loaded_job->product_program.has_value());
    EXPECT_EQ(h.hub.loaded_job->product_program->sha256(), checksum);
}

// The three refusals are worded like those of a direct request, so a client handles a late refusal
// as it does an immediate one.
INSTANTIATE_TEST_SUITE_P(
    Meanwhile, StartCompletionTest,
    ::testing::Values(
        StartCase{"ProgramAlreadyLoaded", Meanwhile::Nothing, ""},
        StartCase{"Unloaded", Meanwhile::Unload,
                  R"([{"code":"notFound","message":"This job is no longer on the server."}])"},
        StartCase{"Updated", Meanwhile::Update,
                  R"([{"code":"staleRevision","message":"Phone s1 just changed this job. Here is its version.","revision":2,"updatedBy":"Phone s1"}])"},
        StartCase{"PortSwitched", Meanwhile::PortSwitch,
                  R"([{"code":"notConnected","message":"Serial port \"/dev/ttyACM0\" not accessible"}])"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaline::hub
