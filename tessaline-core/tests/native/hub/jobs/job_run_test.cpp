// A run of the loaded job on the hub: its start marks the job running and
// arms the piece tracker over the product's real provenance file; lookups are
// answered by reading that file, as the blocking pool does; the end marks the
// job completed or interrupted with its stop position.


#include "tests/native/hub/hub_test_values.hpp"
#include "native/hub/hub.hpp"
#include "native/hub/jobs/job_requests.hpp"
#include "native/hub/jobs/job_runner.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

namespace ev = cc::event;
using testing::HubHarness;

constexpr std::string_view kRunJobId = "0b7e1f9c-5a51-4c1e-9d3b-6f0e6a3b2c11";
// Three pieces of two product lines each, every piece from source lines 1-2.
constexpr std::string_view kRuns = "{\"version\":1,\"runs\":[\n[1,2,1,1,1],\n[3,2,2,1,1],\n[5,2,3,1,1]\n]}\n";

// Binary mode keeps the newlines as given on each platform, so line counts and checksums stay the
// same. The folder must exist already, because an ofstream creates the file but not its parents.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Matches the product text that the fixture writes by hand: three columns, 10 apart, turn X1 and
// X2 into X11 and X12, then X21 and X22. No test here runs the operation; its presence is what
// sets this job apart from a plain one.
job::Operation grid_operation() {
    return job::Operation{"grid", 1, "repeat_in_grid",
                          json::Value(json::Object{{"columns", json::Value(3)},
                                                   {"rows", json::Value(1)},
                                                   {"spacing", json::Value(json::Array{json::Value(10), json::Value(0)})}})};
}

class JobRunTest : public ::testing::Test {
protected:
    // Must stay the first member. C++ initialises members in the order they are declared, and both
    // handles below are made by calling h.
    HubHarness h;
    job::ProgramHandle source = h.store_program("G1 X1 F100\nG1 X2\n");
    job::ProgramHandle product = h.store_program("G1 X1 F100\nG1 X2\nG1 X11\nG1 X12\nG1 X21\nG1 X22\n");

    // Puts s1 among the recipients directly instead of joining the port, so the events a test
    // reads are those of the run and not a replay of the port's state.
    void SetUp() override {
        h.connect("s1");
        h.open_port(std::string(kPort));
        h.hub.recipients.insert("s1");
    }

    // A loaded job of three pieces whose product is loaded in the sender.
    void load_grid_job(bool with_runs_file = true) {
        // The runs file is found by the product's checksum and has to be on disk before start(),
        // which arms the tracker. Without it the tracker gets no reader.
        if (with_runs_file) write_text(job::program_runs_path(h.programs->folder(), product.sha256()), kRuns);
        job::Job job;
        job.id = std::string(kRunJobId);
        job.revision = 2;
        job.port = std::string(kPort);
        job.name = "plate";
        job.source.kind = "file";
        job.source.sha256 = source.sha256();
        job.source.size = source.size();
        job.source.lines = source.lines();
        job.recipe.operations.push_back(grid_operation());
        job::Description description;
        for (std::uint32_t n = 1; n <= 3; ++n) {
            job::Piece piece;
            piece.piece = n;
            piece.cell = {n, 1};
            piece.lines = {2 * n - 1, 2 * n};
            description.pieces.push_back(piece);
        }
        job.description = description;
        // The product has to hold a value before its fields are set through the arrow. A plain job
        // leaves it unset.
        job.product = job::Product{};
        job.product->state = job::ProductState::Ready;
        job.product->checksum = product.sha256();
        // The product handle goes both into the job and, below, into the loaded program. That
        // match is what makes a run belong to the job; a test that swaps only the loaded program
        // gets a run without one.
        h.hub.loaded_job = LoadedJob{std::move(job), nullptr, nullptr, source, product};
        h.hub.loaded_program = LoadedProgram{"plate", json::Value(json::Object{}), product};
    }
    // A job whose recipe has no operations: its source is its product.
    void load_plain_job() {
        job::Job job;
        job.id = std::string(kRunJobId);
        job.revision = 1;
        job.port = std::string(kPort);
        job.source.sha256 = source.sha256();
        job.source.lines = source.lines();
        // The product program is left empty on purpose: the start of the run fills it with the
        // source. No runs file is written either, since each product line is the source line of
        // the same number.
        h.hub.loaded_job = LoadedJob{std::move(job), nullptr, nullptr, source, std::nullopt};
        h.hub.loaded_program = LoadedProgram{"plain", json::Value(json::Object{}), source};
    }

