// The run in progress on disk: saves in the order they were handed over, the
// file gone once the run is recorded and never brought back by a late save,
// and the start that finds a file (absent, torn, of another version, of a
// run already recorded, of a program gone, or a run cut short) and records
// the last case once, "disconnected" at its last known line.

#include "history/run_progress.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "history/record_run.hpp"
#include "history/run_file.hpp"
#include "history_fixture.hpp"

namespace tessaline::history {
namespace {

using namespace test;

constexpr std::string_view kProgram = "G0 X1\nG1 X2 F100\nG1 X3\nG0 X0\n";

// A run of a job over `program` cut short on its third line, as the job
// runner hands it over: "disconnected", its trace in the sender's lines.
FinishedRun running_job(job::ProgramHandle program, std::int64_t started_at) {
    FinishedRun run = bare_run(program, started_at);
    run.record.outcome = RunOutcome::Disconnected;
    run.record.stopped_line = 3;
    run.trace.lines = {{0, 1}, {400, 2}, {900, 3}};
    run.trace.states = {{0, "Run"}};
    RanJob ran = ran_job_of_bare_program(run.record);
    ran.id = "job-1";
    ran.revision = 2;
    ran.source = RanSource{program.sha256(), program.size(), program.lines(), std::nullopt};
    ran.product = RanProduct{program.sha256(), program.size(), program.lines(), 1};
    run.job = FinishedJob{std::move(ran), program};
    return run;
}

struct ProgressFixture : HistoryFixture {
    std::filesystem::path path = run_progress_path(dir / "history");
    RunProgressFile file{path};

    ProgressFixture() { std::filesystem::create_directories(path.parent_path()); }

