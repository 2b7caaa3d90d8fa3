/*
 * Checks how the configuration file is read, refused, rewritten and saved, mostly by comparing
 * exact bytes. Loading tests put a file (or nothing) in a fresh temporary folder, call
 * load_machine_config and then look at the folder again; format tests skip the disk and go from
 * read_machine_config to encode_machine_config. The list under "migrated" steers the loading
 * tests: with the five names present a load leaves the file alone, without them it writes the
 * document out. The last tests cover saving when the write itself fails.
 */
#include "machine/config/machine_config.hpp"

#include "config_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <cmath>
#include <limits>

namespace tessaline::machine {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;
using testing::parse_json;

// The exact bytes of a fresh file: two-space indentation, a fixed member order and no newline at
// the end. Connection and surface map are left out while unset, yet their names still stand under
// "migrated".
constexpr const char* kFirstStart = R"({
  "machineSettings": {},
  "tool": {},
  "macros": [],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ]
})";

// A bare member without braces, so that a case can splice it into its own object. With the five
// names listed a load has nothing left to take over, which keeps it from writing.
constexpr const char* kAllMigrated = R"("migrated":["machineSettings","connection","surfaceMap","tool","macros"])";

std::string config_path(const TempDir& dir) { return (dir / "tessaline-config.json").string(); }

// Loads the folder's file with no .cncrc; the load must succeed.
std::shared_ptr<MachineConfigStore> load_ok(const TempDir& dir) {
    // A failed load is recorded by EXPECT_TRUE but does not stop the test, and a null pointer
    // comes back. Callers therefore need ASSERT_TRUE on the result before they use the store.
    auto store = load_machine_config(dir.path(), std::nullopt);
    EXPECT_TRUE(store) << (store ? "" : store.error().chain());
    return store ? *store : nullptr;
}

// The file rewritten by a load of `text`, all five members already taken over.
std::string rewritten(std::string_view text) {
    // Nothing touches the disk here; the text is parsed and encoded again in memory. The error is
    // read only when the expectation fails, because gtest evaluates the streamed message only
    // then.
    auto config = read_machine_config(text);
    EXPECT_TRUE(config) << config.error().text() << "\n" << text;
    return config ? encode_machine_config(*config) : std::string();
}