    // The machine executes `line`, as a status report tells the hub; the
    // controller has acknowledged the lines its planner holds beyond it.
    void executes(std::uint64_t line) {
        h.set_snapshot([line](auto& s) {
            s.sender.received = line + 4;
            s.resume_line = line;
        });
        // Reads the snapshot just set, so the order matters. This step is what queues a lookup, or
        // notes the line as pending while another lookup is out.
        record_run_step(h.hub, h.snapshot->read());
    }
    // The controller's stop: its sender counts nothing more and names the
    // line the machine stopped at.
    void stopped_at(std::uint64_t line) {
        // Only stopped_line still tells where the machine was, as the other two counters are
        // cleared. No run step is recorded here, so the hub meets this line first when the end
        // event arrives.
        h.set_snapshot([line](auto& s) {
            s.sender.received = 0;
            s.resume_line = 0;
            s.sender.stopped_line = line;
        });
    }
    // Runs the queued lookups as the blocking pool does and hands their
    // answers back; the number answered.
    std::size_t answer_lookups() {
        // Takes the whole queue before answering, because an answer can make the hub queue the
        // next lookup. That one lands in the fresh queue and waits for the next call, so one call
        // is one round.
        auto lookups = std::exchange(h.hub.work.provenance_lookups, {});
        for (auto& lookup : lookups) {
            RunProvenanceResult result{std::move(lookup), std::optional<job::TracedLine>()};
            // The lookup brings its own reader along, so it can be answered even when its run has
            // ended and the tracker has moved on.
            auto traced = result.lookup.reader->read(result.lookup.product_line);
            if (traced) {
                result.outcome = *traced;
            } else {
                // An error is passed on as its message and stays distinct from a line that was
                // read but not covered. The hub retries the first and not the second.
                result.outcome = std::unexpected(traced.error().message);
            }
            hub_on_run_provenance(h.hub, std::move(result));
        }
        // Moving the elements out leaves the vector's size unchanged, so this counts the lookups
        // answered in this round and not those queued meanwhile. Zero tells a loop that the hub
        // has nothing more to ask.
        return lookups.size();
    }
    std::vector<std::uint64_t> asked_lines() const {
        std::vector<std::uint64_t> lines;
        for (const auto& lookup : h.hub.work.provenance_lookups) lines.push_back(lookup.product_line);
        return lines;
    }
    // The word "absent" is not valid JSON text for a run, so a job without a run cannot be
    // mistaken for one with an empty or null run.
    std::string run_json() const {
        const auto& run = h.hub.loaded_job->job.run;
        return run ? json::write_value(*run) : "absent";
    }
    // Reading does not clear the deliveries: a later call returns the earlier changes again with
    // the new ones behind them. Call forget_deliveries first to count only what follows.
    std::vector<std::string> job_changes_seen() {
        std::vector<std::string> runs;
        for (const auto& event : h.delivered("s1")) {
            if (event.event != "job:changed") continue;
            const auto* run = event.args.at(0).find("job")->find("run");
            runs.push_back(json::write_value(*run));
        }
        return runs;
    }
    // Drains the channel and drops events of other kinds, so a second call returns only pieces
    // completed since the first. A test that also wants another kind of event must read the
    // channel itself.
    std::vector<machine_event::PieceCompleted> pieces_completed() {
        std::vector<machine_event::PieceCompleted> found;
        while (auto event = h.machine_events.try_recv()) {
            if (const auto* piece = std::get_if<machine_event::PieceCompleted>(&*event)) found.push_back(*piece);
        }
        return found;
    }
    void start() {
        // The snapshot is changed in place, so values a test set before, such as homed, are still
        // there when the run is recorded. It must be set before the run starts, and a job must be
        // loaded by then for the run to take it.
        h.set_snapshot([](auto& s) {
            s.workflow = cc::WorkflowState::Running;
            s.sender.start_line = 0;
        });
        start_program_run(h.hub);
    }
};

