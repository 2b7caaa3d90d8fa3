/*
 * Checks how a finished run enters the history: the id it gets, the run file and index entry
 * written for it, whether its program is kept, and which older runs are forgotten to stay within
 * the limits. A test builds a finished run, bare or with a job, hands it to the recording, then
 * compares the returned record with the run file and the index. Traces go in counted in the
 * sender's lines, which skip blank ones, and are translated to source lines where the program's
 * runs file allows it. Further tests cover failed writes, odd ids in the index and recordings from
 * several threads.
 */
#include "history/record_run.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <tessaline/job/provenance.hpp>
#include <tessaline/json/record.hpp>

#include "history/job_check.hpp"
#include "history/past_runs.hpp"
#include "history/run_file.hpp"
#include "history_fixture.hpp"
#include "runtime/task.hpp"

namespace tessaline::history {
namespace {

using namespace test;

struct RecordRunFixture : HistoryFixture {
    HistoryRunFile run_file(const std::string& id) const {
        auto file = json::read<HistoryRunFile>(read_file(file_of(id)));
        // The fatal ASSERT macros cannot be used in a function that returns a value, so a bad file
        // is reported here and an empty one goes back to the caller.
        if (!file) ADD_FAILURE() << file.error().text();
        return file ? *file : HistoryRunFile{};
    }
};

// A product with its runs file: every product line comes from the given
// source lines of piece 2.
job::ProgramHandle store_product(job::ProgramStore& store, std::string_view bytes, std::uint64_t lines,
                                 std::uint64_t first_source_line) {
    // The provenance is written while the writer is still open: the runs file is asked of the
    // writer, and finish() then gives the handle of the stored product.
    auto writer = job::ProgramWriter::start(store);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write_all(bytes));
    auto runs = writer->runs_file();
    EXPECT_TRUE(runs);
    auto provenance = job::begin_provenance(**runs);
    EXPECT_TRUE(provenance);
    job::write_provenance_row(*provenance, job::ProvenanceRun{1, lines, 2, first_source_line, 1});
    EXPECT_TRUE(job::finish_provenance(*provenance));
    auto handle = writer->finish();
    // There is no handle to return, so the whole test program stops here.
    if (!handle) std::abort();
    return *handle;
}

FinishedRun job_run(job::ProgramHandle product, job::ProgramHandle source, std::int64_t started_at,
                    std::vector<job::Operation> operations = {}) {
    // The handle is copied, not moved, because its hash, size and lines are read again below.
    FinishedRun run = bare_run(product, started_at);
    // Begins as the bare job of an empty record; only the fields a real job would differ in are
    // set after it.
    RanJob ran = ran_job_of_bare_program(RunRecord{});
    ran.id = "job-1";
    ran.revision = 4;
    ran.source = RanSource{source.sha256(), source.size(), source.lines(), std::nullopt};
    ran.product = RanProduct{product.sha256(), product.size(), product.lines(), 1};
    ran.recipe.operations = std::move(operations);
    // Moved last, since the lines above still read the source and fill in the job.
    run.job = FinishedJob{std::move(ran), std::move(source)};
    return run;
}

// The "map" parameter is what ends up in the record's list of maps, so tests about maps put one in
// here.
job::Operation surface_map_operation(const std::string& map) {
    json::Object params;
    params.emplace("map", map);
    return job::Operation{"surfaceMap", 1, "surface_map", json::Value(std::move(params))};
}

TEST(RecordRun, JobWhoseProductIsNotTheProgramThatRanIsRecordedBare) {
    RecordRunFixture f;
    auto ran = store_program(*f.programs, "G0 X1\nG0 X2\n");
    auto other = store_program(*f.programs, "G0 X9\n");
    auto source = store_program(*f.programs, "G0 X8\n");
    FinishedRun run = job_run(other, source, 500, {surface_map_operation(std::string(64, 'a'))});
    // The job was built around another product; now the program that ran and the job's product
    // have different hashes.
    run.program = ran;
    const std::string ran_name = ran.sha256();
    auto record = record_finished_run(*f.store, std::move(run));
    ASSERT_TRUE(record) << record.error().chain();
    EXPECT_EQ(record->id, "500");
    EXPECT_EQ(record->program_hash, ran_name);
    ASSERT_TRUE(record->source);
    EXPECT_EQ(record->source->sha256, ran_name);
    // The dropped job used a map, but nothing of that job may reach the record.
    EXPECT_TRUE(record->maps.empty());
    const HistoryRunFile file = f.run_file("500");
    EXPECT_EQ(file.job.source.sha256, ran_name);
    EXPECT_EQ(file.job.product.checksum, ran_name);
    EXPECT_FALSE(file.job.id);
    EXPECT_EQ(file.record, *record);
    // An empty list of maps is left out of the text altogether, not written as an empty array.
    EXPECT_EQ(run_record_json(file.record).find("\"maps\""), std::string::npos);
}

TEST(RecordRun, RunWithoutJobTranslatesWithoutARunsFile) {
    RecordRunFixture f;
    FinishedRun run = bare_run(store_program(*f.programs, "G0 X1\nG0 X2\nG0 X3\n"), 1000);
    run.trace.lines = {{0, 1}, {10, 3}};
    run.record.stopped_line = 3;
    run.record.outcome = RunOutcome::Stopped;
    LogCapture logs;
    auto record = record_finished_run(*f.store, std::move(run));
    ASSERT_TRUE(record) << record.error().chain();
    const HistoryRunFile file = f.run_file("1000");
    EXPECT_EQ(file.trace.line_convention, LineConvention::Source);
    EXPECT_EQ(file.trace.lines, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {10, 3}}));
    EXPECT_EQ(file.trace.source_lines,
              (std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>>{{0, 1, 1}, {10, 1, 3}}));
    EXPECT_EQ(file.job.stopped_at, (StoppedAt{1, 3, 3}));
    EXPECT_EQ(record->stopped_line, 3u);
    // A bare program needs no runs file, so its absence gives no warning, unlike that of a
    // transformed job.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(RecordRun, ABlankLineMovesTheSendersThirdLineToTheFourth) {
    RecordRunFixture f;
    FinishedRun run = bare_run(store_program(*f.programs, "G0 X0\n\nG1 X1\nG1 X2\n"), 1000);
    run.trace.lines = {{7, 3}, {8, 9}};
    ASSERT_TRUE(record_finished_run(*f.store, std::move(run)));
    const HistoryRunFile file = f.run_file("1000");
    // Line 9 lies past the end of the program: its entry goes.
    EXPECT_EQ(file.trace.lines, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 4}}));
    EXPECT_FALSE(file.job.stopped_at);
}

