/*
 * Builds recipe texts in JSON and follows them through two stages: read_recipe_document turns a
 * parsed value into a recipe, and parse_operation_params turns that recipe into checked, typed
 * parameters. The small text builders nest, parameters inside an operation inside a recipe, and
 * the check helper joins both stages and returns whichever failure comes first. The tests fix the
 * wording and code of faults, which fault is reported when several are present, the inclusive ends
 * of ranges, and the values a good recipe yields.
 */
#include "tessaline/job/recipe.hpp"

#include <gtest/gtest.h>

#include "json_parse.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::job {
namespace {

using testing::parse;

// Sixteen digits written four times give 64 lower-case hexadecimal characters, the form the
// surfaceMap check takes. The two bad maps further down each break it in one way: upper-case
// letters, or 63 characters.
constexpr const char* kMap = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The parameters are pasted in as raw JSON, so a test can pass "null" or "{}" as easily as a full
// object.
std::string grid(const std::string& params) {
    return R"({"type":"grid","version":1,"feature":"repeat_in_grid","params":)" + params + "}";
}
// Gives a valid 2 by 2 grid that keeps cells 1-1 and 2-2, so a test states only the members it
// wants changed. The changes are bare members without outer braces, such as "gap":-0.001.
std::string grid_params(const std::string& changes = "") {
    std::string params =
        R"({"columns":2,"rows":2,"gap":1,"pitch":{"x":10,"y":10},"kept":[[1,1],[2,2]],"order":"rows",)"
        R"("link":{"machineZ":-5,"spindleDwellSeconds":2}})";
    if (!changes.empty()) {
        // Later members replace earlier ones when the text is read.
        params.pop_back();
        // The text ends in two braces and only the last, outer one was taken off; the other still
        // closes link. The new members therefore land beside columns and rows, not inside link.
        params += "," + changes + "}";
    }
    return params;
}
// The feature is fixed to the one that belongs to rotate, so the featureMismatch case has to write
// its operation out by hand.
std::string rotate(const std::string& params) {
    return R"({"type":"rotate","version":1,"feature":"squaring","params":)" + params + "}";
}
std::string surface(const std::string& params) {
    return R"({"type":"surfaceMap","version":1,"feature":"surface_map","params":)" + params + "}";
}
// The caller joins several operations with commas, which lets a test choose their order or repeat
// one.
std::string recipe(const std::string& operations) { return R"({"version":1,"operations":[)" + operations + "]}"; }

// A document that cannot be read returns with its own error and never reaches the second stage.
// Cases that expect a code such as operationOrder rely on the first stage accepting their text.
JobResult<std::vector<OperationParams>> check(const std::string& text) {
    auto read = read_recipe_document(parse(text));
    if (!read) return std::unexpected(read.error());
    return parse_operation_params(*read);
}

// A version that is not a whole number from 0 to 4294967295 counts as no version: 4294967296 is
// one past the largest 32-bit value and gets the same answer as 1.5, -1 or a document that is an
// array. Version 0 is still read, while 2 is refused as newer. The version inside an operation
// follows another rule: the string "1" there is an ordinary type error.
TEST(RecipeDocument, VersionRule) {
    struct Case {
        const char* text;
        const char* message;  // empty: read
    };
    for (const Case& c : {Case{R"({"version":1,"operations":[]})", ""}, Case{R"({"version":0,"operations":[]})", ""},
                          Case{R"({"version":2,"operations":[]})",
                               "This recipe is version 2; this server reads up to version 1. Update it."},
                          Case{R"([1,[]])", "This recipe has no version."},
                          Case{R"({"version":1.5,"operations":[]})", "This recipe has no version."},
                          Case{R"({"version":-1,"operations":[]})", "This recipe has no version."},
                          Case{R"({"version":4294967296,"operations":[]})", "This recipe has no version."},
                          Case{R"({"version":1})", "This recipe cannot be read: missing field `operations`."},
                          Case{R"({"version":1,"operations":[{"type":"grid","version":"1","feature":"x"}]})",
                               "This recipe cannot be read: invalid type: string \"1\", expected u32."}}) {
        auto read = read_recipe_document(parse(c.text));
        if (*c.message == 0) {
            EXPECT_TRUE(read.has_value()) << c.text;
            if (read) {
                EXPECT_TRUE(parse_operation_params(*read)->empty());
            }
        } else {
            // Stops the test at the first text that is wrongly accepted, because error() may only
            // be called on a failed result.
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_EQ(read.error().message, c.message);
        }
    }
}

// Unknown members vanish at both levels, "extra" in the document and "note" in the operation. The
// values inside params survive but their order does not: pivot before degrees, and y before x,
// come out sorted by name.
TEST(RecipeDocument, ExtraMembersAreDroppedAndParamsKeptAsReceived) {
    auto read = read_recipe_document(
        parse(R"({"version":1,"extra":true,"operations":[{"type":"rotate","version":1,"feature":"squaring",)"
              R"("note":"x","params":{"pivot":{"y":2,"x":1},"degrees":3}}]})"));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->operations.size(), 1u);
    std::string text;
    json::Writer w(text);
    write_recipe(w, *read);
    EXPECT_EQ(text,
              R"({"version":1,"operations":[{"type":"rotate","version":1,"feature":"squaring",)"
              R"("params":{"degrees":3,"pivot":{"x":1,"y":2}}}]})");
    // The two outputs order members differently. write_recipe puts type, version, feature and
    // params in a fixed sequence, while the value from recipe_value is sorted by name, so
    // operations stands before version.
    EXPECT_EQ(json::write_value(recipe_value(*read)),
              R"({"operations":[{"feature":"squaring","params":{"degrees":3,"pivot":{"x":1,"y":2}},)"
              R"("type":"rotate","version":1}],"version":1})");
    // An operation without params reads them as null.
    auto bare = read_recipe_document(parse(R"({"version":1,"operations":[{"type":"x","version":1,"feature":"y"}]})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->operations[0].params.is_null());
}

// Each recipe fails, and where it holds several faults the expected code shows which pass ran
// first. Two grids with empty parameters give operationOrder, and a rotate with the wrong feature
// and empty parameters gives featureMismatch, so both checks come before any parameter is read.
TEST(OperationParams, PassesRunInOrder) {
    struct Case {
        std::string recipe;
        const char* code;
        // Null where the wording is not compared and only the code counts.
        const char* message;
    };
    // Several cases hold a second fault on purpose. With columns and rows set to 1, the default
    // kept cell 2-2 is outside the grid, yet the cell count is what gets reported. With 3-3 kept
    // twice, being outside the grid is reported before the repetition. For the pitch, columns 1 to
    // 3 are shifted by 0, 1e308 and 2e308, and the last exceeds the largest double, about 1.8e308.
    const Case cases[] = {
        {recipe(R"({"type":"grid","version":2,"feature":"repeat_in_grid","params":{}})"), "unknownOperation",
         "This server does not know \"grid\" version 2. Update it to use it."},
        {recipe(R"({"type":"grid","version":0,"feature":"repeat_in_grid","params":{}})"), "unknownOperation",
         "This server does not know \"grid\" version 0. Update it to use it."},
        {recipe(R"({"type":"mirror","version":1,"feature":"x","params":{}})"), "unknownOperation",
         "This server does not know \"mirror\" version 1. Update it to use it."},
        // The registry pass runs over every operation before parameters are read.
        {recipe(grid("null") + R"(,{"type":"mirror","version":1,"feature":"x"})"), "unknownOperation",
         "This server does not know \"mirror\" version 1. Update it to use it."},
        {recipe(rotate("{}") + "," + grid("{}")), "operationOrder",
         "This change is not valid (operations go in this order, each once: grid, rotate, surfaceMap)."},
        {recipe(grid("{}") + "," + grid("{}")), "operationOrder",
         "This change is not valid (operations go in this order, each once: grid, rotate, surfaceMap)."},
        {recipe(R"({"type":"rotate","version":1,"feature":"surface_map","params":{}})"), "featureMismatch",
         "This change is not valid (\"rotate\" belongs to squaring, not surface_map)."},
        {recipe(grid("null")), "invalidParams",
         "This change is not valid (grid: invalid type: unit value, expected struct GridParams)."},
        {recipe(grid(R"({"columns":2})")), "invalidParams", "This change is not valid (grid: missing field `rows`)."},
        {recipe(grid(grid_params(R"("colour":1)"))), "invalidParams", nullptr},
        {recipe(grid(grid_params(R"("columns":1,"rows":1)"))), "invalidParams",
         "This change is not valid (grid: a grid has at least two cells)."},
        {recipe(grid(grid_params(R"("columns":21)")) + "," + rotate(R"({"degrees":90,"pivot":{"x":0,"y":0}})")),
         "invalidParams", "This change is not valid (grid: columns and rows go from 1 to 20)."},
        {recipe(grid(grid_params(R"("gap":-0.001)"))), "invalidParams",
         "This change is not valid (grid: the gap is a distance, 0 or more)."},
        {recipe(grid(grid_params(R"("pitch":{"x":0,"y":-1})"))), "invalidParams",
         "This change is not valid (grid: the pitch is a distance, 0 or more)."},
        // The third column would lie past the largest number: its shift could not be written.
        {recipe(grid(grid_params(R"("columns":3,"kept":[[1,1],[3,1]],"pitch":{"x":1e308,"y":0})"))), "invalidParams",
         "This change is not valid (grid: the pitch is too large)."},
        {recipe(grid(grid_params(R"("kept":[])"))), "invalidParams",
         "This change is not valid (grid: at least one cell is kept)."},
        {recipe(grid(grid_params(R"("kept":[[1,1],[3,1]])"))), "invalidParams",
         "This change is not valid (grid: cell 3-1 is not in the grid)."},
        {recipe(grid(grid_params(R"("kept":[[1,1],[1,1]])"))), "invalidParams",
         "This change is not valid (grid: cell 1-1 is kept twice)."},
        {recipe(grid(grid_params(R"("kept":[[0,1]])"))), "invalidParams",
         "This change is not valid (grid: cell 0-1 is not in the grid)."},
        {recipe(grid(grid_params(R"("kept":[[1,1],[3,3],[3,3]])"))), "invalidParams",
         "This change is not valid (grid: cell 3-3 is not in the grid)."},
        {recipe(grid(grid_params(R"("kept":[[1,1,1]])"))), "invalidParams", nullptr},
        {recipe(grid(grid_params(R"("order":"spiral")"))), "invalidParams", nullptr},
        {recipe(grid(grid_params(R"("link":{"machineZ":0,"spindleDwellSeconds":60.5})"))), "invalidParams",
         "This change is not valid (grid: the spindle dwell goes from 0 to 60 seconds)."},
        {recipe(rotate(R"({"degrees":45.01,"pivot":{"x":0,"y":0}})")), "invalidParams",
         "This change is not valid (rotate: the angle goes from -45 to 45 degrees)."},
        {recipe(surface(R"({"map":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"})")),
         "invalidParams", "This change is not valid (surfaceMap: the map is named by its sha256, in lower-case hexadecimal)."},
        {recipe(surface(R"({"map":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"})")),
         "invalidParams", "This change is not valid (surfaceMap: the map is named by its sha256, in lower-case hexadecimal)."},
        {recipe(surface(std::string(R"({"map":")") + kMap + R"(","arcTolerance":0.0009})")), "invalidParams",
         "This change is not valid (surfaceMap: the arc tolerance goes from 0.001 to 0.1 mm)."},
    };
    for (const Case& c : cases) {
        auto checked = check(c.recipe);
        ASSERT_FALSE(checked.has_value()) << c.recipe;
        EXPECT_EQ(checked.error().code_text(), c.code) << c.recipe;
        if (c.message) {
            EXPECT_EQ(checked.error().message, c.message) << c.recipe;
        }
    }
}

// Looks at the structured details instead of the sentence. The detail starts directly with the
// fault, without the "grid: " that the message puts before it, and the operation has its own
// entry. Only the beginning is compared, so the list of expected fields may change freely.
TEST(OperationParams, ReadingFailuresNameTheMember) {
    auto unknown = check(recipe(grid(grid_params(R"("colour":1)"))));
    ASSERT_FALSE(unknown.has_value());
    const std::string detail = unknown.error().details.at("detail").as_string();
    EXPECT_TRUE(detail.starts_with("unknown field `colour`, expected ")) << detail;
    EXPECT_EQ(unknown.error().details.at("operation"), json::Value("grid"));
    // A cell is exactly two numbers; a third is refused instead of being ignored.
    auto long_cell = check(recipe(grid(grid_params(R"("kept":[[1,1,1]])"))));
    ASSERT_FALSE(long_cell.has_value());
    EXPECT_TRUE(long_cell.error().details.at("detail").as_string().starts_with("invalid length")) << long_cell.error().message;
}

TEST(OperationParams, ValidRecipes) {
    struct Case {
        std::string recipe;
    };
    // One column by two rows is the smallest grid, and keeping [1,2] in it shows that a cell is
    // column first, then row. The last case leaves out rotate: the order is fixed, but no
    // operation is required. The measured member may be null or hold an object of free shape.
    for (const Case& c : {Case{recipe(grid(grid_params(R"("columns":1,"rows":2,"kept":[[1,2]])")))},
                          Case{recipe(grid(grid_params(R"("gap":-0.0)")))},
                          Case{recipe(grid(grid_params(R"("link":{"machineZ":0,"spindleDwellSeconds":0})")))},
                          Case{recipe(grid(grid_params(R"("link":{"machineZ":0,"spindleDwellSeconds":60})")))},
                          Case{recipe(rotate(R"({"degrees":-45,"pivot":{"x":0,"y":0},"measured":null})"))},
                          Case{recipe(rotate(R"({"degrees":45,"pivot":{"x":0,"y":0},"measured":{"a":[1]}})"))},
                          Case{recipe(surface(std::string(R"({"map":")") + kMap + R"(","arcTolerance":0.001})"))},
                          Case{recipe(surface(std::string(R"({"map":")") + kMap + R"(","arcTolerance":0.1})"))},
                          Case{recipe(grid(grid_params()) + "," + surface(std::string(R"({"map":")") + kMap + "\"}"))}}) {
        auto checked = check(c.recipe);
        EXPECT_TRUE(checked.has_value()) << c.recipe << ": " << (checked ? "" : checked.error().message);
    }
}

// The three results come back in recipe order, each carrying its own parameter type.
TEST(OperationParams, CheckedValues) {
    auto checked = check(recipe(grid(grid_params()) + "," + rotate(R"({"degrees":1.5,"pivot":{"x":1,"y":2}})") +
                                "," + surface(std::string(R"({"map":")") + kMap + "\"}")));
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    ASSERT_EQ(checked->size(), 3u);
    EXPECT_EQ((*checked)[0].type_name(), "grid");
    // std::get throws when the variant holds another type, so a wrong pairing of name and
    // parameters fails the test here.
    const auto& g = std::get<GridParams>((*checked)[0].params);
    EXPECT_EQ(g.columns, 2u);
    EXPECT_EQ(g.kept, (std::vector<Cell>{{1, 1}, {2, 2}}));
    EXPECT_EQ(g.order, GridOrder::Rows);
    EXPECT_EQ(g.link, (LinkParams{-5, 2}));
    EXPECT_EQ((*checked)[1].type_name(), "rotate");
    EXPECT_EQ(std::get<RotateParams>((*checked)[1].params).pivot, (Xy{1, 2}));
    EXPECT_EQ((*checked)[2].type_name(), "surfaceMap");
    // The recipe names no arcTolerance, so 0.002 is the default filled in while reading.
    EXPECT_EQ(std::get<SurfaceMapParams>((*checked)[2].params).arc_tolerance, 0.002);
}

}  // namespace
}  // namespace tessaline::job