    RunProgress on_disk() const {
        auto progress = read_run_progress(read_file(path));
        if (!progress) ADD_FAILURE() << progress.error().text();
        return progress ? *progress : RunProgress{};
    }
};

TEST(RunProgress, TheFileHoldsWhatTheHistoryWouldRecordOfTheRunAsItStands) {
    ProgressFixture f;
    auto program = store_program(*f.programs, kProgram);
    const auto run = running_job(program, 1000);
    f.file.save(f.file.take_ticket(), run);
    EXPECT_EQ(f.path, f.dir / "history" / "running.json");
    const auto kept = f.on_disk();
    EXPECT_EQ(kept.version, 1u);
    EXPECT_EQ(kept.record.program_hash, program.sha256());
    EXPECT_EQ(kept.record.stopped_line, 3u);
    EXPECT_EQ(kept.trace, run.trace);
    ASSERT_TRUE(kept.job);
    EXPECT_EQ(kept.job->id, "job-1");
    // Not a run file: the history's own listing does not see it.
    EXPECT_TRUE(f.ids().empty());
    EXPECT_FALSE(std::filesystem::exists(f.dir / "history" / "running.json.tmp"));
}

TEST(RunProgress, ALaterSaveWinsWhateverOrderThePoolRunsThemIn) {
    ProgressFixture f;
    auto program = store_program(*f.programs, kProgram);
    auto first = running_job(program, 1000);
    auto second = first;
    second.record.stopped_line = 4;
    const auto early = f.file.take_ticket();
    const auto late = f.file.take_ticket();
    f.file.save(late, second);
    f.file.save(early, first);
    EXPECT_EQ(f.on_disk().record.stopped_line, 4u);
}

TEST(RunProgress, ARecordedRunsFileGoesAndNoLateSaveBringsItBack) {
    ProgressFixture f;
    auto program = store_program(*f.programs, kProgram);
    const auto run = running_job(program, 1000);
    const auto late = f.file.take_ticket();
    f.file.save(f.file.take_ticket(), run);
    f.file.discard(run_key(run));
    EXPECT_FALSE(std::filesystem::exists(f.path));
    f.file.save(late, run);
    f.file.save(f.file.take_ticket(), run);
    EXPECT_FALSE(std::filesystem::exists(f.path));

    // The next run is saved again; discarding the earlier one leaves it.
    const auto next = running_job(program, 5000);
    f.file.save(f.file.take_ticket(), next);
    f.file.discard(run_key(run));
    EXPECT_EQ(f.on_disk().record.started_at, 5000);
}

TEST(RunProgress, SavesComeFurtherApartAsTheTraceGrows) {
    const std::vector<std::pair<std::size_t, std::int64_t>> cases{
        {0, 1000}, {3999, 1000}, {4000, 2000}, {20000, 6000}, {36000, 10000}, {1000000, 10000}};
    for (const auto& [entries, interval] : cases) {
        EXPECT_EQ(run_progress_interval_ms(entries), interval) << entries << " entries";
    }
}

// What a start makes of the file it finds.
TEST(RunProgress, AStartRecordsOnlyARunCutShortAndRemovesEveryFileItCannotUse) {
    struct Case {
        std::string name;
        // Writes the file (or not) into the fixture; the run that it holds.
        std::function<void(ProgressFixture&, job::ProgramHandle&)> leave;
        bool recorded;
        bool warned;
    };
    const std::vector<Case> cases{
        {"no file", [](ProgressFixture&, job::ProgramHandle&) {}, false, false},
        {"a torn file",
         [](ProgressFixture& f, job::ProgramHandle& program) {
             const auto text = write_run_progress(run_progress_of(running_job(program, 1000)));
             write_file(f.path, text.substr(0, text.size() / 2));
         },
         false, true},
        {"a file of a later version",
         [](ProgressFixture& f, job::ProgramHandle& program) {
             auto progress = run_progress_of(running_job(program, 1000));
             progress.version = 2;
             write_file(f.path, write_run_progress(progress));
         },
         false, true},
        {"a file of a run already recorded",
         [](ProgressFixture& f, job::ProgramHandle& program) {
             f.file.save(f.file.take_ticket(), running_job(program, 1000));
             auto recorded = running_job(program, 1000);
             recorded.record.outcome = RunOutcome::Stopped;
             ASSERT_TRUE(record_finished_run(*f.store, std::move(recorded)));
         },
         false, false},
        {"a file whose program is gone",
         [](ProgressFixture& f, job::ProgramHandle& program) {
             auto progress = run_progress_of(running_job(program, 1000));
             progress.record.program_hash = std::string(64, 'c');
             write_file(f.path, write_run_progress(progress));
         },
         false, true},
        {"a link to /dev/zero",
         [](ProgressFixture& f, job::ProgramHandle&) { std::filesystem::create_symlink("/dev/zero", f.path); },
         false, true},
        {"a FIFO nobody writes",
         [](ProgressFixture& f, job::ProgramHandle&) { ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0); }, false, true},
        {"a file larger than the whole history",
         [](ProgressFixture& f, job::ProgramHandle&) {
             write_file(f.path, "{");
             std::filesystem::resize_file(f.path, kHistoryFileMaxBytes + 1);  // sparse: no disk taken
         },
         false, true},
        {"a run cut short",
         [](ProgressFixture& f, job::ProgramHandle& program) {
             auto run = running_job(program, 1000);
             // Saved while the run lasted, as the job runner does.
             run.record.outcome = RunOutcome::Stopped;
             f.file.save(f.file.take_ticket(), run);
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressFixture f;
        auto program = store_program(*f.programs, kProgram);
        c.leave(f, program);
        const auto before = f.ids();
        LogCapture logs;
        const auto recorded = recover_run_in_progress(*f.store);
        EXPECT_FALSE(std::filesystem::exists(f.path));
        EXPECT_EQ(!logs.lines().empty() && logs.lines()[0].starts_with("WARN"), c.warned)
            << (logs.lines().empty() ? "" : logs.lines()[0]);
        if (!c.recorded) {
            EXPECT_FALSE(recorded);
            EXPECT_EQ(f.ids(), before);
            continue;
        }
        ASSERT_TRUE(recorded);
        EXPECT_EQ(f.ids(), std::vector<std::string>{"1000"});
        EXPECT_EQ(recorded->outcome, RunOutcome::Disconnected);
        EXPECT_EQ(recorded->stopped_line, 3u);
        EXPECT_EQ(recorded->program_hash, program.sha256());
        // The stop as a resume reads it: the run's piece, source and product line.
        EXPECT_EQ(recorded_stop(*f.store, 1000, program.sha256()), (StoppedAt{1, 3, 3}));
        EXPECT_FALSE(recorded_stop(*f.store, 1001, program.sha256()));
        // A second start finds nothing more to record.
        EXPECT_FALSE(recover_run_in_progress(*f.store));
        EXPECT_EQ(f.ids(), std::vector<std::string>{"1000"});
    }
}

// A file where the run files' folder goes makes every record fail, as a full
// disk does, until it is taken away.
struct BlockedRecords {
    std::filesystem::path jobs;
    explicit BlockedRecords(std::filesystem::path folder) : jobs(std::move(folder)) {
        std::filesystem::remove_all(jobs);
        write_file(jobs, "in the way");
    }
    void lift() const { std::filesystem::remove(jobs); }
};

TEST(RunProgress, ARunWhoseRecordFailsWaitsInTheFileAndIsRecordedByTheNextSave) {
    ProgressFixture f;
    RunProgressFile file{f.path, f.store};
    auto program = store_program(*f.programs, kProgram);
    auto ended = running_job(program, 1000);
    ended.record.outcome = RunOutcome::Completed;
    file.save(file.take_ticket(), ended);
    BlockedRecords blocked(f.jobs());

    EXPECT_FALSE(file.record_ended(*f.store, ended));
    EXPECT_EQ(file.waiting_count(), 1u);
    auto kept = f.on_disk();
    EXPECT_EQ(kept.ended, true);
    EXPECT_EQ(kept.record.outcome, RunOutcome::Completed);
    EXPECT_EQ(kept.record.started_at, 1000);

    // The next run's saves keep failing to record it and leave it in the file.
    const auto next = running_job(program, 5000);
    file.save(file.take_ticket(), next);
    EXPECT_EQ(file.waiting_count(), 1u);
    EXPECT_EQ(f.on_disk().record.started_at, 1000);

    blocked.lift();
    file.save(file.take_ticket(), next);
    EXPECT_EQ(file.waiting_count(), 0u);
    EXPECT_EQ(f.ids(), std::vector<std::string>{"1000"});
    EXPECT_EQ(find_history_record(*f.store, "1000")->outcome, RunOutcome::Completed);
    // The file is the running run's again.
    EXPECT_EQ(f.on_disk().record.started_at, 5000);
    EXPECT_FALSE(f.on_disk().ended);
}

TEST(RunProgress, ARunThatWaitsIsRecordedAtTheNextEndBeforeTheRunThatEnds) {
    ProgressFixture f;
    RunProgressFile file{f.path};
    auto program = store_program(*f.programs, kProgram);
    BlockedRecords blocked(f.jobs());
    auto first = running_job(program, 1000);
    first.record.outcome = RunOutcome::Stopped;
    auto second = running_job(program, 2000);
    second.record.outcome = RunOutcome::Completed;
    EXPECT_FALSE(file.record_ended(*f.store, first));
    EXPECT_FALSE(file.record_ended(*f.store, second));
    EXPECT_EQ(file.waiting_count(), 2u);
    // The oldest keeps the file.
    EXPECT_EQ(f.on_disk().record.started_at, 1000);

    blocked.lift();
    auto third = running_job(program, 3000);
    third.record.outcome = RunOutcome::Completed;
    ASSERT_TRUE(file.record_ended(*f.store, third));
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"1000", "2000", "3000"}));
    EXPECT_EQ(file.waiting_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(f.path));
    EXPECT_TRUE(file.record_waiting(*f.store).empty());
}