TEST(RecordRun, TransformedJobTranslatesThroughItsRunsFile) {
    RecordRunFixture f;
    auto product = store_product(*f.programs, "G0 X1\nG0 X2\n", 2, 40);
    auto source = store_program(*f.programs, "source\n");
    const std::string map = std::string(64, 'a');
    // Both maps start out as in use, so the test can tell removing one from clearing the list.
    f.store->add_maps_in_use({map, "other"});
    FinishedRun run = job_run(product, source, 1000, {surface_map_operation(map)});
    run.trace.lines = {{1, 2}};
    run.record.stopped_line = 2;
    auto record = record_finished_run(*f.store, std::move(run));
    ASSERT_TRUE(record) << record.error().chain();
    EXPECT_EQ(record->maps, std::vector<std::string>{map});
    // The record now names the run's map, so its mark as in use goes; the other was not part of
    // this run.
    EXPECT_EQ(f.store->maps_in_use(), std::vector<std::string>{"other"});
    const HistoryRunFile file = f.run_file("1000");
    EXPECT_EQ(file.trace.source_lines, (std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>>{{1, 2, 41}}));
    EXPECT_EQ(file.job.stopped_at, (StoppedAt{2, 41, 2}));
    EXPECT_EQ(file.job.id, "job-1");
    EXPECT_EQ(file.job.revision, 4u);
}

TEST(RecordRun, TransformedJobWithoutItsRunsFileKeepsTheSendersLines) {
    RecordRunFixture f;
    auto product = store_product(*f.programs, "G0 X1\nG0 X2\n", 2, 40);
    // Removed after the product is stored, so the program itself is intact and only the
    // translation lacks its data. The run must still be recorded.
    std::filesystem::remove(job::program_runs_path(f.programs->folder(), product.sha256()));
    auto source = store_program(*f.programs, "source\n");
    FinishedRun run = job_run(product, source, 1000, {surface_map_operation(std::string(64, 'a'))});
    run.trace.lines = {{1, 2}};
    // A stop the job already carries has to come through as it is, since nothing can translate it.
    run.job->job.stopped_at = StoppedAt{1, 1, 1};
    LogCapture logs;
    ASSERT_TRUE(record_finished_run(*f.store, std::move(run)));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"WARN the job's trace stays in the sender's lines: its provenance is not beside it"});
    // The raw text is searched because it shows that the key is absent, which a parsed file might
    // not tell from an empty list.
    const std::string text = read_file(f.jobs() / "1000.json");
    EXPECT_NE(text.find(R"("lineConvention":"nonBlank")"), std::string::npos);
    EXPECT_EQ(text.find("sourceLines"), std::string::npos);
    EXPECT_EQ(f.run_file("1000").job.stopped_at, (StoppedAt{1, 1, 1}));
}

