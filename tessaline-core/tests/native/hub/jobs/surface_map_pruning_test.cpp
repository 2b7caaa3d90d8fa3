// Surface-map pruning over real files: the maps the machine's probing, the
// loaded job, its kept revisions and the history name stay; the others go.
// The restore at start keeps the machine's current map as a file.

#include "native/hub/hub.hpp"
#include "native/hub/jobs/job_check.hpp"
#include "native/hub/jobs/job_requests.hpp"
#include "native/hub/surface_map_file.hpp"
#include "native/hub/jobs/job_runner.hpp"
#include "machine/autolevel/probe_records.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

using testing::HubHarness;

constexpr std::string_view kPrunedJobId = "7a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Different letters give different names of equal length, enough to tell the map files apart.
std::string name_of(char c) { return std::string(64, c); }

// Makes the parent folders first, as the stream would not. A folder that is already there is no
// error, so files can be added one after another.
void write_map_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The recipe names the map without the .json ending that its file has.
job::Recipe correcting_with(const std::string& map) {
    job::Recipe recipe;
    recipe.operations.push_back(
        job::Operation{"surfaceMap", 1, "surface_map", json::Value(json::Object{{"map", json::Value(map)}})});
    return recipe;
}

class SurfaceMapPruningTest : public ::testing::Test {
protected:
    HubHarness h;
    // Built from h.dir, so it must be declared after h. It has to be the same folder that the hub
    // prunes, or the tests would look at files the hub never touches.
    std::filesystem::path maps = h.dir / "surface-maps";

    // An empty object is enough, since pruning decides by the file's name and not by its content.
    void keep_map(const std::string& name) { write_map_text(maps / (name + ".json"), "{}"); }
    bool kept(const std::string& name) const { return std::filesystem::exists(maps / (name + ".json")); }
    // The lists are cleared first, so a second call replaces the probing. With three positions the
    // heights are 0, -0.1 and -0.2 at x = 0, 1 and 2. The time is set as well, because the tests
    // read it without checking that it is there.
    void probe(std::size_t positions, std::size_t planned) {
        auto& state = h.hub.autolevel.state;
        state.probed_positions.clear();
        state.probe_points.clear();
        for (std::size_t i = 0; i < positions; ++i) state.probed_positions.push_back(job::Xyz{double(i), 0, -0.1 * double(i)});
        for (std::size_t i = 0; i < planned; ++i) state.probe_points.push_back(job::Xy{double(i), 0});
        state.probed_at = 1'700'000'000'000;
    }
};

TEST_F(SurfaceMapPruningTest, KeepsWhatTheJobItsRevisionsAndTheHistoryNameAndRemovesTheRest) {
    for (const char c : {'a', 'b', 'c', 'd'}) keep_map(name_of(c));
    job::Job job;
    job.id = std::string(kPrunedJobId);
    job.revision = 2;
    job.recipe = correcting_with(name_of('a'));
    // The copy keeps the job's id, so it is stored as revision 1 of the same job. Revision 2
    // exists only in memory, which makes the two ways of naming a map separate: 'a' by the loaded
    // job, 'b' by the file.
    auto earlier = job;
    earlier.revision = 1;
    earlier.recipe = correcting_with(name_of('b'));
    ASSERT_TRUE(keep_job_revision(h.hub.job_store, earlier));
    // A damaged kept revision protects nothing and stops nothing.
    write_map_text(h.dir / "jobs" / kPrunedJobId / "0.json", "{not json");
    h.hub.history->add_maps_in_use({name_of('c')});
    h.hub.loaded_job = LoadedJob{job, nullptr, nullptr, h.store_program(), std::nullopt};

    prune_stray_surface_maps(h.hub);
    EXPECT_TRUE(kept(name_of('a')));
    EXPECT_TRUE(kept(name_of('b')));
    EXPECT_TRUE(kept(name_of('c')));
    EXPECT_FALSE(kept(name_of('d')));

    // Unloaded, with its revisions gone: only the history's map stays.
    (void)job::remove_job_files(h.hub.job_store.jobs_folder, kPrunedJobId);
    // Both steps are needed: with the job still loaded, 'a' would stay although the revision files
    // are gone.
    h.hub.loaded_job.reset();
    prune_stray_surface_maps(h.hub);
    EXPECT_FALSE(kept(name_of('a')));
    EXPECT_FALSE(kept(name_of('b')));
    EXPECT_TRUE(kept(name_of('c')));
}

