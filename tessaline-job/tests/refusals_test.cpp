/*
 * Checks when a valid recipe still cannot be applied to a program, and how a recipe is narrowed to
 * chosen pieces. Findings about the program are placed by hand in an Analysis; operation_refusals
 * picks one of them for a given operation and words it, and checked_operations does so for a whole
 * recipe once its parameters are valid. The choice goes by program line first and by a fixed order
 * of reasons on a tie. choose_pieces works apart from this: it maps piece numbers to grid cells
 * and returns a changed copy of the recipe.
 */
#include "tessaline/job/refusals.hpp"

#include <gtest/gtest.h>

#include "tessaline/json/reader.hpp"

namespace tessaline::job {
namespace {

// The least an Analysis needs for a grid to be accepted. Without a first position a grid is
// refused as noFootprint, which would mix with the finding a test wants to look at.
Analysis with_position() {
    Analysis a;
    a.first_position = FirstPosition{0, 0, 1};
    return a;
}

TEST(OperationRefusals, TheEarliestLineWins) {
    Analysis a = with_position();
    a.origin_moves = {{30, "G92 X0"}};
    a.home_returns = {{10, "G28"}};
    for (const char* operation : {"grid", "rotate", "surfaceMap"}) {
        auto refused = operation_refusals(operation, a);
        ASSERT_TRUE(refused) << operation;
        EXPECT_EQ(refused->code_text(), "refused");
        EXPECT_EQ(refused->details.at("reason"), json::Value("homeReturn"));
        // Reason, line and operation are given as separate values, so a caller need not take the
        // sentence apart.
        EXPECT_EQ(refused->details.at("line"), json::Value(10u));
        EXPECT_EQ(refused->details.at("operation"), json::Value(operation));
    }
    EXPECT_EQ(operation_refusals("grid", a)->message,
              "Repeating in a grid is impossible: line 10 (G28) sends the machine to a stored position. Remove it "
              "from the program, or export it without a return at its end.");
}

TEST(OperationRefusals, OnOneLineTheCandidateOrderDecides) {
    Analysis a = with_position();
    a.origin_moves = {{4, "G10 L20 P1 X0 G55"}};
    a.work_offset_changes = {{4, "G10 L20 P1 X0 G55"}};
    EXPECT_EQ(operation_refusals("rotate", a)->details.at("reason"), json::Value("originMove"));
    EXPECT_EQ(operation_refusals("rotate", a)->message,
              "The rotation is impossible: line 4 (G10 L20 P1 X0 G55) moves the origin. The program would turn "
              "around a point nobody chose.");
}

// The sentence is put together from an opening that depends on the operation, the line with its
// text, and the reason. For an expression the ending changes too: shifted, turned or corrected.
TEST(OperationRefusals, Sentences) {
    struct Case {
        const char* operation;
        const char* message;
    };
    Analysis a = with_position();
    a.expressions = {{12, "G0 X[#1]"}};
    for (const Case& c :
         {Case{"grid", "Repeating in a grid is impossible: line 12 (G0 X[#1]) holds an expression, worked out only when "
                       "sent. It cannot be shifted."},
          Case{"rotate", "The rotation is impossible: line 12 (G0 X[#1]) holds an expression, worked out only when "
                         "sent. It cannot be turned."},
          Case{"surfaceMap", "The surface correction is impossible: line 12 (G0 X[#1]) holds an expression, worked "
                             "out only when sent. It cannot be corrected."}}) {
        EXPECT_EQ(operation_refusals(c.operation, a)->message, c.message);
    }
    // A fresh Analysis leaves the work offset as the only finding. Its reason has no ending of its
    // own for each operation.
    Analysis wcs = with_position();
    wcs.work_offset_changes = {{3, "G55"}};
    EXPECT_EQ(operation_refusals("surfaceMap", wcs)->message,
              "The surface correction is impossible: line 3 (G55) changes the work coordinate system in the middle of "
              "the program.");
}

// Only a grid repeats the program from several starting places, so a start that depends on where
// the machine stands matters to it alone. The same Analysis passes for the other two operations.
TEST(OperationRefusals, RelativeStartRefusesOnlyAGrid) {
    Analysis a = with_position();
    a.relative_before_first_position = Entry{2, "G91 G0 X5"};
    auto refused = operation_refusals("grid", a);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "Repeating in a grid is impossible: line 2 (G91 G0 X5) moves in relative distances before the "
              "program's first position: where a piece starts would depend on where the machine is.");
    EXPECT_FALSE(operation_refusals("rotate", a));
    EXPECT_FALSE(operation_refusals("surfaceMap", a));
}

TEST(OperationRefusals, FirstToolNotLoaded) {
    Analysis a = with_position();
    a.first_cut = 5;
    a.tools = {ToolChange{1, 5}};
    EXPECT_FALSE(operation_refusals("grid", a));  // strictly before only
    a.tools = {ToolChange{1, 6}};
    auto refused = operation_refusals("grid", a);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "Repeating in a grid is impossible: the program cuts (line 5) before its first tool change (line 6). "
              "Piece 2 would start with the wrong tool. Add a tool change at the start of the program.");
    // The line given is that of the cut, 5, not that of the tool change, and no program text goes
    // with it.
    EXPECT_EQ(refused->details.at("line"), json::Value(5u));
    EXPECT_TRUE(refused->details.at("text").is_null());
    EXPECT_FALSE(operation_refusals("rotate", a));