TEST(MachineConfigFile, FirstStartWritesTheEmptyDocumentWithTheFiveNames) {
    TempDir dir;
    auto store = load_ok(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(read_file(config_path(dir)), kFirstStart);
    EXPECT_EQ(store->path(), dir / "tessaline-config.json");
    const auto held = store->lock();
    EXPECT_TRUE(held.config().machine_settings.empty());
    EXPECT_FALSE(held.config().connection);
    EXPECT_EQ(held.config().migrated.size(), 5u);
}

// Without a "migrated" member the file counts as not yet taken over, so the load rewrites it and
// the result equals that of a folder with no file.
TEST(MachineConfigFile, AnEmptyObjectIsRewrittenInFull) {
    TempDir dir;
    write_file(config_path(dir), "{}");
    ASSERT_TRUE(load_ok(dir));
    EXPECT_EQ(read_file(config_path(dir)), kFirstStart);
}

TEST(MachineConfigFile, AFileWithEverythingTakenOverIsNotRewritten) {
    TempDir dir;
    // The leading space, the unsorted keys and the final newline would be lost in a rewrite, so
    // equal bytes afterwards prove that the load did not write.
    const std::string text = std::string(R"( {"zz":1, "tool":{"b":1,"a":2},)") + kAllMigrated + "}\n";
    write_file(config_path(dir), text);
    auto store = load_ok(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(read_file(config_path(dir)), text);
}

// A refused file must stay on disk byte for byte, since it may hold settings that can be repaired
// by hand. MatchesRegex has to match the whole cause, not a part of it, so patterns that leave the
// beginning open start with ".*".
TEST(MachineConfigFile, BrokenFilesAreRefusedAndLeftUntouched) {
    struct Case {
        const char* text;
        const char* cause;  // a regular expression
    } cases[] = {
        {"", ".* at line 1 column 0"},
        {"[]", "invalid type: sequence, expected struct MachineConfig at line 1 column [0-9]+"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\"text\"", "invalid type: .* at line 1 column [0-9]+"},
        {"{\"tool\": null}", "invalid type: null, expected a map at line 1 column 13"},
        {"{\"machineSettings\": []}", ".*expected a map at line 1 column [0-9]+"},
        {"{\"tool\": {},\n \"tool\": {}}", "duplicate field `tool` at line 2 column [0-9]+"},
        {"{\"connection\": {\"port\": \"COM3\", \"baudrate\": 115200}}", "missing field `controllerType` at line 1 column [0-9]+"},
        {"{\"connection\": {\"port\": \"COM3\", \"controllerType\": \"Grbl\", \"baudrate\": \"115200\"}}",
         "invalid type: .*, expected u32 at line 1 column [0-9]+"},
        {"{\"connection\": {\"port\": \"COM3\", \"controllerType\": \"Grbl\", \"baudrate\": 115200.0}}",
         "invalid type: .*, expected u32 at line 1 column [0-9]+"},
        {"{\"connection\": {\"port\": \"COM3\", \"controllerType\": \"Grbl\", \"baudrate\": 4294967296}}",
         "invalid value: .*, expected u32 at line 1 column [0-9]+"},
        {"{\"networkMachines\": [1]}", "invalid type: .*, expected a string at line 1 column [0-9]+"},
        {"{\"macros\": {}}", "invalid type: .*, expected a sequence at line 1 column [0-9]+"},
        {"{\"surfaceMap\": {\"probedAt\": -1}}", "invalid value: .*, expected u64 at line 1 column [0-9]+"},
        {"{\"surfaceMap\": {\"minZ\": 1, \"minZ\": 2}}", "duplicate field `minZ` at line 1 column [0-9]+"},
        {"{\"surfaceMap\": {\"probedWith\": {\"wcs\": \"G54\"}}}", "missing field `wco` at line 1 column [0-9]+"},
        {"{\"surfaceMap\": {\"probePoints\": [{\"x\": 1}]}}", "missing field `y` at line 1 column [0-9]+"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so a file left by one cannot influence the next.
        TempDir dir;
        write_file(config_path(dir), c.text);
        auto store = load_machine_config(dir.path(), std::nullopt);
        ASSERT_FALSE(store) << c.text;
        // The message names what failed, and the single cause carries the parser's text with its
        // position.
        EXPECT_EQ(store.error().message(), "the machine configuration") << c.text;
        ASSERT_EQ(store.error().causes().size(), 1u) << c.text;
        EXPECT_THAT(store.error().causes()[0], MatchesRegex(c.cause)) << c.text;
        EXPECT_EQ(read_file(config_path(dir)), c.text);
        // A leftover temporary file would show that a save had been started although reading had
        // already failed.
        EXPECT_FALSE(std::filesystem::exists(dir / "tessaline-config.json.tmp")) << c.text;
    }
}

TEST(MachineConfigFile, AnUnreadableFileIsRefused) {
    TempDir dir;
    // A directory under the file's name exists but cannot be read as a file. This must be an error
    // and not be mistaken for a missing file, which would lead to a first start.
    std::filesystem::create_directory(dir / "tessaline-config.json");
    auto store = load_machine_config(dir.path(), std::nullopt);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().chain(), "the machine configuration: Is a directory");
}

TEST(MachineConfigFile, AFailedFirstSaveFailsTheLoad) {
    TempDir dir;
    // A directory under the temporary name keeps the save from creating its temporary file. The
    // load then has to fail as a whole, and the real file must not appear half made.
    std::filesystem::create_directory(dir / "tessaline-config.json.tmp");
    auto store = load_machine_config(dir.path(), std::nullopt);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "the machine configuration");
    EXPECT_FALSE(std::filesystem::exists(dir / "tessaline-config.json"));
}

// Each case pairs an input with the text that encoding it gives. Known members come in a fixed
// order and unknown top-level ones after "migrated" in key order, while unknown members inside a
// connection or surface map are dropped. Points may come as objects or as arrays, so [3,4,5] is
// written as x 3.0, y 4.0, z 5.0.
TEST(MachineConfigFile, WrittenFormsOfTheEdgeCases) {
    struct Case {
        const char* name;
        std::string file;
        const char* written;
    } cases[] = {
        {"unknown members follow migrated in key order",
         std::string(R"({"zz":[1, 2],"aa":{"y":true,"x":null},)") + kAllMigrated + "}",
         R"({
  "machineSettings": {},
  "tool": {},
  "macros": [],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ],
  "aa": {
    "x": null,
    "y": true
  },
  "zz": [
    1,
    2
  ]
})"},
        {"a connection without rtscts and pin",
         std::string(R"({"connection":{"port":"COM3","controllerType":"Grbl","baudrate":115200,"extra":1},)") +
             kAllMigrated + "}",
         R"({
  "machineSettings": {},
  "connection": {
    "port": "COM3",
    "controllerType": "Grbl",
    "baudrate": 115200,
    "rtscts": false
  },
  "tool": {},
  "macros": [],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ]
})"},
        {"null connection, null surface map, no network machines",
         std::string(R"({"connection":null,"surfaceMap":null,"networkMachines":[],)") + kAllMigrated + "}",
         kFirstStart},
        {"machine settings in key order, the last of a repeated key",
         std::string(R"({"machineSettings":{"b":1,"a":{"d":1,"c":2,"d":3}},)") + kAllMigrated + "}",
         R"({
  "machineSettings": {
    "a": {
      "c": 2,
      "d": 3
    },
    "b": 1
  },
  "tool": {},
  "macros": [],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ]
})"},
        {"a surface map without minZ and probedAt",
         std::string(R"({"surfaceMap":{"probedPositions":[{"x":1,"y":2.5,"z":-0.25,"w":0},[3,4,5]],"maxZ":1e16,
             "probePoints":[{"x":0,"y":1e-7}],"other":1},)") + kAllMigrated + "}",
         R"({
  "machineSettings": {},
  "surfaceMap": {
    "probedPositions": [
      {
        "x": 1.0,
        "y": 2.5,
        "z": -0.25
      },
      {
        "x": 3.0,
        "y": 4.0,
        "z": 5.0
      }
    ],
    "probePoints": [
      {
        "x": 0.0,
        "y": 1e-7
      }
    ],
    "minZ": null,
    "maxZ": 1e16,
    "config": null,
    "probedWith": null
  },
  "tool": {},
  "macros": [],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros"
  ]
})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(config_path(dir), c.file);
        // The same text is used twice: encoded in memory it gives the canonical form, but loaded
        // from disk it stays as it was, because its five names are already there.
        EXPECT_EQ(rewritten(c.file), c.written) << c.name;
        ASSERT_TRUE(load_ok(dir)) << c.name;
        EXPECT_EQ(read_file(config_path(dir)), c.file) << c.name << ": a load changing nothing writes nothing";
    }
}

