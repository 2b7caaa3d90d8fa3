/*
 * Checks that a probed surface map is stored as a JSON file named after the map, inside a folder
 * that is made when needed. Each test works in its own temporary folder and compares the returned
 * name and the file's bytes with what the job functions give for the same map.
 */
#include "native/hub/surface_map_file.hpp"

#include "machine/autolevel/probe_records.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tessaline::hub {
namespace {

// Read as binary, so line ends are compared as they were written.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The time is fixed, so repeated calls describe the same map.
job::SurfaceMap probed_map() {
    const std::vector<job::Xyz> positions = {{0, 0, -0.5}, {10, 0, 0.25}, {0, 10, 0}};
    return probe_frame_record(positions, 1700000000123, job::ProbedWith{"G54", {1, 2, 3}});
}

TEST(KeepSurfaceMap, WritesTheDocumentUnderItsName) {
    tessaline::testing::TempDir dir;
    const auto folder = dir.path() / "surface-maps";
    const auto map = probed_map();
    const auto name = keep_surface_map(folder, map);
    ASSERT_TRUE(name.has_value()) << name.error().chain();
    EXPECT_EQ(*name, job::surface_map_name(map));
    EXPECT_EQ(file_text(folder / (*name + ".json")), job::write_surface_map_json(map));
}

TEST(KeepSurfaceMap, NeverWritesAKeptNameAgain) {
    tessaline::testing::TempDir dir;
    const auto map = probed_map();
    const std::string name = job::surface_map_name(map);
    const auto path = dir.path() / (name + ".json");
    { std::ofstream(path) << "kept before"; }
    // An existing file counts as success: the name comes back, and the content stays as it was.
    EXPECT_EQ(keep_surface_map(dir.path(), map), name);
    EXPECT_EQ(file_text(path), "kept before");
}

TEST(KeepSurfaceMap, GivesTheErrorOfAFolderItCannotMake) {
    tessaline::testing::TempDir dir;
    { std::ofstream(dir.path() / "taken") << "a file, not a folder"; }
    // "taken" is a file, so no folder can be made beneath it.
    const auto name = keep_surface_map(dir.path() / "taken" / "surface-maps", probed_map());
    ASSERT_FALSE(name.has_value());
    EXPECT_FALSE(name.error().chain().empty());
}

}  // namespace
}  // namespace tessaline::hub