    a.origin_moves = {{3, "G92 X0"}};
    EXPECT_EQ(operation_refusals("grid", a)->details.at("reason"), json::Value("originMove"));
    a.origin_moves = {{8, "G92 X0"}};
    EXPECT_EQ(operation_refusals("grid", a)->details.at("reason"), json::Value("firstToolNotLoaded"));
    a.tools.clear();
    EXPECT_EQ(operation_refusals("grid", a)->details.at("reason"), json::Value("originMove"));
}

// A missing position belongs to no line, so line and text are null and it gives way to a finding
// that has a line, as the origin move shows. Rotating such a program is allowed.
TEST(OperationRefusals, NoFootprint) {
    Analysis a;
    auto refused = operation_refusals("grid", a);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "Repeating in a grid is impossible: the program never moves to an X/Y position, so there is nothing to "
              "repeat.");
    EXPECT_EQ(refused->details.at("reason"), json::Value("noFootprint"));
    EXPECT_TRUE(refused->details.at("line").is_null());
    EXPECT_TRUE(refused->details.at("text").is_null());
    EXPECT_FALSE(operation_refusals("rotate", a));
    a.origin_moves = {{1, "G92"}};
    EXPECT_EQ(operation_refusals("grid", a)->details.at("reason"), json::Value("originMove"));
}

// Fatal assertions can only be used in functions that return nothing, so failures are recorded
// with EXPECT and an unreadable recipe becomes an empty one.
Recipe recipe_of(const char* text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value());
    auto recipe = read_recipe_document(*value);
    EXPECT_TRUE(recipe.has_value()) << text;
    return recipe ? *recipe : Recipe{};
}

// All four cells are kept, row by row, matching the numbering of the pieces in the choice test. A
// gap and pitch of 0 are still valid.
constexpr const char* kGridThenRotate =
    R"({"version":1,"operations":[{"type":"grid","version":1,"feature":"repeat_in_grid","params":)"
    R"({"columns":2,"rows":2,"gap":0,"pitch":{"x":0,"y":0},"kept":[[1,1],[2,1],[1,2],[2,2]],"order":"rows",)"
    R"("link":{"machineZ":0,"spindleDwellSeconds":0}}},)"
    R"({"type":"rotate","version":1,"feature":"squaring","params":{"degrees":1,"pivot":{"x":0,"y":0}}}]})";

TEST(CheckedOperations, ParametersBeforeRefusalsAndEarlierBeforeLater) {
    Analysis a = with_position();
    a.expressions = {{7, "G1 X[1]"}};
    auto refused = checked_operations(recipe_of(kGridThenRotate), a);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.ends_with("It cannot be shifted.")) << refused.error().message;

    // Params left out read as null, which a grid cannot take. The same Analysis would also refuse
    // the grid, so invalidParams shows that parameters are checked before the program is.
    auto invalid = checked_operations(
        recipe_of(R"({"version":1,"operations":[{"type":"grid","version":1,"feature":"repeat_in_grid"}]})"), a);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().code_text(), "invalidParams");

    auto fine = checked_operations(recipe_of(kGridThenRotate), with_position());
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->size(), 2u);
}

// The numbers 3, 1, 3 give cells 1-2 and 1-1: the order asked for is kept, not the order of the
// pieces, and the second 3 is dropped.
TEST(ChoosePieces, KeepsTheChosenCellsInOrder) {
    const Recipe recipe = recipe_of(kGridThenRotate);
    const std::vector<Piece> pieces = {Piece{1, {1, 1}, {}, {1, 9}}, Piece{2, {2, 1}, {}, {10, 19}},
                                       Piece{3, {1, 2}, {}, {20, 29}}, Piece{4, {2, 2}, {}, {30, 39}}};
    auto chosen = choose_pieces(recipe, pieces, {3, 1, 3});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->operations[0].params.find("kept")->as_array(),
              (json::Array{json::Array{1u, 2u}, json::Array{1u, 1u}}));
    // Only the kept list is replaced; the rotate operation and the other grid parameters stay as
    // they were.
    EXPECT_EQ(chosen->operations[1], recipe.operations[1]);
    EXPECT_EQ(*chosen->operations[0].params.find("order"), *recipe.operations[0].params.find("order"));

    EXPECT_EQ(choose_pieces(recipe, pieces, {}).error(), "Choose at least one piece.");
    // One unknown number fails the whole choice even though piece 1 exists. When several are
    // unknown, as in the next check, the first one asked for is named.
    EXPECT_EQ(choose_pieces(recipe, pieces, {1, 9}).error(), "This job has no piece 9.");
    EXPECT_EQ(choose_pieces(recipe, {}, {2, 9}).error(), "This job has no piece 2.");

    // Without a grid, or with params that are not an object, the copy is the recipe.
    const Recipe plain = recipe_of(R"({"version":1,"operations":[{"type":"grid","version":1,"feature":"x","params":3}]})");
    // The feature "x" does not belong to grid either, which reading a recipe lets through:
    // features are compared only when parameters are parsed.
    EXPECT_EQ(*choose_pieces(plain, pieces, {1}), plain);
}

}  // namespace
}  // namespace tessaline::job
