/*
 * Checks what opening the native stores on a folder leaves on disk: which program files survive,
 * what moves in from an older folder, and who may hold the folder. A test lays out files in a
 * temporary folder, through the stores or by hand, then opens the stores and looks at the program
 * folder, the job and the history. The last test calls the migration alone, so its rules show
 * without the sweep that follows it at opening.
 */
#include "history/native_stores.hpp"

#include <gtest/gtest.h>

#include "history/record_run.hpp"
#include "history_fixture.hpp"

namespace tessaline::history {
namespace {

using namespace test;
using tessaline::testing::names_in;

TEST(NativeStores, TheSweepSparesWhatTheHistoryKeepsAndTheJobHolds) {
    TempDir dir;
    std::string kept, job_source, orphan;
    {
        // The inner block closes these stores before the folder is opened again below; while they
        // live, a second opening is refused.
        auto stores = open_native_stores(dir.path());
        ASSERT_TRUE(stores) << stores.error().chain();
        auto run = store_program(*stores->programs, "G0 kept\n");
        // Taken before the run, and the handle in it, is moved into the recording.
        kept = run.sha256();
        ASSERT_TRUE(record_finished_run(*stores->history, bare_run(std::move(run), 1)));
        job_source = store_program(*stores->programs, "G0 job\n").sha256();
        orphan = store_program(*stores->programs, "G0 orphan\n").sha256();
        // The handles are gone, but a kill leaves the files behind.
        write_file(job::program_path(stores->programs->folder(), job_source), "G0 job\n");
        write_file(job::program_path(stores->programs->folder(), orphan), "G0 orphan\n");
        job::Job j;
        j.id = "job-1";
        j.name = "j";
        // The job file names its source by hash, and that is all that spares this file: no history
        // record names it.
        j.source.sha256 = job_source;
        std::filesystem::create_directories(dir / "jobs");
        write_file(dir / "jobs" / "job-1.json", job::write_job_json(j));
    }
    auto stores = open_native_stores(dir.path());
    ASSERT_TRUE(stores) << stores.error().chain();
    const auto folder = stores->programs->folder();
    EXPECT_TRUE(std::filesystem::exists(job::program_path(folder, kept)));
    EXPECT_TRUE(std::filesystem::exists(job::program_path(folder, job_source)));
    EXPECT_FALSE(std::filesystem::exists(job::program_path(folder, orphan)));
    ASSERT_TRUE(stores->jobs.job);
    EXPECT_EQ(stores->jobs.job->source.sha256(), job_source);
    EXPECT_TRUE(find_history_record(*stores->history, "1"));
}

TEST(NativeStores, ASecondServerOnTheSameFolderIsRefused) {
    TempDir dir;
    auto first = open_native_stores(dir.path());
    // Stays in scope through the second opening, so the folder is still held then.
    ASSERT_TRUE(first);
    auto second = open_native_stores(dir.path());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().chain().find("is in use by another server"), std::string::npos) << second.error().chain();
}

TEST(NativeStores, EarlierHistoryProgramsMoveIntoTheStoreBeforeTheSweep) {
    TempDir dir;
    const auto old_folder = dir / "history" / "programs";
    std::filesystem::create_directories(old_folder);
    // These names are not the hashes of the contents below; the move and the sweep go by name.
    const std::string kept_name = std::string(64, 'a');
    const std::string dropped_name = std::string(64, 'b');
    write_file(old_folder / (kept_name + ".gcode"), "kept by a run");
    write_file(old_folder / (dropped_name + ".gcode"), "no run keeps it");
    // The index names only the first program, so the second has nothing to hold it once the sweep
    // runs.
    RunRecord r = indexed_record("1", 1, kept_name, true);
    std::filesystem::create_directories(dir / "history" / "jobs");
    write_file(dir / "history" / "index.json", history_index_json({r}));
    LogCapture logs("tessaline_core::programs");
    auto stores = open_native_stores(dir.path());
    ASSERT_TRUE(stores);
    EXPECT_EQ(read_file(job::program_path(stores->programs->folder(), kept_name)), "kept by a run");
    EXPECT_FALSE(std::filesystem::exists(job::program_path(stores->programs->folder(), dropped_name)));
    EXPECT_FALSE(std::filesystem::exists(old_folder));
    const auto lines = logs.lines();
    // The count is 2 although one program is left: both files move first, then the sweep deletes
    // the one no run keeps.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO moved 2 programs of the job history to " + stores->programs->folder().string()),
              lines.end());
}

TEST(NativeStores, MigrationMovesOnlyProgramsAndLeavesNamesTheStoreHolds) {
    TempDir dir;
    const auto store = dir / "programs";
    const auto old_folder = dir / "old";
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(old_folder);
    const std::string a = std::string(64, 'a') + ".gcode";
    const std::string b = std::string(64, 'b') + ".gcode";
    write_file(old_folder / a, "new");
    write_file(old_folder / b, "old copy");
    write_file(store / b, "store copy");
    // Shares its stem with a program that moves, yet stays behind: the whole file name has to fit.
    write_file(old_folder / (std::string(64, 'a') + ".runs.json"), "runs");
    // The user's own files, when "history" is a folder of the user's.
    for (const std::string& name : {std::string("bracket.gcode"), std::string(64, 'A') + ".gcode", std::string(63, 'c') + ".gcode"}) {
        // Each name misses the rule by one thing: not a hash at all, capital letters, 63
        // characters where 64 are needed.
        write_file(old_folder / name, "the user's");
    }
    LogCapture logs("tessaline_core::programs");
    migrate_history_programs(store, old_folder);
    EXPECT_EQ(read_file(store / a), "new");
    EXPECT_EQ(read_file(store / b), "store copy");
    // A name the store already holds is skipped: neither copy is overwritten or deleted.
    EXPECT_EQ(read_file(old_folder / b), "old copy");
    EXPECT_EQ(names_in(old_folder),
              (std::set<std::string>{b, std::string(64, 'a') + ".runs.json", "bracket.gcode",
                                     std::string(64, 'A') + ".gcode", std::string(63, 'c') + ".gcode"}));
    EXPECT_EQ(names_in(store), (std::set<std::string>{a, b}));
    // Of the six files only one counts as moved: one name was taken and four do not fit.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO moved 1 programs of the job history to " + store.string()});
    // Nothing is expected after this call; it only has to return without throwing when the old
    // folder does not exist.
    migrate_history_programs(store, dir / "missing");
}

}  // namespace
}  // namespace tessaline::history
