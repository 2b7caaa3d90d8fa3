/*
 * Covers the history's index on disk and in memory: loading it, rebuilding it from the run files,
 * filling its gaps on opening, and looking records up. Most tests plant run files or an index in a
 * temporary folder, open the store and then compare ids, log lines and the bytes left on disk.
 * Loading alone never changes the file in these tests, while opening writes it after adding
 * unlisted runs or converting old ones. The log capture is made after planting and before the call
 * under test, so its lines belong to that call.
 */
#include "history/history_store.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/record.hpp>

#include "history/record_run.hpp"
#include "history/run_file.hpp"
#include "history_fixture.hpp"

namespace tessaline::history {
namespace {

using namespace test;

// The file name and the record's id are given apart, so a test can make them disagree. The folders
// are created first because some tests plant into an empty data folder.
void plant_run_file(const std::filesystem::path& data_dir, const std::string& file_stem, const RunRecord& record) {
    std::filesystem::create_directories(data_dir / "history" / "jobs");
    HistoryRunFile file;
    file.record = record;
    file.job = ran_job_of_bare_program(record);
    write_file(data_dir / "history" / "jobs" / (file_stem + ".json"), write_run_file(file));
}

std::vector<std::string> ids_of(const std::vector<RunRecord>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

// Copies the ids while the lock is held and lets it go on return, so the caller can lock the index
// again.
std::vector<std::string> index_ids(HistoryStore& store) {
    IndexLock lock = store.lock_index();
    return ids_of(lock.records());
}

TEST(HistoryIndex, GoldenBytesOfTheIndex) {
    EXPECT_EQ(history_index_json({}), "[]");
    const RunRecord a = indexed_record("1", 1);
    const RunRecord b = indexed_record("2", 2);
    EXPECT_EQ(history_index_json({a, b}), "[" + run_record_json(a) + "," + run_record_json(b) + "]");
}

struct LoadCase {
    const char* name;
    // An empty string is a real case of its own, a file of zero bytes, so a missing file needs the
    // separate mark.
    std::string index;  // content of "index.json"; "-" for no file
    bool rebuilt;
};

class HistoryIndexLoad : public ::testing::TestWithParam<LoadCase> {};

// The rebuilt order is by start time first: 5 comes before the two runs of 20, though as text "5"
// would sort last. Equal starts fall back to the id as text, which puts "20-10" before "20-2". The
// file zzz.json still yields id 5, because the id comes from the record inside.
TEST_P(HistoryIndexLoad, UsesTheFileOrRebuildsFromTheRunFiles) {
    TempDir dir;
    plant_run_file(dir.path(), "20-2", indexed_record("20-2", 20));
    plant_run_file(dir.path(), "20-10", indexed_record("20-10", 20));
    plant_run_file(dir.path(), "zzz", indexed_record("5", 5));
    if (GetParam().index != "-") write_file(dir / "history" / "index.json", GetParam().index);
    LogCapture logs;
    const auto records = load_history_index(dir / "history");
    if (GetParam().rebuilt) {
        EXPECT_EQ(ids_of(records), (std::vector<std::string>{"5", "20-10", "20-2"}));
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN rebuilt the job history's index from 3 jobs"});
    } else {
        EXPECT_EQ(ids_of(records), std::vector<std::string>{});
        EXPECT_TRUE(logs.lines().empty());
    }
    // Loading must leave the file's bytes alone even when it could not use them.
    if (GetParam().index != "-") {
        EXPECT_EQ(read_file(dir / "history" / "index.json"), GetParam().index);
    }
}

const std::string kGoodRecord = run_record_json(indexed_record("9", 9));

// One bad record is enough to drop the whole index: FinishedOutcome swaps the nine letters of
// "completed", the fixture's outcome, for an unknown word. Whitespace around the array is
// accepted, but a trailing x or a byte order mark is not. A valid empty array counts as an answer,
// so it causes no rebuild even with three run files beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryIndexLoad,
    ::testing::Values(LoadCase{"Missing", "-", true}, LoadCase{"Empty", "", true}, LoadCase{"Object", "{}", true},
                      LoadCase{"Truncated", "[" + kGoodRecord.substr(0, 40), true},
                      LoadCase{"FinishedOutcome",
                               "[" + std::string(kGoodRecord).replace(kGoodRecord.find("completed"), 9, "finished") + "]",
                               true},
                      LoadCase{"TrailingX", "[]x", true}, LoadCase{"ByteOrderMark", "\xEF\xBB\xBF[]", true},
                      LoadCase{"EmptyArrayKeptBesideRunFiles", "[]", false},
                      LoadCase{"EmptyArrayWithWhitespace", " [] \n", false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(HistoryIndex, ScanLeavesOutWhatIsNoRunFileAndTakesTheRecordsId) {
    TempDir dir;
    const auto jobs = dir / "history" / "jobs";
    plant_run_file(dir.path(), "named-otherwise", indexed_record("7", 7));
    plant_run_file(dir.path(), "old", indexed_record("3", 3));
    // An earlier-layout file: a record without version is read like a current one.
    write_file(jobs / "early.json", R"({"record":)" + run_record_json(indexed_record("4", 4)) + "}");
    // The next three files hold a good record with id 8, so an 8 in the result would show that the
    // name rule had slipped. A name needs something before the ending, and the ending must be
    // exactly ".json" in lower case.
    write_file(jobs / "8.json.tmp", R"({"record":)" + run_record_json(indexed_record("8", 8)) + "}");
    write_file(jobs / ".json", R"({"record":)" + run_record_json(indexed_record("8", 8)) + "}");
    write_file(jobs / "8.JSON", R"({"record":)" + run_record_json(indexed_record("8", 8)) + "}");
    write_file(jobs / "norecord.json", R"({"version":2})");
    // An array whose first element is a record is read as a run file too, which is why id 1 stands
    // in the expected list.
    write_file(jobs / "array.json", "[" + run_record_json(indexed_record("1", 1)) + "]");
    std::filesystem::create_directory(jobs / "dir.json");
    EXPECT_EQ(ids_of(scan_history_jobs(dir / "history")), (std::vector<std::string>{"1", "3", "4", "7"}));
}

// Opening alone must not create the history folder; the first recorded run does. That run starts
// at 1000 and gets the file name 1000.json, and the index then holds exactly the record that was
// returned.
TEST(HistoryIndex, NoHistoryFolderOpensEmptyWithoutALogAndTheFirstRunMakesTheFiles) {
    TempDir dir;
    auto programs = program_store(dir.path());
    LogCapture logs;
    auto store = open_history_store(dir.path(), programs);
    EXPECT_TRUE(index_ids(*store).empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "history"));
    auto recorded = record_finished_run(*store, bare_run(store_program(*programs, "G0 X1\n"), 1000));
    ASSERT_TRUE(recorded) << recorded.error().chain();
    EXPECT_TRUE(std::filesystem::exists(dir / "history" / "jobs" / "1000.json"));
    EXPECT_EQ(read_file(dir / "history" / "index.json"), history_index_json({*recorded}));
}

TEST(HistoryIndex, OpeningAddsTheRunFilesItsIndexDoesNotListAndWritesTheIndex) {
    TempDir dir;
    auto programs = program_store(dir.path());
    const auto kept = store_program(*programs, "G0 X2\n").sha256();
    plant_run_file(dir.path(), "10", indexed_record("10", 10));
    // This run is missing from the index and its program is marked as kept, so the check below
    // proves that marking also covers runs added while opening.
    plant_run_file(dir.path(), "30", indexed_record("30", 30, kept, true));
    plant_run_file(dir.path(), "20", indexed_record("20", 20));
    // Not taken in: 40 is absent from the ids and the log counts 2 jobs. Filling gaps is stricter
    // here than the full rebuild, which accepted zzz.json.
    plant_run_file(dir.path(), "not_a_run_id", indexed_record("40", 40));
    write_file(dir / "history" / "index.json", history_index_json({indexed_record("10", 10)}));
    LogCapture logs;
    auto store = open_history_store(dir.path(), programs);
    EXPECT_EQ(index_ids(*store), (std::vector<std::string>{"10", "20", "30"}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN added 2 jobs of the history that its index did not list"});
    EXPECT_TRUE(job::is_kept_for_history(*programs, kept));
    auto index = json::read<std::vector<RunRecord>>(read_file(dir / "history" / "index.json"));
    ASSERT_TRUE(index);
    EXPECT_EQ(ids_of(*index), (std::vector<std::string>{"10", "20", "30"}));
}

// Loading takes "[]" as a valid empty index, so it is the later step of opening, the one that adds
// unlisted runs, that brings run 10 back.
TEST(HistoryIndex, EmptyIndexBesideRunFilesTakesThemIn) {
    TempDir dir;
    auto programs = program_store(dir.path());
    plant_run_file(dir.path(), "10", indexed_record("10", 10));
    write_file(dir / "history" / "index.json", "[]");
    LogCapture logs;
    auto store = open_history_store(dir.path(), programs);
    EXPECT_EQ(index_ids(*store), std::vector<std::string>{"10"});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN added 1 jobs of the history that its index did not list"});
}

// A rebuild by itself is not written back: the unusable "{}" stays on disk while lookups use the
// list in memory. Adding unlisted runs or converting files does write the index.
TEST(HistoryIndex, ARebuiltIndexStaysInMemoryOnly) {
    TempDir dir;
    auto programs = program_store(dir.path());
    plant_run_file(dir.path(), "10", indexed_record("10", 10));
    write_file(dir / "history" / "index.json", "{}");
    auto store = open_history_store(dir.path(), programs);
    EXPECT_EQ(index_ids(*store), std::vector<std::string>{"10"});
    EXPECT_EQ(read_file(dir / "history" / "index.json"), "{}");
}

TEST(HistoryIndex, OpeningMarksKeptProgramsButNoNameOutsideTheRule) {
    TempDir dir;
    auto programs = program_store(dir.path());
    const auto run = store_program(*programs, "G0 X3\n").sha256();
    const auto source = store_program(*programs, "G0 X4\n").sha256();
    const auto unkept = store_program(*programs, "G0 X5\n").sha256();
    RunRecord a = indexed_record("1", 1, run, true);
    a.source = KeptSource{source, true};
    RunRecord b = indexed_record("2", 2, unkept, false);
    // A program name read from the index is plain text and may hold path parts. It must not end up
    // marked, even though the record says its program is kept.
    RunRecord c = indexed_record("3", 3, "../../tessaline-core", true);
    write_file(dir / "victim.gcode", "x");
    std::filesystem::create_directories(dir / "history");
    write_file(dir / "history" / "index.json", history_index_json({a, b, c}));
    auto store = open_history_store(dir.path(), programs);
    EXPECT_TRUE(job::is_kept_for_history(*programs, run));
    EXPECT_TRUE(job::is_kept_for_history(*programs, source));
    EXPECT_FALSE(job::is_kept_for_history(*programs, unkept));
    EXPECT_FALSE(job::is_kept_for_history(*programs, "../../tessaline-core"));
}

// File 5 has a record but no version, so it is converted. File 6 has no record and stays, with a
// warning. The index said "[]", yet no line speaks of added jobs: after a conversion the list is
// rebuilt from the run files and, unlike a plain rebuild, written to disk.
TEST(HistoryIndex, AConversionRebuildsAndWritesTheIndex) {
    TempDir dir;
    auto programs = program_store(dir.path());
    std::filesystem::create_directories(dir / "history" / "jobs");
    write_file(dir / "history" / "jobs" / "5.json",
               R"({"record":)" + run_record_json(indexed_record("5", 5)) + R"(,"trace":{}})");
    write_file(dir / "history" / "jobs" / "6.json", "[1]");
    write_file(dir / "history" / "index.json", "[]");
    LogCapture logs;
    auto store = open_history_store(dir.path(), programs);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN the job 6 of the history stays as it was: it has no record",
                                                       "INFO converted 1 jobs of the history"}));
    EXPECT_EQ(index_ids(*store), std::vector<std::string>{"5"});
    EXPECT_EQ(store->conversion().converted, std::vector<std::string>{"5"});
    EXPECT_EQ(read_file(dir / "history" / "index.json"), history_index_json({indexed_record("5", 5)}));
}

TEST(HistoryIndex, AFailedIndexWriteAfterAConversionStillServesLookups) {
    TempDir dir;
    auto programs = program_store(dir.path());
    std::filesystem::create_directories(dir / "history" / "jobs");
    write_file(dir / "history" / "jobs" / "5.json",
               R"({"record":)" + run_record_json(indexed_record("5", 5)) + R"(,"trace":{}})");
    // A folder that is not empty stands where the index's temporary file would go, so writing the
    // index must fail. Only the start of that warning is compared, since the rest is the cause of
    // the failure.
    std::filesystem::create_directories(dir / "history" / "index.json.tmp" / "x");
    LogCapture logs;
    auto store = open_history_store(dir.path(), programs);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO converted 1 jobs of the history");
    EXPECT_EQ(lines[1].rfind("WARN cannot write the job history's index: ", 0), 0u);
    EXPECT_TRUE(find_history_record(*store, "5"));
}

// Both records have id 7, but they start at 7 and 8. A lookup takes the first in index order,
// named "part", while the newest-first list begins with "second". The id "70" guards against
// matching by prefix.
TEST(HistoryIndex, FindGivesTheFirstOfASharedIdAndNoneForOthers) {
    TempDir dir;
    auto programs = program_store(dir.path());
    RunRecord first = indexed_record("7", 7);
    RunRecord second = indexed_record("7", 8);
    second.name = "second";
    std::filesystem::create_directories(dir / "history");
    write_file(dir / "history" / "index.json", history_index_json({first, second}));
    auto store = open_history_store(dir.path(), programs);
    ASSERT_TRUE(find_history_record(*store, "7"));
    EXPECT_EQ(find_history_record(*store, "7")->name, "part");
    EXPECT_FALSE(find_history_record(*store, ""));
    EXPECT_FALSE(find_history_record(*store, "70"));
    EXPECT_EQ(ids_of(history_records_newest_first(*store)), (std::vector<std::string>{"7", "7"}));
    EXPECT_EQ(history_records_newest_first(*store).front().name, "second");
}

TEST(HistoryIndex, SurfaceMapsNeededJoinTheRecordsAndTheMapsInUse) {
    TempDir dir;
    auto programs = program_store(dir.path());
    RunRecord a = indexed_record("1", 1);
    a.maps = {"m1", "m2"};
    std::filesystem::create_directories(dir / "history");
    write_file(dir / "history" / "index.json", history_index_json({a}));
    auto store = open_history_store(dir.path(), programs);
    store->add_maps_in_use({"m3", "m3"});
    EXPECT_EQ(history_surface_maps(*store), (std::set<std::string, std::less<>>{"m1", "m2", "m3"}));
    // The map was added twice, so one removal leaves one use. A plain set would forget the map
    // while its second user still needs it.
    store->remove_maps_in_use({"m3"});
    EXPECT_EQ(store->maps_in_use(), std::vector<std::string>{"m3"});
}

// The exception unwinds through the lock's scope, which must release it, or the lookup below would
// wait on it forever. The record pushed before the throw stays, as nothing rolls the list back.
TEST(HistoryIndex, AThrowingHolderLeavesBothLocksUsable) {
    TempDir dir;
    auto programs = program_store(dir.path());
    auto store = open_history_store(dir.path(), programs);
    try {
        IndexLock lock = store->lock_index();
        lock.records().push_back(indexed_record("1", 1));
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(find_history_record(*store, "1"));
    store->add_maps_in_use({"m"});
    EXPECT_EQ(history_surface_maps(*store), (std::set<std::string, std::less<>>{"m"}));
}

}  // namespace
}  // namespace tessaline::history
