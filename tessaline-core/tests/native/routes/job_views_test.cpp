/*
 * Checks how a revision of the loaded job is looked up for a route, how the run history is written
 * as JSON, how a kept program is opened again and how surface maps are loaded. The revision tests
 * share one job in memory, a stored source program and a view that ties them to a job store in a
 * temporary folder. A lookup takes id and revision as text and gives either the job with what its
 * build needs or a refusal, compared whole by status and sentence. The tests write the files
 * themselves, so an expected absence comes from a known state of the disk.
 */
#include "native/routes/job_views.hpp"

#include "history/record_run.hpp"
#include "native/hub/jobs/loaded_job.hpp"
#include "native/routes.hpp"
#include "tests/history/history_fixture.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <filesystem>

namespace tessaline::native {
namespace {

using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// One leading plus and leading zeros are accepted, so the limit lies on the value and not on the
// length of the text: +018446744073709551615 is the largest 64-bit number and fits, while
// 18446744073709551616 is one more and gives nothing instead of wrapping to 0. A blank, a minus
// sign, a second plus or a stray letter refuses the whole text.
TEST(Revisions, TextsReadAsUnsignedDecimals) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> revision;
    } cases[] = {
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"+018446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-7", std::nullopt},
        {"7a", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++7", std::nullopt},
        {"0x7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_revision(c.text), c.revision) << '"' << c.text << '"';
}

job::Product product_of(job::ProductState state) {
    job::Product product;
    product.state = state;
    return product;
}

// Name, port and source hash are fixed, so two documents differ only by the id, the revision and
// the product given here, besides what follows from the revision. Passing no state leaves the job
// without a product.
job::Job job_document(std::string id, std::uint64_t revision, std::optional<job::ProductState> product) {
    job::Job job;
    job.id = std::move(id);
    job.revision = revision;
    job.port = "/dev/ttyACM0";
    job.name = "part";
    job.source.kind = "upload";
    job.source.sha256 = std::string(64, 'a');
    job.source.analysis.tool_changes = revision;  // tells the revisions apart
    if (product) job.product = product_of(*product);
    return job;
}

// Members are initialised in the order they are declared: the stores need dir, and view is built
// from source and store, so it has to stay below them.
struct LoadedJob : ::testing::Test {
    TempDir dir;
    std::shared_ptr<job::JobStore> store =
        std::make_shared<job::JobStore>(job::JobStore{dir / "jobs", dir / "surface-maps"});
    // Revision 3 is written to no file by the fixture, so a lookup that finds it must have used
    // this object.
    job::Job loaded = job_document("j-1", 3, job::ProductState::Ready);
    std::shared_ptr<job::ProgramStore> programs = history::test::program_store(dir.path());
    std::shared_ptr<job::ProgramHandle> source =
        std::make_shared<job::ProgramHandle>(history::test::store_program(*programs, "G0 X1\n"));
    native::LoadedJobView view{native::LoadedJobView::Job{nullptr, source, store, nullptr}, nullptr};

    // Writes the layout the lookup reads, one folder per job and one file per revision: revision 2
    // of j-1 becomes j-1/2.json. It can be called again for the same job, since an existing folder
    // is no error for create_directories.
    void keep_revision(const job::Job& job) {
        std::filesystem::create_directories(store->jobs_folder / job.id);
        write_file(store->jobs_folder / job.id / (std::to_string(job.revision) + ".json"), job::write_job_json(job));
    }
    // Passes view and loaded as they are at the time of the call, so a test can change either one
    // between two lookups.
    std::expected<FoundRevision, RouteRefusal> find(std::string_view id, std::string_view revision) {
        return find_job_revision(view, &loaded, id, revision);
    }
};

// One answer for several causes: a revision text that does not parse, a missing or unreadable
// file, another job's id, no loaded job or no source program.
const RouteRefusal kGone{404, "This revision of the job is no longer on the server."};
const RouteRefusal kNotReady{409, "This revision of the job is not ready."};

// The revision is compared as a number, so +3 and 003 both name revision 3. A text that is no
// number is answered with the same 404 as a revision that is gone, not with a status of its own.
TEST_F(LoadedJob, TheCurrentRevisionNeedsNoFile) {
    for (const char* text : {"3", "+3", "003"}) {
        auto found = find("j-1", text);
        ASSERT_TRUE(found) << text;
        EXPECT_EQ(found->job, loaded);
        EXPECT_EQ(found->build.analysis, loaded.source.analysis);
        // The build's program comes from the view, while its analysis comes from the job document.
        EXPECT_EQ(found->build.source.sha256(), source->sha256());
    }
    for (const char* text : {"-3", "3a", "", "18446744073709551616"}) {
        EXPECT_EQ(find("j-1", text), std::unexpected(kGone)) << text;
    }
}

// Revision 1 is ready and served, 2 is found but still pending and gives 409, and 4 has no file
// and gives 404.
TEST_F(LoadedJob, AnOlderRevisionIsReadFromTheJobsFolder) {
    keep_revision(job_document("j-1", 1, job::ProductState::Ready));
    keep_revision(job_document("j-1", 2, job::ProductState::Pending));
    auto found = find("j-1", "1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->job.revision, 1u);
    // job_document sets tool_changes to the revision number, so 1 proves that the analysis came
    // from 1.json; the job in memory would give 3.
    EXPECT_EQ(found->build.analysis.tool_changes, 1u);
    EXPECT_EQ(find("j-1", "2"), std::unexpected(kNotReady));
    EXPECT_EQ(find("j-1", "4"), std::unexpected(kGone));

    // A file that exists but does not parse is answered like one that is missing.
    write_file(store->jobs_folder / "j-1" / "5.json", "{not json");
    EXPECT_EQ(find("j-1", "5"), std::unexpected(kGone));
}

// The build carries a lookup by map name. The name is derived from the map itself, so the file has
// to be stored under exactly that name to be found.
TEST_F(LoadedJob, TheBuildReadsTheMapsOfTheJobStore) {
    job::SurfaceMap map;
    map.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::string name = job::surface_map_name(map);
    std::filesystem::create_directories(store->surface_maps_folder);
    write_file(store->surface_maps_folder / (name + ".json"), job::write_surface_map_json(map));
    auto found = find("j-1", "3");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->build.maps(name), map);
    // A name without a file gives an empty result and not an error.
    EXPECT_EQ(found->build.maps(std::string(64, '0')), std::nullopt);
}

// Revision 3 is still in memory, yet without the source program it is refused as gone.
TEST_F(LoadedJob, AViewWithoutASourceProgramHasNoRevision) {
    view.job->source = nullptr;
    EXPECT_EQ(find("j-1", "3"), std::unexpected(kGone));
}

// The stored file of j-2 is complete and ready, so the refusal comes from the id not being that of
// the loaded job. With no loaded job, even j-1 is refused.
TEST_F(LoadedJob, AnotherJobIsNeverRead) {
    keep_revision(job_document("j-2", 1, job::ProductState::Ready));
    EXPECT_EQ(find("j-2", "1"), std::unexpected(kGone));
    EXPECT_EQ(find_job_revision(view, nullptr, "j-1", "3"), std::unexpected(kGone));
}

// A missing product, a failed one and a ready one of engine 2 all end in the same 409. product_of
// leaves the engine at its default, which the tests above show being served.
TEST_F(LoadedJob, OnlyAReadyProductOfEngineOneIsServed) {
    loaded.product.reset();
    EXPECT_EQ(find("j-1", "3"), std::unexpected(kNotReady));
    loaded.product = product_of(job::ProductState::Failed);
    EXPECT_EQ(find("j-1", "3"), std::unexpected(kNotReady));
    loaded.product = product_of(job::ProductState::Ready);
    loaded.product->engine = 2;
    EXPECT_EQ(find("j-1", "3"), std::unexpected(kNotReady));
}

TEST_F(LoadedJob, IdsThatCannotNameFilesAreNotRead) {
    // A file of that name exists, yet nothing is read.
    std::filesystem::create_directories(dir / "x");
    // The jobs folder is dir/jobs, so the id ../x would lead to exactly this file.
    write_file(dir / "x" / "1.json", job::write_job_json(job_document("x", 1, job::ProductState::Ready)));
    for (const std::string& id : {std::string("../x"), std::string("a.b"), std::string("a/b"), std::string(65, 'a'),
                                 std::string()}) {
        EXPECT_EQ(read_stored_revision(*store, id, 1), std::nullopt) << id;
    }
    // 64 characters is still accepted and 65 is not, which pins the limit from both sides.
    keep_revision(job_document(std::string(64, 'a'), 1, job::ProductState::Ready));
    EXPECT_TRUE(read_stored_revision(*store, std::string(64, 'a'), 1));
}

// The overload under test takes the job from the published view instead of a pointer. Before the
// first view is sent the channel holds null, and the lookup answers as gone.
TEST_F(LoadedJob, ThroughTheViewTheServicePublishes) {
    NativeState native;
    auto [sender, receiver] = watch_channel<std::shared_ptr<const native::LoadedJobView>>(nullptr);
    native.service.loaded_job = receiver;
    EXPECT_EQ(find_job_revision(native, "j-1", "3"), std::unexpected(kGone));

    auto revision = std::make_shared<hub::JobRevision>(hub::JobRevision{loaded, *source, nullptr});
    // The copy gets its revision before it is sent, because readers of the channel receive it as a
    // pointer to const.
    auto published = std::make_shared<native::LoadedJobView>(view);
    published->job->revision = revision;
    sender.send(published);
    auto found = find_job_revision(native, "j-1", "+3");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->job, loaded);
    // Shared pointers compare by address, so this expects the very object that was sent.
    EXPECT_EQ(view_loaded_job(native), published);
}

struct History : history::test::HistoryFixture {
    // Stores the text as a program before recording a run of it, so the record's program_hash
    // names a program the store really holds.
    history::RunRecord record(std::string_view bytes, std::int64_t started_at) {
        auto recorded = history::record_finished_run(
            *store, history::test::bare_run(history::test::store_program(*programs, bytes), started_at));
        if (!recorded) ADD_FAILURE() << recorded.error().chain();
        return *recorded;
    }
};

TEST(HistoryJobs, AnEmptyHistory) {
    History f;
    EXPECT_EQ(json::write_value(history_jobs_json(*f.store)), R"({"complete":true,"jobs":[],"total":0})");
}

// The records go in oldest first and come out newest first. Run r1 has no source and no maps, and
// both keys are left out, while its unknown estimate is still written as null.
TEST(HistoryJobs, NewestFirstInByteOrderWithSourceAndMapsOnlyWhenPresent) {
    History f;
    {
        // The inner block ends the lock's life before the history is read below.
        history::IndexLock lock = f.store->lock_index();
        auto first = history::test::indexed_record("r1", 10);
        auto second = history::test::indexed_record("r2", 20);
        second.source = history::KeptSource{std::string(64, 'b'), true};
        second.maps = {std::string(64, 'c')};
        second.estimated_ms = 5;
        lock.records() = {first, second};
    }
    const json::Value jobs = history_jobs_json(*f.store);
    const std::string e64(64, 'e');
    EXPECT_EQ(json::write_value(jobs),
              R"({"complete":true,"jobs":[)"
              R"({"alarm":null,"durationMs":1000,"endedAt":1020,"estimatedMs":5,"id":"r2","machine":"shop",)"
              R"("maps":[")" + std::string(64, 'c') + R"("],"name":"part","outcome":"completed","pausedMs":0,)"
              R"("port":"/dev/ttyACM0","programBytes":0,"programHash":")" + e64 + R"(","programKept":false,)"
              R"("programLines":0,"source":{"kept":true,"sha256":")" + std::string(64, 'b') + R"("},)"
              R"("startLine":0,"startedAt":20,"stoppedLine":null},)"
              R"({"alarm":null,"durationMs":1000,"endedAt":1010,"estimatedMs":null,"id":"r1","machine":"shop",)"
              R"("name":"part","outcome":"completed","pausedMs":0,"port":"/dev/ttyACM0","programBytes":0,)"
              R"("programHash":")" + e64 + R"(","programKept":false,"programLines":0,"startLine":0,)"
              R"("startedAt":10,"stoppedLine":null}],"total":2})");
}

// An unknown run id and a known run whose program is missing get the same refusal.
TEST(HistoryPrograms, AKeptProgramOpensAndAnythingElseIsNoLongerKept) {
    History f;
    const history::RunRecord kept = f.record("G0 X1\n", 1);
    auto opened = open_history_program_json(*f.store, kept.id);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->sha256(), kept.program_hash);

