/*
 * Tests how saved jobs are read back, tied to the program store and removed again. A test writes
 * files by hand into a temporary data folder, calls a store function and compares what is left on
 * disk, and often the captured log, with exact expectations. Loading (load_job_store) looks at the
 * jobs folder alone and picks one job; opening (open_job_store) takes the whole data folder and
 * also turns the job's sha256 names into handles on stored programs. Many cases are near misses,
 * because the folder can hold files that the store must leave alone.
 */
#include "job/job_store.hpp"

#include "tests/job/store_testing.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tessaline::job {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::LogCapture;
using tessaline::testing::names_in;
using tessaline::testing::read_file;
using tessaline::testing::sha256_of;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// A job document's text; `run` is the hub's record, null when absent.
std::string job_text(const std::string& id, std::uint64_t updated_at, const std::string& source_sha256 = "ab",
                     std::optional<json::Value> run = std::nullopt) {
    // Revision 4 and the name "Sign " plus the id are repeated in the log line expected when a job
    // comes back, so changing them here breaks that test. Only updated_at decides which of several
    // jobs wins.
    Job job;
    job.id = id;
    job.revision = 4;
    job.port = "/dev/ttyUSB0";
    job.name = "Sign " + id;
    job.created_at = 1;
    job.updated_at = updated_at;
    job.source.kind = "upload";
    job.source.sha256 = source_sha256;
    job.run = std::move(run);
    return write_job_json(job);
}

// The document's text with its "version" replaced.
std::string versioned_text(const std::string& text, std::string_view version) {
    std::string out = text;
    // The replacement cuts by length, so the text has to begin with exactly this prefix. The new
    // version goes in unquoted, which lets callers write JSON numbers such as 1.5 or -1.
    const std::string from = "{\"version\":1,";
    EXPECT_EQ(out.rfind(from, 0), 0u);
    out.replace(0, from.size(), "{\"version\":" + std::string(version) + ",");
    return out;
}

class JobStoreTest : public ::testing::Test {
protected:
    // The jobs folder is made here because most tests write into it before any store function
    // runs.
    void SetUp() override {
        auto created = create_program_store(dir.path());
        ASSERT_TRUE(created);
        programs = std::move(*created);
        fs::create_directories(jobs());
    }
    fs::path jobs() const { return dir / "jobs"; }

    // A program that an earlier run stored: in the folder, held by nobody.
    std::string store_program(std::string_view bytes) {
        // Written straight to disk instead of through a program writer, so no handle exists yet. A
        // reference seen later can only come from the code under test.
        std::string name = sha256_of(bytes);
        write_file(program_path(programs->folder(), name), bytes);
        return name;
    }

    // Declared before the store so that it is destroyed after it: the folder outlives this
    // reference to the store.
    TempDir dir;
    std::shared_ptr<ProgramStore> programs;
};

TEST_F(JobStoreTest, TheLatestJobComesBackAndTheOthersAreForgotten) {
    // Time 9 beats time 5, so "late" wins. The loser must go with its revisions folder as well as
    // its document, yet log one line only.
    write_file(jobs() / "early.json", job_text("early", 5));
    write_file(jobs() / "late.json", job_text("late", 9));
    fs::create_directory(jobs() / "early");
    write_file(jobs() / "early/3.json", "a kept revision");
    LogCapture log("tessaline_core::job::store");
    auto job = load_job_store(jobs());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, "late");
    EXPECT_EQ(names_in(jobs()), std::set<std::string>{"late.json"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO forgetting the job early, replaced by a later one"});
}

TEST_F(JobStoreTest, AmongEqualTimesTheJobListedLastWins) {
    // All three carry the time 7, so the time cannot choose between them.
    for (const char* id : {"a", "b", "c"}) write_file(jobs() / (std::string(id) + ".json"), job_text(id, 7));
    std::string last;
    // Directory order is not specified, so the test asks the folder itself which entry comes last.
    // This has to happen before the load, which deletes the losers.
    for (const auto& entry : fs::directory_iterator(jobs())) last = entry.path().stem().string();
    auto job = load_job_store(jobs());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, last);
    EXPECT_EQ(names_in(jobs()), std::set<std::string>{last + ".json"});
}