// What a resume compares the machine with later: whether it was homed and
// the work zero it ran on.
TEST_F(JobRunTest, TheRunRecordsTheWorkZeroAndTheHomingItStartsWith) {
    load_grid_job();
    // Has to come before start(), which copies these values into the run. The offsets are texts as
    // in a status report and come out as numbers: "-100.000" is recorded as -100.0. The name G55
    // comes from the wcs modal group.
    h.set_snapshot([](auto& s) {
        s.homed = true;
        s.status.work_offset = std::vector<std::string>{"-100.000", "-50.500", "-20.000"};
        s.parser_state.groups = {cc::ModalGroup{"wcs", {"G55"}}};
    });
    start();
    const auto run = json::parse(run_json()).value();
    EXPECT_EQ(json::write_value(*run.find("homed")), "true");
    EXPECT_EQ(json::write_value(*run.find("workZero")), R"({"wco":[-100.0,-50.5,-20.0],"wcs":"G55"})");
}

TEST_F(JobRunTest, TheStartMarksTheJobRunningAnnouncesItAndGivesTheRunItsJob) {
    load_grid_job();
    start();
    // The writer puts the keys in alphabetical order, so the whole text can be compared. Time
    // stands still in these tests, which is why starts and ends carry the same value.
    EXPECT_EQ(run_json(), R"({"homed":false,"product":")" + product.sha256() +
                              R"(","revision":2,"startedAt":1700000000000,"state":"running"})");
    // One start gives exactly one announcement, and its run is the same text as the one stored in
    // the job.
    EXPECT_EQ(job_changes_seen(), std::vector<std::string>{run_json()});
    ASSERT_TRUE(h.hub.run.has_value());
    ASSERT_TRUE(h.hub.run->job.has_value());
    const auto& ran = h.hub.run->job->job;
    EXPECT_EQ(ran.id, std::string(kRunJobId));
    EXPECT_EQ(ran.revision, 2u);
    EXPECT_EQ(ran.product.checksum, product.sha256());
    EXPECT_EQ(ran.product.lines, 6u);
    EXPECT_EQ(ran.description.pieces.size(), 3u);
    EXPECT_EQ(h.hub.run->job->source.sha256(), source.sha256());
    ASSERT_TRUE(h.hub.piece_tracker.has_value());
    EXPECT_NE(h.hub.piece_tracker->reader, nullptr);
    EXPECT_EQ(h.hub.piece_tracker->piece_count, 3u);
    EXPECT_EQ(h.hub.piece_tracker->source_lines, 2u);
}

TEST_F(JobRunTest, AnotherProgramGetsARunRecordButLeavesTheJobAlone) {
    load_grid_job();
    auto other = h.store_program("G0 Z5\n");
    // Only the program in the sender is replaced; the job stays loaded. The run is still recorded,
    // but without a job, and the job gets neither a run nor an announcement.
    h.hub.loaded_program = LoadedProgram{"other", json::Value(json::Object{}), other};
    start();
    EXPECT_EQ(run_json(), "absent");
    ASSERT_TRUE(h.hub.run.has_value());
    EXPECT_FALSE(h.hub.run->job.has_value());
    EXPECT_TRUE(job_changes_seen().empty());
}