    const RouteRefusal gone{404, "This job's program is no longer kept."};
    EXPECT_EQ(open_history_program_json(*f.store, "nobody").error(), gone);
    {
        history::IndexLock lock = f.store->lock_index();
        // The index gets a record with a hash under which no program was stored.
        lock.records().push_back(history::test::indexed_record("lost", 2, std::string(64, 'd'), true));
    }
    EXPECT_EQ(open_history_program_json(*f.store, "lost").error(), gone);
}

struct SurfaceMaps : ::testing::Test {
    TempDir dir;
    // Fractions and negative values make the comparison after loading cover more than zeros.
    job::SurfaceMap map = [] {
        job::SurfaceMap m;
        m.probed_at = 1700000000000;
        m.probed_with = {"G54", {1, 2, -3.5}};
        m.points = {{0, 0, 0.1}, {10, 0, -0.2}, {0, 10, 0.05}};
        return m;
    }();
    std::string name = job::surface_map_name(map);

    void keep(std::string_view file, std::string_view text) { write_file(dir / std::string(file), std::string(text)); }
};

TEST_F(SurfaceMaps, AStoredMapLoadsByItsLowerCaseName) {
    keep(name + ".json", job::write_surface_map_json(map));
    EXPECT_EQ(job::load_surface_map(dir.path(), name), map);

    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The file exists under the upper-case name too, so the empty result comes from the name and
    // not from a missing file.
    keep(upper + ".json", job::write_surface_map_json(map));
    EXPECT_EQ(job::load_surface_map(dir.path(), upper), std::nullopt);
    EXPECT_EQ(job::load_surface_map(dir.path(), name.substr(1)), std::nullopt);
    EXPECT_EQ(job::load_surface_map(dir.path(), name + "0"), std::nullopt);
}

// Text that is not JSON, JSON whose content is turned down and a missing file all give the same
// empty result.
TEST_F(SurfaceMaps, MissingMalformedAndRefusedFilesAreNone) {
    const std::string broken(64, '1'), refused(64, '2'), missing(64, '3');
    keep(broken + ".json", "{");
    keep(refused + ".json", R"({"version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},)"
                            R"("units":"in","points":[]})");
    EXPECT_EQ(job::load_surface_map(dir.path(), broken), std::nullopt);
    EXPECT_EQ(job::load_surface_map(dir.path(), refused), std::nullopt);
    EXPECT_EQ(job::load_surface_map(dir.path(), missing), std::nullopt);
}

}  // namespace
}  // namespace tessaline::native