TEST_F(JobStoreTest, FilesThatCannotBeUsedAreReportedAndLeftOrSetAside) {
    // An empty log means that the exact wording belongs to the job model, and only the start of
    // the line is checked. The last member is the full folder listing after the load.
    struct Case {
        const char* file;
        std::string text;
        std::vector<std::string> log;
        std::set<std::string> left;
    };
    const std::string valid = job_text("mine", 3);
    // The first document is valid but sits under another id's file name. The broken one is 11
    // characters long, hence column 11 in its message. Only the newer version is renamed; the
    // other files keep their names.
    const Case cases[] = {
        {"other.json", valid, {"WARN cannot read the job other: its id is mine"}, {"other.json"}},
        {"broken.json", "{\"version\":", {"WARN cannot read the job broken: EOF while parsing a value at line 1 column 11"}, {"broken.json"}},
        {"mine.json", versioned_text(valid, "3"),
         {"WARN cannot read the job mine: it is version 3, newer than this server's; kept as " +
          (jobs() / "mine.v3.newer").string()},
         {"mine.v3.newer"}},
        {"bad.json", "[1]", {}, {"bad.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(jobs() / c.file, c.text);
        LogCapture log("tessaline_core::job::store");
        EXPECT_FALSE(load_job_store(jobs()));
        auto lines = log.lines();
        if (c.log.empty()) {
            // The job model's own refusal.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("WARN cannot read the job bad: ", 0), 0u) << lines[0];
        } else {
            EXPECT_EQ(lines, c.log);
        }
        EXPECT_EQ(names_in(jobs()), c.left);
        // The next case needs an empty folder, since a leftover file would add its own log line
        // and listing entry.
        fs::remove_all(jobs());
        fs::create_directory(jobs());
    }
}

TEST_F(JobStoreTest, VersionsThatAreNotNewerIntegersGoToTheJobModel) {
    // 3.0 equals 3 in value but is not written as an integer, so it must not be set aside as
    // version 3 is. Whether the job then loads is left open; only the file's name and the absence
    // of the "newer" message are fixed.
    for (const char* version : {"1.5", "-1", "3.0"}) {
        SCOPED_TRACE(version);
        write_file(jobs() / "mine.json", versioned_text(job_text("mine", 3), version));
        LogCapture log("tessaline_core::job::store");
        (void)load_job_store(jobs());
        EXPECT_TRUE(fs::exists(jobs() / "mine.json"));
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("newer than this server's"), std::string::npos);
    }
}

TEST_F(JobStoreTest, NamesOutsideTheRuleAreIgnoredSilently) {
    // The job texts match their file names, so only the names can be the reason for passing them
    // over. Unlike an unusable file under a proper name, these cause no warning.
    const std::string long_id(65, 'a');
    write_file(jobs() / "under_score.json", job_text("under_score", 3));
    write_file(jobs() / (long_id + ".json"), job_text(long_id, 3));
    write_file(jobs() / "LOUD.JSON", job_text("LOUD", 3));
    write_file(jobs() / "note.txt", "hello");
    LogCapture log("tessaline_core::job::store");
    EXPECT_FALSE(load_job_store(jobs()));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(names_in(jobs()).size(), 4u);
}

// The data folder is often the user's home: only the backups that the store
// sets aside go, any other ".bak" is the user's.
TEST_F(JobStoreTest, BackupFilesGoAtTheStartOfTheLoad) {
    write_file(jobs() / "mine.v1.bak", "old");
    write_file(jobs() / "mine.v12.bak", "older");
    // Each name misses one part of id, ".v", digits, ".bak": for example ".v1.bak" has no id,
    // "mine.v.bak" no digits, and "my notes.v1.bak" a space in its id. No job is present, so the
    // cleaning does not depend on finding one.
    const std::set<std::string> users = {".bak", "mine.BAK", "notes.bak", "mine.v.bak", "mine.vx.bak",
                                         ".v1.bak", "my notes.v1.bak", "mine.v1.bak.txt"};
    for (const auto& name : users) write_file(jobs() / name, "the user's");
    EXPECT_FALSE(load_job_store(jobs()));
    EXPECT_EQ(names_in(jobs()), users);
    for (const auto& name : users) EXPECT_EQ(read_file(jobs() / name), "the user's") << name;
}

TEST_F(JobStoreTest, AMissingOrUnlistableFolderHasNoJob) {
    // Both an absent path and a plain file in the folder's place must give an empty result, not an
    // exception.
    EXPECT_FALSE(load_job_store(dir / "absent"));
    write_file(dir / "file", "x");
    EXPECT_FALSE(load_job_store(dir / "file"));
}

// ---------------------------------------------------------------------------
// Opening with the program store

TEST_F(JobStoreTest, TheJobComesBackWithHandlesOnItsPrograms) {
    // Different bytes give two different names, so a mix-up of source and product would show in
    // the checks below.
    const std::string source = store_program("G0 X1\n");
    const std::string product = store_program("G0 X2\n");
    json::Value run = json::Object{};
    run["product"] = product;
    write_file(jobs() / "mine.json", job_text("mine", 3, source, run));

    LogCapture log("tessaline_core::job");
    auto opened = open_job_store(dir.path(), *programs);
    EXPECT_EQ(opened.store.jobs_folder, dir / "jobs");
    EXPECT_EQ(opened.store.surface_maps_folder, dir / "surface-maps");
    ASSERT_TRUE(opened.job);
    EXPECT_EQ(opened.job->source.sha256(), source);
    ASSERT_TRUE(opened.job->product);
    EXPECT_EQ(opened.job->product->sha256(), product);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO the job mine (Sign mine, revision 4) is back"});

    // The handles hold the programs through the sweep.
    sweep_programs(*programs);
    // Nothing held these files before the opening, so they survive the sweep only through the
    // handles in the opened job, which is still in scope here.
    EXPECT_TRUE(fs::exists(program_path(programs->folder(), source)));
    EXPECT_TRUE(fs::exists(program_path(programs->folder(), product)));
}

TEST_F(JobStoreTest, AProductThatIsGoneLeavesTheJobWithoutOne) {
    const std::string source = store_program("G0 X1\n");
    json::Value run = json::Object{};
    // A well-formed name with no file behind it. A lost product costs only the product, while a
    // lost source costs the whole job, as the next test shows.
    run["product"] = std::string(64, 'e');
    write_file(jobs() / "mine.json", job_text("mine", 3, source, run));
    auto opened = open_job_store(dir.path(), *programs);
    ASSERT_TRUE(opened.job);
    EXPECT_FALSE(opened.job->product);
}

TEST_F(JobStoreTest, AJobWhoseProgramIsGoneIsForgottenWithItsFile) {
    write_file(jobs() / "mine.json", job_text("mine", 3, std::string(64, 'a')));
    LogCapture log("tessaline_core::job");
    auto opened = open_job_store(dir.path(), *programs);
    EXPECT_FALSE(opened.job);
    EXPECT_FALSE(fs::exists(jobs() / "mine.json"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN forgetting the job mine: its program is no longer kept"});
}

TEST_F(JobStoreTest, AJobWhoseProgramCannotBeReadKeepsItsFileForALaterStart) {
    // A folder in the program's place: it exists, but does not read.
    const std::string name(64, 'b');
    fs::create_directory(program_path(programs->folder(), name));
    write_file(jobs() / "mine.json", job_text("mine", 3, name));
    LogCapture log("tessaline_core::job");
    auto opened = open_job_store(dir.path(), *programs);
    EXPECT_FALSE(opened.job);
    // The log line is the same as for a missing program; only the surviving file tells the two
    // outcomes apart.
    EXPECT_TRUE(fs::exists(jobs() / "mine.json"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN forgetting the job mine: its program is no longer kept"});
}

// ---------------------------------------------------------------------------
// Removing job files

TEST_F(JobStoreTest, RemovingAJobTakesItsRevisionsButNothingALinkPointsTo) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "deep");
    write_file(outside / "deep/keep.txt", "precious");
    write_file(jobs() / "mine.json", "{}");
    fs::create_directories(jobs() / "mine/nested");
    write_file(jobs() / "mine/3.json", "revision 3");
    write_file(jobs() / "mine/nested/x", "x");
    // One link to a folder and one to a file, at different depths. A removal that followed either
    // would reach keep.txt outside the jobs folder.
    fs::create_directory_symlink(outside, jobs() / "mine/link");
    fs::create_symlink(outside / "deep/keep.txt", jobs() / "mine/nested/file-link");

    EXPECT_TRUE(remove_job_files(jobs(), "mine"));
    EXPECT_FALSE(fs::exists(jobs() / "mine.json"));
    // symlink_status looks at the entry itself, so even a link left dangling would count as still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(jobs() / "mine")));
    EXPECT_EQ(read_file(outside / "deep/keep.txt"), "precious");

    // A link in the folder's own place goes as a link.
    fs::create_directory_symlink(outside, jobs() / "linked");
    // There is no linked.json, so a missing document alone is not an error.
    EXPECT_TRUE(remove_job_files(jobs(), "linked"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(jobs() / "linked")));
    EXPECT_EQ(read_file(outside / "deep/keep.txt"), "precious");
}

TEST_F(JobStoreTest, RemovingAJobOutsideTheIdRuleTouchesNothing) {
    write_file(dir / "victim.json", "precious");
    // From the jobs folder, "../victim" would lead to the victim.json written above. Ids outside
    // the rule report success without touching the disk.
    for (const char* id : {"../victim", "", "a/b", "under_score"}) EXPECT_TRUE(remove_job_files(jobs(), id)) << id;
    EXPECT_TRUE(fs::exists(dir / "victim.json"));
    // A job without a revisions folder: its file goes, the folder's removal
    // reports that there was none.
    write_file(jobs() / "mine.json", "{}");
    // The error does not mean that nothing happened: the document is already gone when it is
    // returned.
    auto removed = remove_job_files(jobs(), "mine");
    EXPECT_FALSE(fs::exists(jobs() / "mine.json"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "No such file or directory");
}

// ---------------------------------------------------------------------------
// Surface maps

TEST_F(JobStoreTest, PruningKeepsTheNamedMapsAndRemovesTheRest) {
    const JobStore store{jobs(), dir / "surface-maps"};
    fs::create_directories(store.surface_maps_folder);
    const std::string kept = sha256_of("kept");
    const std::string unused = sha256_of("unused");
    // Files of the user's beside the maps: the store never made those names.
    const std::set<std::string> users = {".tmp", "x.tmp", "plan.json", "plan.json.tmp", "notes.txt", "x.JSON",
                                         std::string(kept.substr(1)) + ".json", kept + ".JSON", kept + ".tmp"};
    for (const auto& name : users) write_file(store.surface_maps_folder / name, "the user's");
    // Four names that the store makes itself. Only the kept map stays; a ".json.tmp" goes even
    // when its sha256 is on the keep list, which makes three removals and three log lines.
    for (const auto& name : {kept + ".json", unused + ".json", unused + ".json.tmp", kept + ".json.tmp"}) {
        write_file(store.surface_maps_folder / name, "{}");
    }
    LogCapture log("tessaline_core::job::store");
    prune_surface_maps(store, {kept});
    std::set<std::string> left = users;
    left.insert(kept + ".json");
    EXPECT_EQ(names_in(store.surface_maps_folder), left);
    EXPECT_EQ(log.lines().size(), 3u);

    // An empty list means keep none, so the last map goes too while the user's files stay.
    prune_surface_maps(store, {});
    EXPECT_EQ(names_in(store.surface_maps_folder), users);
    for (const auto& name : users) EXPECT_EQ(read_file(store.surface_maps_folder / name), "the user's") << name;
}

}  // namespace
}  // namespace tessaline::job