TEST_F(JobRunTest, APlainJobRunsItsSourceAsItsProductInOnePiece) {
    load_plain_job();
    start();
    ASSERT_TRUE(h.hub.loaded_job->product_program.has_value());
    EXPECT_EQ(h.hub.loaded_job->product_program->sha256(), source.sha256());
    executes(2);
    EXPECT_EQ(answer_lookups(), 1u);
    ASSERT_TRUE(piece_progress_json(h.hub).has_value());
    EXPECT_EQ(json::write_value(*piece_progress_json(h.hub)),
              R"({"piece":1,"pieceCount":1,"sourceLine":2,"sourceLines":2})");
    // The only piece is still being worked on, so it is not complete, even on the last line of the
    // program.
    EXPECT_TRUE(pieces_completed().empty());
}

TEST_F(JobRunTest, AJobWithOperationsButNoRunsFileRunsWithoutPieceProgress) {
    load_grid_job(false);
    start();
    // A null reader means that positions cannot be traced. Executed lines then queue no lookup and
    // there is no progress to show, but the job itself still counts as running.
    EXPECT_EQ(h.hub.piece_tracker->reader, nullptr);
    executes(3);
    EXPECT_TRUE(h.hub.work.provenance_lookups.empty());
    EXPECT_FALSE(piece_progress_json(h.hub).has_value());
    EXPECT_NE(run_json().find("\"running\""), std::string::npos);
}

TEST_F(JobRunTest, LinesArrivingDuringALookupCollapseIntoTheLatest) {
    load_grid_job();
    start();
    executes(1);
    EXPECT_EQ(asked_lines(), std::vector<std::uint64_t>{1});
    auto out = std::exchange(h.hub.work.provenance_lookups, {});
    executes(2);
    executes(3);
    executes(4);
    EXPECT_TRUE(h.hub.work.provenance_lookups.empty());
    EXPECT_EQ(h.hub.piece_tracker->pending_line, 4u);
    h.hub.work.provenance_lookups = std::move(out);
    answer_lookups();
    EXPECT_EQ(asked_lines(), std::vector<std::uint64_t>{4});
    answer_lookups();
    EXPECT_EQ(json::write_value(*piece_progress_json(h.hub)),
              R"({"piece":2,"pieceCount":3,"sourceLine":2,"sourceLines":2})");
}

TEST_F(JobRunTest, PiecesOneToThreeAnnounceEachOnceTheMachineHasFinishedIt) {
    load_grid_job();
    start();
    for (std::uint64_t line = 1; line <= 6; ++line) {
        executes(line);
        answer_lookups();
    }
    const auto completed = pieces_completed();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0], (machine_event::PieceCompleted{std::string(kPort), 1, 3}));
    EXPECT_EQ(completed[1], (machine_event::PieceCompleted{std::string(kPort), 2, 3}));
    // The last piece ends with the run, before the run's own end.
    hub_fan_out_controller_event(h.hub, ev::ProgramCompleted{});
    EXPECT_EQ(pieces_completed(), (std::vector<machine_event::PieceCompleted>{{std::string(kPort), 3, 3}}));
    EXPECT_NE(run_json().find(R"("state":"completed")"), std::string::npos) << run_json();
    EXPECT_NE(run_json().find(R"("endedAt":1700000000000)"), std::string::npos);
    EXPECT_FALSE(piece_progress_json(h.hub).has_value());
}

TEST_F(JobRunTest, AStopAtTheAnsweredLineGivesItsPositionInTheSameChange) {
    load_grid_job();
    start();
    executes(3);
    answer_lookups();
    // Drops the announcement made at the start, so the single change counted below is that of the
    // stop.
    h.forget_deliveries();
    hub_fan_out_controller_event(h.hub, ev::ProgramStopped{});
    const auto changes = job_changes_seen();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], R"({"endedAt":1700000000000,"homed":false,"machineLost":false,"product":")" + product.sha256() +
                              R"(","reason":"stopped","revision":2,"startedAt":1700000000000,"state":"interrupted","stoppedAt":{"piece":2,"productLine":3,"sourceLine":1}})");
    EXPECT_EQ(h.hub.piece_tracker->reader, nullptr);
}

