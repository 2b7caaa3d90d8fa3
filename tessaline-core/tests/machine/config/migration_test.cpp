/*
 * Exercises the takeover of settings from a CNCjs configuration into tessaline-config.json, on
 * disk through load_machine_config and in memory through migrate_from_cncjs_config. The `migrated`
 * list decides what happens: a name in it is left alone, while a name missing from it is taken
 * from the CNCjs JSON and appended. The file tests load once and then read the file back, so they
 * check what was saved as well as the returned store. The connection and surface map tests call
 * the parsers directly to fix which mistyped or partial input is dropped, converted or defaulted.
 */
#include "machine/config/migration.hpp"

#include "config_fixture.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

namespace tessaline::machine {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;
using testing::parse_json;

// A null `cncrc` means that there is no CNCjs configuration, which is a different case from an
// empty object. A failed load is recorded with its error chain but does not stop the test, so
// callers must assert the pointer before using it.
std::shared_ptr<MachineConfigStore> load(const TempDir& dir, const char* cncrc) {
    auto store = load_machine_config(dir.path(), cncrc ? std::optional(parse_json(cncrc)) : std::nullopt);
    EXPECT_TRUE(store) << (store ? "" : store.error().chain());
    return store ? *store : nullptr;
}

TEST(CncjsMigration, AFirstStartTakesTheSettingsAndTheMacroObjects) {
    TempDir dir;
    // The 3 is no object and drops out of the macros, and the tool string becomes an empty object.
    // All five names are still recorded as migrated, including those that brought nothing.
    ASSERT_TRUE(load(dir, R"({"machineSettings":{"units":"in"},"macros":[{"name":"m","content":"G0"},3],
                              "tool":"not an object","connection":{"port":""}})"));
    // The comparison is byte for byte, so it also fixes the member order, the two-space
    // indentation and the missing final line break. Absent members such as surfaceMap are not
    // written at all.
    EXPECT_EQ(read_file(dir / "tessaline-config.json"), R"({
  "machineSettings": {
    "units": "in"
  },
  "tool": {},
  "macros": [
    {
      "content": "G0",
      "name": "m"
    }
  ],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ]
})");
}

