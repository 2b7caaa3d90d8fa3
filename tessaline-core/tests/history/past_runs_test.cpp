/*
 * Checks how a past run is read back by its id: the job its run file tells of, the job reopened
 * with its source, and the program alone. Runs are recorded through the real store, then one thing
 * on disk is removed or replaced before asking again. The answers have two levels: a failed result
 * means the data could not be read, while a good result with nothing in it means there is no such
 * run to give. That is why the tests check the result first and its content second.
 */
#include "history/past_runs.hpp"

#include <gtest/gtest.h>

#include "history/record_run.hpp"
#include "history/run_file.hpp"
#include "history_fixture.hpp"

namespace tessaline::history {
namespace {

using namespace test;

struct Fixture : HistoryFixture {
    RunRecord record(std::string_view bytes, std::int64_t started_at) {
        auto recorded = record_finished_run(*store, bare_run(store_program(*programs, bytes), started_at));
        if (!recorded) ADD_FAILURE() << recorded.error().chain();
        return *recorded;
    }
};

class PastRunIds : public ::testing::TestWithParam<std::string> {};

TEST_P(PastRunIds, TextsOutsideTheRuleNeverReachTheFileSystem) {
    Fixture f;
    // Even an index entry of that id and a file of that name are never read.
    {
        // The block releases the index before the read below looks the same id up in it.
        IndexLock lock = f.store->lock_index();
        lock.records().push_back(indexed_record(GetParam(), 1));
    }
    auto job = read_history_job(*f.store, GetParam());
    ASSERT_TRUE(job);
    EXPECT_FALSE(*job);
}

// Names go by position, so this list and the values below must keep the same order and length. The
// values cannot serve as names themselves, since test names do not allow slashes, dots or spaces.
std::string id_case_name(const ::testing::TestParamInfo<std::string>& info) {
    static const char* const names[] = {"Empty", "EightyOne", "Slash", "DotDot", "Dot", "Space", "Underscore"};
    return names[info.index];
}

// The 81 characters are plain digits, so only the length can refuse them; 80 are still read, as
// the next test shows.
INSTANTIATE_TEST_SUITE_P(Cases, PastRunIds,
                         ::testing::Values("", std::string(81, '1'), "a/b", "../x", "a.b", "a b", "a_b"), id_case_name);

TEST(PastRuns, AnIdOfEightyCharactersIsRead) {
    Fixture f;
    RunRecord r = f.record("G0 X1\n", 1);
    const std::string long_id(80, '7');
    // The copy still holds the record of the first id, and the read accepts it: the id inside the
    // file is not compared with the one asked for.
    std::filesystem::copy_file(f.file_of(r.id), f.file_of(long_id));
    {
        IndexLock lock = f.store->lock_index();
        lock.records().push_back(indexed_record(long_id, 2));
    }
    auto job = read_history_job(*f.store, long_id);
    ASSERT_TRUE(job && *job);
}

TEST(PastRuns, ARunNotInTheIndexIsNotRead) {
    Fixture f;
    RunRecord r = f.record("G0 X1\n", 1);
    // A good run file under an allowed id, so only the missing index entry can explain the empty
    // answer.
    std::filesystem::copy_file(f.file_of(r.id), f.file_of("99"));
    auto job = read_history_job(*f.store, "99");
    ASSERT_TRUE(job);
    EXPECT_FALSE(*job);
}

TEST(PastRuns, ADeletedFileGivesNoneButTheProgramStillOpens) {
    Fixture f;
    RunRecord r = f.record("G0 X1\n", 1);
    std::filesystem::remove(f.file_of(r.id));
    auto job = read_history_job(*f.store, r.id);
    ASSERT_TRUE(job);
    EXPECT_FALSE(*job);
    auto past = load_history_job(*f.store, r.id);
    ASSERT_TRUE(past);
    EXPECT_FALSE(*past);
    // Opening the program takes the index entry and the program file, not the run file, so it
    // still works.
    auto program = open_history_program(*f.store, r.id);
    ASSERT_TRUE(program);
    ASSERT_TRUE(*program);
    EXPECT_EQ((*program)->program.sha256(), r.program_hash);
    EXPECT_EQ((*program)->record, r);
}

TEST(PastRuns, AFileOfTheRecordAloneGivesTheBareJob) {
    Fixture f;
    RunRecord r = f.record("G0 X1\nG0 X2\n", 1);
    // No job is in the file, so the reader has to build the bare one from the record.
    write_file(f.file_of(r.id), R"({"record":)" + run_record_json(r) + "}");
    auto job = read_history_job(*f.store, r.id);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ(**job, ran_job_of_bare_program(r));
    auto past = load_history_job(*f.store, r.id);
    ASSERT_TRUE(past && *past);
    EXPECT_EQ((*past)->source.sha256(), r.program_hash);
}

TEST(PastRuns, ARecordGivenTwiceIsAFailure) {
    Fixture f;
    RunRecord r = f.record("G0 X1\n", 1);
    const std::string record = run_record_json(r);
    // Both copies are equal, so even a repeat that changes nothing is refused.
    write_file(f.file_of(r.id), R"({"record":)" + record + R"(,"record":)" + record + "}");
    auto job = read_history_job(*f.store, r.id);
    ASSERT_FALSE(job);
    // A result of 0 from rfind means the text starts so; the column is left open, as it depends on
    // the record's length.
    EXPECT_EQ(job.error().message().rfind("duplicate field `record` at line 1 column", 0), 0u) << job.error().message();
    EXPECT_FALSE(load_history_job(*f.store, r.id));
}

TEST(PastRuns, AJobNamingAnotherSourceIsNotReopened) {
    Fixture f;
    RunRecord r = f.record("G0 X1\n", 1);
    HistoryRunFile file;
    file.record = r;
    file.job = ran_job_of_bare_program(r);
    // A well-formed hash that differs from the record's program: the mismatch gives none, not a
    // failure.
    file.job.source.sha256 = std::string(64, 'f');
    write_file(f.file_of(r.id), write_run_file(file));
    auto past = load_history_job(*f.store, r.id);
    ASSERT_TRUE(past);
    EXPECT_FALSE(*past);
}

TEST(PastRuns, AProgramNotKeptOrDeletedByHandIsNeitherServedNorReopened) {
    for (const bool kept : {false, true}) {
        Fixture f;
        // A quarter of the budget is the limit for one program, here 1 byte, and this one has 6.
        if (!kept) f.store->max_bytes = 4;  // nothing is kept
        RunRecord r = f.record("G0 X1\n", 1);
        EXPECT_EQ(r.program_kept, kept);
        if (kept) std::filesystem::remove(job::program_path(f.programs->folder(), r.program_hash));
        auto program = open_history_program(*f.store, r.id);
        ASSERT_TRUE(program);
        EXPECT_FALSE(*program) << kept;
        auto past = load_history_job(*f.store, r.id);
        ASSERT_TRUE(past);
        EXPECT_FALSE(*past) << kept;
    }
}

TEST(PastRuns, AnUnreadableFileIsAFailureWithTheSystemsText) {
    Fixture f;
    RunRecord r = f.record("G0 X1\n", 1);
    std::filesystem::remove(f.file_of(r.id));
    // A folder in place of the file makes the read itself fail, unlike a missing file, which gives
    // none.
    std::filesystem::create_directories(f.file_of(r.id));
    auto job = read_history_job(*f.store, r.id);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), "Is a directory");
}

}  // namespace
}  // namespace tessaline::history