// Sets each member once, compares the written text in full and then reads it back. A member added
// to MachineConfig should be set here too, or its place in the order and its round trip go
// unchecked.
TEST(MachineConfigFile, EveryMemberSetIsWrittenInItsOrderAndReadBackTheSame) {
    MachineConfig config;
    config.machine_settings.emplace("units", "mm");
    config.connection = RememberedConnection{"tcp://10.0.0.5:23", {"grblHAL", 250000, true, parse_json(R"({"dtr":true})")}};
    config.network_machines = {"tcp://10.0.0.5:23", "tcp://b"};
    MachineSurfaceMap map;
    // JSON has no way to write infinity, so the second z goes out as null, which the strict reader
    // refuses further down.
    map.probed_positions = {{0, 0, -0.5}, {10, 0, std::numeric_limits<double>::infinity()}};
    map.probe_points = {{0, 0}, {10, 0}};
    map.min_z = -0.5;
    // In doubles this sum is 0.30000000000000004, so it shows that enough digits are written to
    // get the same value back.
    map.max_z = 0.1 + 0.2;
    map.config = parse_json(R"({"stepX":"10","feedrate":100})");
    map.probed_with = WorkZero{"G55", {1.5, -2, 0}};
    map.probed_at = 1700000000123;
    config.surface_map = map;
    config.tool.emplace("toolChangePolicy", 2);
    // Macros are kept as raw JSON, so a null and a plain number have to survive next to an object.
    config.macros = {parse_json(R"({"name":"a \"q\"\n","id":"x"})"), json::Value(), json::Value(3)};
    // A name beyond the known five is kept too, in the position it was given.
    config.migrated = {"machineSettings", "connection", "surfaceMap", "tool", "macros", "later"};
    config.other.emplace("zz", json::Value(std::string("é\t")));

    const std::string text = encode_machine_config(config);
    EXPECT_EQ(text, R"({
  "machineSettings": {
    "units": "mm"
  },
  "connection": {
    "port": "tcp://10.0.0.5:23",
    "controllerType": "grblHAL",
    "baudrate": 250000,
    "rtscts": true,
    "pin": {
      "dtr": true
    }
  },
  "networkMachines": [
    "tcp://10.0.0.5:23",
    "tcp://b"
  ],
  "surfaceMap": {
    "probedPositions": [
      {
        "x": 0.0,
        "y": 0.0,
        "z": -0.5
      },
      {
        "x": 10.0,
        "y": 0.0,
        "z": null
      }
    ],
    "probePoints": [
      {
        "x": 0.0,
        "y": 0.0
      },
      {
        "x": 10.0,
        "y": 0.0
      }
    ],
    "minZ": -0.5,
    "maxZ": 0.30000000000000004,
    "config": {
      "feedrate": 100,
      "stepX": "10"
    },
    "probedWith": {
      "wcs": "G55",
      "wco": {
        "x": 1.5,
        "y": -2.0,
        "z": 0.0
      }
    },
    "probedAt": 1700000000123
  },
  "tool": {
    "toolChangePolicy": 2
  },
  "macros": [
    {
      "id": "x",
      "name": "a \"q\"\n"
    },
    null,
    3
  ],
  "migrated": [
    "machineSettings",
    "connection",
    "surfaceMap",
    "tool",
    "macros",
    "later"
  ],
  "zz": "é\t"
})");

    // The non-finite z was written as null, which no reader takes as a
    // number; everything else reads back as it was.
    auto back = read_machine_config(text);
    ASSERT_FALSE(back);
    EXPECT_THAT(back.error().text(), HasSubstr("expected f64"));
    // With a finite z in its place the document can be read again, so the whole configuration can
    // now be compared. Encoding the copy once more shows that the written form is stable.
    config.surface_map->probed_positions[1].z = 7;
    auto again = read_machine_config(encode_machine_config(config));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, config);
    EXPECT_EQ(encode_machine_config(*again), encode_machine_config(config));
}

class MachineConfigSave : public testing::ConfigFixture {};

TEST_F(MachineConfigSave, AFailedSaveLeavesTheFileAsItWas) {
    // The old content differs from anything the encoder writes, so a partial or early overwrite
    // would be noticed.
    write_file(file(), "{\"before\": 1}");
    break_saves();
    MachineConfig config;
    config.tool.emplace("toolChangeX", 1);
    auto saved = save_machine_config(file(), config);
    ASSERT_FALSE(saved);
    // Saving reports the system's text as the message itself; the wording "the machine
    // configuration" is put in front by loading only.
    EXPECT_EQ(saved.error().message(), "Is a directory");
    EXPECT_EQ(file_text(), "{\"before\": 1}");
    mend_saves();
    // Saving again after the cause is gone must work, so the failed attempt may leave nothing
    // behind that blocks the next one.
    ASSERT_TRUE(save_machine_config(file(), config));
    EXPECT_EQ(saved_config(), config);
}

}  // namespace
}  // namespace tessaline::machine