TEST(RecordRun, ABadRunsFileKeepsTheSendersLines) {
    RecordRunFixture f;
    auto product = store_product(*f.programs, "G0 X1\n", 1, 1);
    // Here the file exists but cannot be read as provenance. The outcome is the same as for a
    // missing one, with another reason in the warning.
    write_file(job::program_runs_path(f.programs->folder(), product.sha256()), "garbage\n");
    auto source = store_program(*f.programs, "source\n");
    FinishedRun run = job_run(product, source, 1000, {surface_map_operation(std::string(64, 'a'))});
    run.trace.lines = {{1, 1}};
    LogCapture logs;
    ASSERT_TRUE(record_finished_run(*f.store, std::move(run)));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"WARN the job's trace stays in the sender's lines: not a provenance file"});
    EXPECT_EQ(f.run_file("1000").trace.lines, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
}

TEST(RecordRun, EqualStartTimesTakeCountedIdsAndThePlainOneComesBack) {
    RecordRunFixture f;
    auto program = store_program(*f.programs, "G0\n");
    // The first run takes its plain start time as id, and the next ones count up from -1 behind
    // it.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_finished_run(*f.store, bare_run(program, 1000)));
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"1000", "1000-1", "1000-2"}));
    ASSERT_TRUE(record_finished_run(*f.store, bare_run(program, -7)));
    // Recorded last but listed first, as its start is the earliest; the leading minus is part of
    // the id, not a counter.
    EXPECT_EQ(f.ids().front(), "-7");
    // Only the counted id is taken here, so the plain one is free and is given out again.
    EXPECT_EQ(new_run_id(1000, {indexed_record("1000-1", 1000)}), "1000");
}

TEST(RecordRun, KeepsAProgramUpToAQuarterOfTheBudget) {
    RecordRunFixture f;
    // A quarter of 400 is 100 bytes: the program of exactly 100 is kept and the one of 101 is not.
    f.store->max_bytes = 400;
    const std::string at_limit(100, 'x');
    const std::string past_limit(101, 'y');
    auto kept = record_finished_run(*f.store, bare_run(store_program(*f.programs, at_limit), 1));
    auto not_kept = record_finished_run(*f.store, bare_run(store_program(*f.programs, past_limit), 2));
    ASSERT_TRUE(kept && not_kept);
    EXPECT_TRUE(kept->program_kept);
    EXPECT_TRUE(kept->source->kept);
    EXPECT_FALSE(not_kept->program_kept);
    // Released with its handle: the program route gives none for it.
    EXPECT_FALSE(std::filesystem::exists(job::program_path(f.programs->folder(), not_kept->program_hash)));
    auto served = open_history_program(*f.store, not_kept->id);
    ASSERT_TRUE(served);
    EXPECT_FALSE(*served);
    // Already kept for another run, a program past the limit is kept again.
    auto big = store_program(*f.programs, past_limit);
    // Sets by hand the mark that an earlier run would have left, so the size limit no longer
    // decides for these 101 bytes.
    job::keep_program_for_history(*f.programs, big.sha256());
    auto again = record_finished_run(*f.store, bare_run(big, 3));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->program_kept);
}