TEST(CncjsMigration, OnlyTheMissingNamesAreTakenOver) {
    TempDir dir;
    // Of the five names just "macros" is missing from `migrated`, so the new macros replace the
    // old ones while tool and machineSettings keep their file values.
    write_file(dir / "tessaline-config.json",
               R"({"tool":{"toolChangeX":1},"macros":[{"name":"old"}],"machineSettings":{"a":1},
                   "migrated":["machineSettings","connection","surfaceMap","tool"]})");
    auto store = load(dir, R"({"macros":[{"name":"new"}],"tool":{"toolChangeX":2},"machineSettings":{}})");
    ASSERT_TRUE(store);
    const MachineConfig expected = store->lock().config();
    EXPECT_EQ(expected.macros, json::Array{parse_json(R"({"name":"new"})")});
    EXPECT_EQ(expected.tool, parse_json(R"({"toolChangeX":1})").as_object());
    EXPECT_EQ(expected.machine_settings, parse_json(R"({"a":1})").as_object());
    EXPECT_EQ(expected.migrated.back(), "macros");
    auto saved = read_machine_config(read_file(dir / "tessaline-config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, expected);
}

TEST(CncjsMigration, ChangesOfTheCncjsConfigurationNoLongerReachAMigratedFile) {
    TempDir dir;
    // The names stand in another order than the takeover writes them, and the text is compact.
    // Equality therefore shows that order does not matter and that a file with nothing to migrate
    // is not rewritten in the indented form.
    const std::string text = R"({"migrated":["macros","tool","surfaceMap","connection","machineSettings"]})";
    write_file(dir / "tessaline-config.json", text);
    ASSERT_TRUE(load(dir, R"({"machineSettings":{"a":1},"macros":[{}]})"));
    EXPECT_EQ(read_file(dir / "tessaline-config.json"), text);
}

TEST(CncjsMigration, AMemberMissingFromBothBecomesEmpty) {
    MachineConfig config;
    config.tool.emplace("toolChangeX", 1);
    config.machine_settings.emplace("a", 1);
    // "other" is not a name the takeover handles; it must survive in its place, with "tool"
    // appended after it.
    config.migrated = {"machineSettings", "connection", "surfaceMap", "macros", "other"};
    EXPECT_TRUE(migrate_from_cncjs_config(config, parse_json("{}")));
    EXPECT_TRUE(config.tool.empty());
    EXPECT_EQ(config.machine_settings.size(), 1u);
    EXPECT_EQ(config.migrated,
              (std::vector<std::string>{"machineSettings", "connection", "surfaceMap", "macros", "other", "tool"}));
    // The first call recorded "tool", so this one reports no change and ignores the 5, even though
    // the stored tool is empty.
    EXPECT_FALSE(migrate_from_cncjs_config(config, parse_json(R"({"tool":{"toolChangeX":5}})")));
    EXPECT_TRUE(config.tool.empty());
}

TEST(CncjsMigration, WithoutACncjsConfigurationTheMembersStayAndTheNamesAreAppended) {
    TempDir dir;
    // The number in macros stays, because the filter for objects applies to macros taken from
    // CNCjs and not to those already in the file.
    write_file(dir / "tessaline-config.json", R"({"tool":{"toolChangeX":1},"macros":[1]})");
    auto store = load(dir, nullptr);
    ASSERT_TRUE(store);
    auto saved = read_machine_config(read_file(dir / "tessaline-config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->tool, parse_json(R"({"toolChangeX":1})").as_object());
    EXPECT_EQ(saved->macros, json::Array{json::Value(1)});
    EXPECT_EQ(saved->migrated.size(), 5u);
}

TEST(CncjsMigration, ConnectionsNeedAPort) {
    EXPECT_FALSE(connection_from_json(parse_json(R"({"port":"","baudrate":9600})")));
    EXPECT_FALSE(connection_from_json(parse_json(R"({"baudrate":9600})")));
    EXPECT_FALSE(connection_from_json(parse_json(R"({"port":3})")));
    EXPECT_FALSE(connection_from_json(parse_json(R"("COM3")")));
    // A port alone is enough: the controller type, baud rate and flow control get defaults, and
    // the pin settings stay absent.
    EXPECT_EQ(connection_from_json(parse_json(R"({"port":"COM3"})")),
              (RememberedConnection{"COM3", {"Grbl", 115200, false, std::nullopt}}));
    // Loose types are converted: "250000" is read as a number and 1 counts as true. The pin object
    // is kept as plain JSON.
    EXPECT_EQ(connection_from_json(parse_json(
                  R"({"port":"COM3","controllerType":"grblHAL","baudrate":"250000","rtscts":1,"pin":{"dtr":true}})")),
              (RememberedConnection{"COM3", {"grblHAL", 250000, true, parse_json(R"({"dtr":true})")}}));
}

TEST(CncjsMigration, SurfaceMapsKeepTheUsablePositions) {
    EXPECT_FALSE(surface_map_from_json(parse_json(R"({"probedPositions":[]})")));
    EXPECT_FALSE(surface_map_from_json(parse_json(R"({"probedPositions":{}})")));
    EXPECT_FALSE(surface_map_from_json(parse_json(R"([])")));
    // A position needs x, y and z. The first lacks z, the second lacks y and the third is no
    // object, so no position is left and there is no map.
    EXPECT_FALSE(surface_map_from_json(parse_json(R"({"probedPositions":[{"x":1,"y":2},{"x":1,"z":2},3]})")));
    EXPECT_FALSE(surface_map_from_json(parse_json(R"({"probedPositions":[{"x":1,"y":2,"z":"Infinity"}]})")));

    auto map = surface_map_from_json(parse_json(R"({
        "probedPositions":[{"x":1,"y":2},{"x":"1","y":[2],"z":"0.5"},{"x":3,"y":4,"z":-1}],
        "probePoints":[{"x":1,"y":2},{"x":"a","y":2},{"x":5,"y":"6"}],
        "probedWith":{"wcs":"","wco":{"x":"1.5","z":"abc"}},
        "minZ":-1,"maxZ":"0.5","config":{"stepX":10},"probedAt":123})"));
    ASSERT_TRUE(map);
    // The first position has no z and is dropped. In the second, "1", [2] and "0.5" convert to 1,
    // 2 and 0.5.
    EXPECT_EQ(map->probed_positions, (std::vector<Point3>{{1, 2, 0.5}, {3, 4, -1}}));
    EXPECT_EQ(map->probe_points, (std::vector<Point2>{{1, 2}, {5, 6}}));
    EXPECT_EQ(map->probed_with, (WorkZero{"G54", {1.5, 0, 0}}));
    EXPECT_EQ(map->min_z, -1.0);
    // Unlike coordinates, the limits are not converted from text: minZ as a number is kept, maxZ
    // as a string is absent.
    EXPECT_FALSE(map->max_z);
    EXPECT_EQ(map->config, parse_json(R"({"stepX":10})"));
    EXPECT_FALSE(map->probed_at);

    auto bare = surface_map_from_json(parse_json(R"({"probedPositions":[{"x":0,"y":0,"z":0}],"probePoints":5,
                                                     "probedWith":{"wcs":"G55","wco":7},"config":null})"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->probe_points.empty());
    EXPECT_EQ(bare->probed_with, (WorkZero{"G55", {0, 0, 0}}));
    EXPECT_FALSE(bare->config);
}

TEST(CncjsMigration, TheSurfaceMapComesFromTheAutolevelObject) {
    const char* positions = R"({"probedPositions":[{"x":0,"y":0,"z":0.25}]})";
    MachineConfig config;
    ASSERT_TRUE(migrate_from_cncjs_config(config, parse_json(std::string(R"({"autolevel":{"surfaceMap":)") + positions + "}}")));
    ASSERT_TRUE(config.surface_map);
    EXPECT_EQ(config.surface_map->probed_positions, (std::vector<Point3>{{0, 0, 0.25}}));

    MachineConfig elsewhere;
    // Starts with a map in place, so the check below shows that the takeover clears it. A
    // surfaceMap at the top level does not count as a source.
    elsewhere.surface_map = MachineSurfaceMap{};
    ASSERT_TRUE(migrate_from_cncjs_config(elsewhere, parse_json(std::string(R"({"surfaceMap":)") + positions + "}")));
    EXPECT_FALSE(elsewhere.surface_map);
}

}  // namespace
}  // namespace tessaline::machine