TEST_F(SurfaceMapPruningTest, AJobIdThatIsNoFileNameNamesNoRevisionFolder) {
    write_map_text(h.dir / "outside" / "1.json", "{}");
    // Joined to the jobs folder, this id would lead to the folder written above. It gives an empty
    // list, just as a proper id without any kept revisions does, and not an error.
    EXPECT_TRUE(job_revision_surface_maps(h.hub.job_store.jobs_folder, "../outside").empty());
    EXPECT_TRUE(job_revision_surface_maps(h.hub.job_store.jobs_folder, std::string(kPrunedJobId)).empty());
}

struct MachineMapCase {
    std::string name;
    std::size_t positions;
    std::size_t planned;
    // True when there are at least three positions and no fewer than planned. Four of three
    // passes, two of two is too few to make a map, and three of four is unfinished.
    bool protected_map;
};

class MachineMapPruning : public SurfaceMapPruningTest, public ::testing::WithParamInterface<MachineMapCase> {};

TEST_P(MachineMapPruning, TheRestoreKeepsACompleteProbingAndThePruningSparesIt) {
    probe(GetParam().positions, GetParam().planned);
    const auto name = [&] {
        auto& state = h.hub.autolevel.state;
        // Worked out from the probing itself, because the hub gives no name for an incomplete one
        // and the test still has to know which file to look for.
        return job::surface_map_name(probe_frame_record(state.probed_positions, *state.probed_at, state.probed_with));
    }();
    EXPECT_EQ(machine_surface_map_name(h.hub).has_value(), GetParam().protected_map);
    restore_hub_jobs(h.hub, std::nullopt);
    EXPECT_EQ(kept(name), GetParam().protected_map);
    // Writes the file in either case, so that an incomplete probing also has one for the pruning
    // to remove. Otherwise the last check would pass without any pruning.
    keep_map(name);
    prune_stray_surface_maps(h.hub);
    EXPECT_EQ(kept(name), GetParam().protected_map);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineMapPruning,
                         ::testing::Values(MachineMapCase{"ThreeOfThree", 3, 3, true},
                                           MachineMapCase{"FourOfThree", 4, 3, true},
                                           MachineMapCase{"TwoOfTwo", 2, 2, false},
                                           MachineMapCase{"ThreeOfFour", 3, 4, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SurfaceMapPruningTest, TheCheckNamesTheMachinesNewerMapBesideTheRecipesKeptOne) {
    const std::vector<job::Xyz> earlier{{0, 0, 0}, {1, 0, -0.1}, {2, 0, -0.2}};
    // Kept as a real file, since the recipe holds only the map's name and the answer must also
    // give its time, 1000.
    const auto recipe_map = keep_surface_map(maps, probe_frame_record(earlier, 1000, std::nullopt));
    ASSERT_TRUE(recipe_map);
    probe(3, 3);
    // Replaces the time set by probe(). The three points are the same as in the earlier map, so it
    // is the later time, 2000 against 1000, that makes the machine's map the newer one.
    h.hub.autolevel.state.probed_at = 2000;
    job::Job job;
    job.id = std::string(kPrunedJobId);
    job.revision = 1;
    job.recipe = correcting_with(*recipe_map);
    const LoadedJob loaded{job, nullptr, nullptr, h.store_program(), std::nullopt};
    const auto answer = json::write_value(check_answer(check_loaded_job(h.hub, loaded, "sum")));
    const auto current = machine_surface_map_name(h.hub);
    ASSERT_TRUE(current.has_value());
    EXPECT_NE(answer.find(R"("currentMap":{"map":")" + *current + R"(","probedAt":2000})"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("recipeMap":{"map":")" + *recipe_map + R"(","probedAt":1000})"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("kind":"newerSurfaceMap")"), std::string::npos) << answer;
}

}  // namespace
}  // namespace tessaline::hub