TEST(RunProgress, AStartRecordsARunThatStillWaitedAsItEndedAndOnlyOnce) {
    ProgressFixture f;
    auto program = store_program(*f.programs, kProgram);
    {
        RunProgressFile file{f.path};
        BlockedRecords blocked(f.jobs());
        auto ended = running_job(program, 1000);
        ended.record.outcome = RunOutcome::Stopped;
        EXPECT_FALSE(file.record_ended(*f.store, ended));
        EXPECT_TRUE(file.record_waiting(*f.store).empty());  // the server's end fails too
        blocked.lift();
    }
    LogCapture logs(kHistoryLog);
    auto recorded = recover_run_in_progress(*f.store);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->outcome, RunOutcome::Stopped);
    EXPECT_EQ(recorded->stopped_line, 3u);
    EXPECT_EQ(f.ids(), std::vector<std::string>{"1000"});
    EXPECT_FALSE(std::filesystem::exists(f.path));
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().back(), "INFO recorded the job 1000 of part, which had ended before its record could be written");
    EXPECT_FALSE(recover_run_in_progress(*f.store));
}

TEST(RunProgress, ARecordThatFailsLeavesNoHalfWrittenRunFileBehind) {
    ProgressFixture f;
    RunProgressFile file{f.path};
    auto program = store_program(*f.programs, kProgram);
    std::filesystem::create_directories(f.jobs());
    // A run file that cannot be renamed into place: its temporary file was
    // written whole and must still go.
    std::filesystem::create_directories(f.jobs() / "1000.json" / "x");
    EXPECT_FALSE(file.record_ended(*f.store, running_job(program, 1000)));
    EXPECT_FALSE(std::filesystem::exists(f.jobs() / "1000.json.tmp"));
    EXPECT_EQ(file.waiting_count(), 1u);
}

}  // namespace
}  // namespace tessaline::history