TEST(RecordRun, RetentionAtAThousandForgetsExactlyTheOldest) {
    TempDir dir;
    auto programs = program_store(dir.path());
    std::vector<RunRecord> index;
    std::filesystem::create_directories(dir / "history" / "jobs");
    for (int i = 0; i < 1000; ++i) {
        // Ids and start times both run from 0 to 999, which makes run 0 the oldest.
        RunRecord r = indexed_record(std::to_string(i), i);
        HistoryRunFile file;
        file.record = r;
        file.job = ran_job_of_bare_program(r);
        write_file(dir / "history" / "jobs" / (r.id + ".json"), write_run_file(file));
        index.push_back(r);
    }
    write_file(dir / "history" / "index.json", history_index_json(index));
    // Opened only after the index and run files are in place, so the store starts out full.
    auto store = open_history_store(dir.path(), programs);
    // Begins after the opening, so only what the recording logs is compared.
    LogCapture logs;
    auto record = record_finished_run(*store, bare_run(store_program(*programs, "G0\n"), 5000, "new"));
    ASSERT_TRUE(record) << record.error().chain();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"DEBUG forgot the job 0 of part"});
    EXPECT_FALSE(std::filesystem::exists(dir / "history" / "jobs" / "0.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "history" / "jobs" / "1.json"));
    auto saved = json::read<std::vector<RunRecord>>(read_file(dir / "history" / "index.json"));
    ASSERT_TRUE(saved);
    // The new run makes 1001, one over the store's own limit, so one goes: the index then runs
    // from 1 to 5000.
    EXPECT_EQ(saved->size(), 1000u);
    EXPECT_EQ(saved->front().id, "1");
    EXPECT_EQ(saved->back().id, "5000");
}

TEST(RecordRun, ASingleOversizedRunStays) {
    RecordRunFixture f;
    // The program alone is five times the budget and is not kept, and the run file by itself is
    // over 10 bytes too. The run just recorded must stay even so, or the history would end up
    // empty.
    f.store->max_bytes = 10;
    auto record = record_finished_run(*f.store, bare_run(store_program(*f.programs, std::string(50, 'z')), 1));
    ASSERT_TRUE(record);
    EXPECT_EQ(f.ids(), std::vector<std::string>{"1"});
    EXPECT_TRUE(std::filesystem::exists(f.jobs() / "1.json"));
}

TEST(RecordRun, ASharedProgramGoesOnlyWithTheLastRunThatKeepsIt) {
    RecordRunFixture f;
    f.store->max_jobs = 2;
    job::ProgramHandle handle = store_program(*f.programs, "G0 shared\n");
    const std::string shared = handle.sha256();
    ASSERT_TRUE(record_finished_run(*f.store, bare_run(handle, 1)));
    // The last handle is given away here. From now on only the history's mark holds the program,
    // so the checks below show that mark at work and not a live handle.
    ASSERT_TRUE(record_finished_run(*f.store, bare_run(std::move(handle), 2)));
    const auto path = job::program_path(f.programs->folder(), shared);
    ASSERT_TRUE(record_finished_run(*f.store, bare_run(store_program(*f.programs, "G0 q\n"), 3)));
    // Run 1 is forgotten, but run 2 still keeps the shared program.
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(job::is_kept_for_history(*f.programs, shared));
    // A fourth run pushes out run 2, the last one to name the program, so file and mark go
    // together.
    ASSERT_TRUE(record_finished_run(*f.store, bare_run(store_program(*f.programs, "G0 q\n"), 4)));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(job::is_kept_for_history(*f.programs, shared));
}

TEST(RecordRun, APlantedIdLeavesTheIndexWithoutTouchingAnyFile) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tessaline-core");
    write_file(dir / "tessaline-core" / "state.json", "secret");
    write_file(dir / "victim.json", "keep");
    // Seen from history/jobs, this id climbs two levels and lands on the folder made above.
    RunRecord planted = indexed_record("../../tessaline-core", 1);
    RunRecord planted_file = indexed_record("../victim", 2);
    // The record also claims a kept program, so dropping it concerns a program file whose name
    // climbs out of its folder as well.
    planted_file.program_hash = "../../victim";
    planted_file.program_kept = true;
    std::filesystem::create_directories(dir / "history" / "jobs");
    write_file(dir / "history" / "index.json", history_index_json({planted, planted_file}));
    auto programs = program_store(dir.path());
    auto store = open_history_store(dir.path(), programs);
    // With room for one run, the entries that started at 1 and 2 cannot stay beside the newer one
    // at 10.
    store->max_jobs = 1;
    ASSERT_TRUE(record_finished_run(*store, bare_run(store_program(*programs, "G0\n"), 10)));
    EXPECT_EQ(read_file(dir / "tessaline-core" / "state.json"), "secret");
    EXPECT_EQ(read_file(dir / "victim.json"), "keep");
    auto saved = json::read<std::vector<RunRecord>>(read_file(dir / "history" / "index.json"));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().id, "10");
}