TEST_F(JobRunTest, AStopAheadOfTheAnsweredLineAddsItsPositionInASecondChange) {
    load_grid_job();
    start();
    // The first line seen is already in piece 2, so piece 1 is never announced. That is why a
    // single completed piece is expected at the end, even though the machine gets as far as piece
    // 3.
    executes(3);
    answer_lookups();
    executes(5);
    answer_lookups();
    // The machine had reached line 6 when it stopped; the tracker knows 5.
    stopped_at(6);
    h.forget_deliveries();
    hub_fan_out_controller_event(h.hub, ev::ProgramStopped{});
    auto changes = job_changes_seen();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].find("stoppedAt"), std::string::npos);
    // The end is announced at once, without a position, and the stop line is asked for separately.
    // Waiting for the answer would hold back the news that the run is over.
    EXPECT_EQ(asked_lines(), std::vector<std::uint64_t>{6});
    answer_lookups();
    changes = job_changes_seen();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_NE(changes[1].find(R"("stoppedAt":{"piece":3,"productLine":6,"sourceLine":2})"), std::string::npos)
        << changes[1];
    EXPECT_NE(changes[1].find(R"("state":"interrupted")"), std::string::npos);
    // With the position known, the tracker has no further use for its reader and lets it go.
    EXPECT_EQ(h.hub.piece_tracker->reader, nullptr);
    EXPECT_EQ(pieces_completed().size(), 1u);  // piece 2, done on the way to line 5; none after the end
}

TEST_F(JobRunTest, AHostSuspensionThenTheAlarmOfItsResetEndsTheRunAsSuspended) {
    load_grid_job();
    start();
    // The suspension must be noted before the alarm arrives. It then takes the place of "alarm" as
    // the reason, while the machine's position still counts as lost.
    hub_on_host_suspended(h.hub, true);
    hub_fan_out_controller_event(h.hub, ev::RunAlarmed{});
    EXPECT_NE(run_json().find(R"("machineLost":true)"), std::string::npos);
    EXPECT_NE(run_json().find(R"("reason":"suspended")"), std::string::npos) << run_json();
}

TEST_F(JobRunTest, AnAlarmLosesTheMachinesPosition) {
    load_grid_job();
    start();
    // Without a suspension before it, the alarm is itself the reason. Unlike a plain stop, which
    // records machineLost as false, it sets it to true.
    hub_fan_out_controller_event(h.hub, ev::RunAlarmed{});
    EXPECT_NE(run_json().find(R"("machineLost":true,)"), std::string::npos) << run_json();
    EXPECT_NE(run_json().find(R"("reason":"alarm")"), std::string::npos);
}

TEST_F(JobRunTest, AnAnswerOfAnEarlierRunIsIgnored) {
    load_grid_job();
    start();
    executes(3);
    auto stale = std::exchange(h.hub.work.provenance_lookups, {});
    hub_fan_out_controller_event(h.hub, ev::ProgramCompleted{});
    start();  // the next run of the same job
    const auto generation = h.hub.piece_tracker->generation;
    h.hub.work.provenance_lookups = std::move(stale);
    answer_lookups();
    EXPECT_EQ(h.hub.piece_tracker->generation, generation);
    EXPECT_FALSE(h.hub.piece_tracker->position.has_value());
    EXPECT_NE(h.hub.piece_tracker->reader, nullptr);  // the new run's own reader stays
}

// The stop line's lookup is bounded: a line the provenance does not cover is
// not asked again, an error is retried once.
struct BoundedStopCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    std::string name;
    bool reader_fails;       // the product file is gone: every lookup errs
    std::uint64_t stop_line;
    std::size_t lookups;     // how many lookups of the stop line are made
};

class JobRunStopLookups : public JobRunTest, public ::testing::WithParamInterface<BoundedStopCase> {};

TEST_P(JobRunStopLookups, EndWithoutStoppedAt) {
    const auto& param = GetParam();
    load_grid_job();
    start();
    if (param.reader_fails) {
        // Swapped after the start, so the run is armed as usual and only the later reads fail.
        h.hub.piece_tracker->reader = std::make_unique<job::ProvenanceReader>(job::file_opener(h.dir / "gone.gcode"),
                                                                              std::optional<cnc::io::ReaderOpener>());
    }
    // No line was executed before, so no known position can answer for the stop and the hub has to
    // ask.
    stopped_at(param.stop_line);
    hub_fan_out_controller_event(h.hub, ev::ProgramStopped{});
    std::size_t lookups = 0;
    while (answer_lookups() > 0) {
        ++lookups;
        // Ends the test if the hub keeps asking for the same line, which would otherwise loop
        // forever. The cases expect one or two rounds.
        ASSERT_LE(lookups, 5u);
    }
    EXPECT_EQ(lookups, param.lookups);
    EXPECT_FALSE(h.hub.piece_tracker->stop_line_wanted.has_value());
    EXPECT_EQ(h.hub.piece_tracker->reader, nullptr);
    EXPECT_EQ(run_json().find("stoppedAt"), std::string::npos);
    EXPECT_NE(run_json().find(R"("state":"interrupted")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobRunStopLookups,
                         ::testing::Values(BoundedStopCase{"LinePastTheProvenance", false, 40, 1},
                                           BoundedStopCase{"UnreadableProgram", true, 3, 2}),
                         [](const auto& info) { return info.param.name; });

// The port goes while the machine executes line 3: the apps that follow the
// port hear of the job's end and the idle workflow before the port's close,
// and the push side gets the job's stop, which ends its Live Activity.
TEST_F(JobRunTest, ALostPortTellsItsAppsOfTheJobsEndFirst) {
    load_grid_job();
    start();
    executes(3);
    answer_lookups();
    // The hub has to believe that the workflow is running, or the close would bring no change to
    // idle to announce.
    h.hub.port_events.workflow = cc::WorkflowState::Running;
    while (h.machine_events.try_recv()) {
    }
    h.forget_deliveries();
    hub_on_controller_event(h.hub, 1,
                            machine::update::Closed{cnc::io::IoError{cnc::io::IoErrorKind::BrokenPipe, "gone"}});
    EXPECT_EQ(h.event_names("s1"),
              (std::vector<std::string>{"job:changed", "workflow:state", "serialport:close", "serialport:change"}));
    const auto changes = job_changes_seen();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_NE(changes[0].find(R"("reason":"disconnected")"), std::string::npos) << changes[0];
    EXPECT_NE(changes[0].find(R"("stoppedAt":{"piece":2,"productLine":3,"sourceLine":1})"), std::string::npos)
        << changes[0];
    std::vector<std::string> stopped;
    while (auto event = h.machine_events.try_recv()) {
        if (const auto* stop = std::get_if<machine_event::JobStopped>(&*event)) stopped.push_back(stop->port);
    }
    EXPECT_EQ(stopped, std::vector<std::string>{std::string(kPort)});
}

TEST_F(JobRunTest, AFinishedJobRunKeepsItsSurfaceMapsInUse) {
    const std::string map(64, 'a');
    history::FinishedRun run{history::RunRecord{}, std::nullopt, history::RunTrace{}, product};
    // A run without a job names no maps, so nothing is added.
    keep_history_surface_maps(*h.hub.history, run);
    EXPECT_TRUE(h.hub.history->maps_in_use().empty());
    history::FinishedJob ran{history::RanJob{}, source};
    ran.job.recipe.operations.push_back(
        job::Operation{"surfaceMap", 1, "surface_map", json::Value(json::Object{{"map", json::Value(map)}})});
    run.job = std::move(ran);
    keep_history_surface_maps(*h.hub.history, run);
    keep_history_surface_maps(*h.hub.history, run);
    // The list keeps duplicates: two runs with the same map leave two entries, so its length is
    // not the number of different maps.
    EXPECT_EQ(h.hub.history->maps_in_use(), (std::vector<std::string>{map, map}));
}

}  // namespace
}  // namespace tessaline::hub