TEST(RecordRun, AFolderThatCannotBeMadeFailsAndLeavesTheIndex) {
    RecordRunFixture f;
    std::filesystem::create_directories(f.dir / "history");
    // A plain file already has the folder's name, so the folder cannot be created and no run file
    // can be written.
    write_file(f.jobs(), "a file where the folder goes");
    auto record = record_finished_run(*f.store, bare_run(store_program(*f.programs, "G0\n"), 1));
    EXPECT_FALSE(record);
    // The index in memory must not name a run whose file was never written.
    EXPECT_TRUE(f.ids().empty());
}

TEST(RecordRun, AFailedIndexWriteKeepsTheRunInMemoryAndOnDisk) {
    RecordRunFixture f;
    // A folder at the temporary name blocks the index write, and since it is not empty, a plain
    // remove cannot clear it away either.
    std::filesystem::create_directories(f.dir / "history" / "index.json.tmp" / "x");
    auto record = record_finished_run(*f.store, bare_run(store_program(*f.programs, "G0\n"), 1));
    // The caller is told of the failure although the run itself is held in memory and in its own
    // file.
    EXPECT_FALSE(record);
    EXPECT_EQ(f.ids(), std::vector<std::string>{"1"});
    EXPECT_TRUE(std::filesystem::exists(f.jobs() / "1.json"));
    // The next opening takes the run in from its file.
    std::filesystem::remove_all(f.dir / "history" / "index.json.tmp");
    auto reopened = open_history_store(f.dir.path(), f.programs);
    EXPECT_TRUE(find_history_record(*reopened, "1"));
}

TEST(RecordRun, EightRecordingsAtOnceWithEqualStartsWhileReadersLookUp) {
    RecordRunFixture f;
    std::vector<job::ProgramHandle> programs;
    // Stored before any thread starts, so the threads compete only in recording and reading.
    for (int i = 0; i < 8; ++i) programs.push_back(store_program(*f.programs, "G0 X" + std::to_string(i) + "\n"));
    std::atomic<bool> done = false;
    std::atomic<int> failures = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                for (const char* id : {"5000", "5000-3", "5000-7"}) {
                    // The index is asked before the file on purpose. Once a record is seen, its
                    // run file must be readable; in the other order a run could be recorded
                    // between the two calls and look like a failure.
                    auto record = find_history_record(*f.store, id);
                    auto job = read_history_job(*f.store, id);
                    // None is a fair answer while a run is not recorded yet; a failed read, such
                    // as of a half-written file, is not.
                    if (!job) ++failures;
                    if (record && job && !*job) ++failures;
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            if (!record_finished_run(*f.store, bare_run(programs[i], 5000))) ++failures;
        });
    }
    // The writers are joined first and the flag set after them; the readers loop until it is set,
    // so joining them earlier would wait forever.
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures, 0);
    // Ids go by order of arrival, not by the thread's number, so the set is fixed but which
    // program got which id is not.
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"5000", "5000-1", "5000-2", "5000-3", "5000-4", "5000-5", "5000-6",
                                                 "5000-7"}));
    auto saved = json::read<std::vector<RunRecord>>(read_file(f.dir / "history" / "index.json"));
    ASSERT_TRUE(saved);
    // The saved index must hold all eight: a late write of an older state would lose some.
    EXPECT_EQ(saved->size(), 8u);
}

TEST(RecordRun, RecordingsQueuedOnTheBlockingPoolCompleteWhenItIsJoinedAtShutdown) {
    RecordRunFixture f;
    {
        // Four recordings for two threads, so some can still be queued when the pool is joined.
        BlockingPool pool(2);
        for (int i = 0; i < 4; ++i) {
            // The program is stored on this thread, as the capture is made; only the recording
            // runs on the pool. The lambda is mutable because it moves its run out.
            pool.post([store = f.store, run = bare_run(store_program(*f.programs, "G0 X" + std::to_string(i)), 100 + i)]() mutable {
                if (!record_finished_run(*store, std::move(run))) ADD_FAILURE() << "a recording failed";
            });
        }
        // Returns only after the queued recordings are done, so the index can be read right away.
        pool.join();
    }
    // The starts differ, so no id needs a counter, and the order is by start whichever recording
    // finished first.
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"100", "101", "102", "103"}));
    auto saved = json::read<std::vector<RunRecord>>(read_file(f.dir / "history" / "index.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 4u);
}

}  // namespace
}  // namespace tessaline::history
