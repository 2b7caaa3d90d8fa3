/*
 * Checks the building of the final program from a source and a recipe: a plain copy, a rotation or
 * surface correction, or a grid of shifted pieces joined by link blocks. The builder reads the
 * source through an opener, writes the product to an output and reports runs that map product
 * lines to source lines, and the tests compare these with the returned description. Many expected
 * texts are spelled out line by line, so a change in a link block also moves line ranges, markers
 * and provenance. Failures are provoked in the surface map lookup, the source and the output.
 */
#include "tessaline/job/product_builder.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "build_helpers.hpp"
#include "tessaline/job/provenance.hpp"

namespace tessaline::job {
namespace {

using tessaline::testing::kTroublesomeReads;
using tessaline::testing::MemorySource;
using tessaline::testing::StringWriter;
using testing::analyse;
using testing::build;
using testing::grid_params;
using testing::operation;

// Computes the checksum apart from the builder, so the comparison is a real check. The high half
// of a byte comes first and leading zeros are kept: byte 10 gives "0a", and the result has 64
// characters.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    for (unsigned char byte : digest) {
        static constexpr char kHex[] = "0123456789abcdef";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

// The last line gets a line end too. Tests about missing or mixed line ends therefore write their
// source as a literal.
std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

const std::string kExampleSource = join({"G21 G90", "M3 S10000", "G0 X0 Y0", "G1 Z-1 F300", "G1 X10 Y0", "G0 Z5", "M30"});

// `kept` is pasted in as JSON and lists cells as column, row. The pitch of 50 is the shift from
// one piece to the next, and the link settings come back in the product as `G53 G0 Z-5` and `G4
// P2`.
Recipe example_recipe(const std::string& kept = "[[1,1],[2,1]]") {
    return Recipe{1, {operation("grid", "{\"columns\":2,\"rows\":1,\"gap\":3,\"pitch\":{\"x\":50,\"y\":0},\"kept\":" +
                                            kept +
                                            ",\"order\":\"rows\",\"link\":{\"machineZ\":-5,"
                                            "\"spindleDwellSeconds\":2}}")}};
}

TEST(ProductBuilder, WorkedGridExample) {
    const auto result = build(kExampleSource, example_recipe());
    ASSERT_TRUE(result.product) << result.product.error().message;
    const std::vector<std::string> expected = {
        "G21 G90", "M3 S10000", "G0 X0 Y0", "G1 Z-1 F300", "G1 X10 Y0", "G0 Z5",
        "(Tessaline: link to piece 2 of 2, cell 2-1)", "M5", "G21", "G53 G0 Z-5", "G17 G90 G94 G21", "G0 X50 Y0",
        "S10000 M3", "G4 P2",
        "G21 G90", "M3 S10000", "G0 X50 Y0", "G1 Z-1 F300", "G1 X60 Y0", "G0 Z5",
        "(Tessaline: end)", "M5", "G21", "G53 G0 Z-5",
        "M30",
    };
    EXPECT_EQ(result.text, join(expected));

    const BuiltProduct& product = *result.product;
    EXPECT_EQ(product.lines, 25u);
    EXPECT_EQ(product.size, result.text.size());
    EXPECT_EQ(product.checksum, sha256_hex(result.text));
    ASSERT_TRUE(product.bounds);
    // The lowest z is the cut at -1: the -5 of the G53 lines is a machine coordinate and does not
    // count. The x maximum is 10 + 50.
    EXPECT_EQ(product.bounds->min, (Xyz{0, 0, -1}));
    EXPECT_EQ(product.bounds->max, (Xyz{60, 0, 5}));

    const Description& d = product.description;
    // A piece holds its number, cell, shift and first and last product line. The closing block is
    // listed as a second link although no piece follows it.
    EXPECT_EQ(d.pieces, (std::vector<Piece>{{1, {1, 1}, {0, 0}, {1, 6}}, {2, {2, 1}, {50, 0}, {15, 20}}}));
    EXPECT_EQ(d.links, (std::vector<Link>{{1, {7, 14}}, {2, {21, 24}}}));
    ASSERT_EQ(d.markers.size(), 1u);
    EXPECT_EQ(d.markers[0].type, "programEnd");
    EXPECT_EQ(d.markers[0].line, 25u);
    EXPECT_EQ(d.markers[0].piece, 2u);
    EXPECT_EQ(d.markers[0].source_line, 7u);
    EXPECT_EQ(d.markers[0].extra.at("command"), json::Value("M30"));
    EXPECT_TRUE(d.warnings.empty());
    EXPECT_EQ(d.runtime_additions, (std::vector<RuntimeAddition>{{"endOfProgramWait", 1}}));

    EXPECT_EQ(result.rows, (std::vector<ProvenanceRun>{
                               {1, 6, 1, 1, 1}, {7, 8, 0, 0, 1}, {15, 6, 2, 1, 1}, {21, 4, 0, 0, 1}, {25, 1, 2, 7, 1}}));

    // The stored provenance file traces the product back.
    StringWriter runs;
    auto writer = begin_provenance(runs);
    ASSERT_TRUE(writer);
    // The product text of this second build is thrown away; only the runs are wanted. The
    // temporary output lives until the end of the full expression, which is long enough for the
    // call.
    const auto again =
        build_grid_program(MemorySource(kExampleSource, kTroublesomeReads).opener(), analyse(kExampleSource),
                           example_recipe(), {}, *std::make_unique<StringWriter>(), *writer);
    ASSERT_TRUE(again);
    // The provenance must be finished before it is read back below.
    ASSERT_TRUE(finish_provenance(*writer));
    ProvenanceReader reader(MemorySource(result.text, kTroublesomeReads).opener(),
                            MemorySource(runs.text, kTroublesomeReads).opener());
    EXPECT_EQ(*read_provenance(reader, 19), (TracedLine{19, 5, 2}));
    EXPECT_EQ(*read_provenance(reader, 25), (TracedLine{25, 7, 2}));
    EXPECT_EQ(*read_provenance(reader, 26), std::nullopt);

    // Cells are visited in grid order, whatever the order of kept.
    const auto swapped = build(kExampleSource, example_recipe("[[2,1],[1,1]]"));
    ASSERT_TRUE(swapped.product);
    EXPECT_EQ(swapped.text, result.text);
}

TEST(ProductBuilder, BuildsAreDeterministic) {
    const std::string source = kExampleSource;
    // Combines a grid in serpentine order with a turn by a fraction of a degree, so that both the
    // visiting order and the rounding of coordinates have to repeat exactly.
    const Recipe recipe{1, {operation("grid", grid_params(3, 2, 40, 30, "rowsSerpentine")),
                            operation("rotate", "{\"degrees\":1.5,\"pivot\":{\"x\":3,\"y\":4}}")}};
    const auto first = build(source, recipe);
    const auto second = build(source, recipe);
    ASSERT_TRUE(first.product && second.product);
    EXPECT_EQ(first.text, second.text);
    EXPECT_EQ(*first.product, *second.product);
    EXPECT_EQ(first.rows, second.rows);

    // The facts of build_product are those of the written product.
    const auto described = build_product(MemorySource(source, kTroublesomeReads).opener(), analyse(source), recipe, {},
                                         EstimateSettings{});
    ASSERT_TRUE(described);
    // build_product is given no output, yet its checksum, size and description must equal those of
    // the written product, so the two ways of building must not drift apart.
    EXPECT_EQ(described->product, *first.product);
    EXPECT_GT(described->estimate.total_seconds(), 0.0);
}

TEST(ProductBuilder, CopyBuildKeepsTheSourceBytes) {
    // CR LF counts as one line end and the lone CR as another. With the blank line and the
    // unterminated M30 that makes five lines.
    const std::string source = "G21\r\nG0 X1 (a)\r\n\r\nG1 X\xe9 Y2\rM30";  // CR LF, lone CR, Latin-1, no last end
    const auto result = build(source, Recipe{});
    ASSERT_TRUE(result.product);
    // An empty recipe copies bytes, so the Latin-1 character and the mixed line ends survive and
    // M30 stays in its place within piece 1.
    EXPECT_EQ(result.text, source);
    EXPECT_EQ(result.product->checksum, sha256_hex(source));
    EXPECT_EQ(result.product->size, source.size());
    EXPECT_EQ(result.product->lines, 5u);
    EXPECT_EQ(result.product->description.pieces, (std::vector<Piece>{{1, {1, 1}, {0, 0}, {1, 5}}}));
    EXPECT_EQ(result.rows, (std::vector<ProvenanceRun>{{1, 5, 1, 1, 1}}));

    // The estimate sees the last line without terminator.
    const auto described = build_product(MemorySource("G1 X10 F600\nG1 X20", kTroublesomeReads).opener(),
                                         analyse("G1 X10 F600\nG1 X20"), Recipe{}, {}, EstimateSettings{});
    ASSERT_TRUE(described);
    EXPECT_EQ(described->estimate.last_line, 2u);
}

TEST(ProductBuilder, StraightBuildEndsEveryLineWithLf) {
    const std::string source = "G21\r\nG0 X1 Y0\rG1 X2";
    // A turn by 0 degrees changes no coordinate but is still an operation, so the program is
    // written line by line and not copied. The line ends become LF and the last line gains one.
    const auto result =
        build(source, Recipe{1, {operation("rotate", "{\"degrees\":0,\"pivot\":{\"x\":0,\"y\":0}}")}});
    ASSERT_TRUE(result.product);
    EXPECT_EQ(result.text, "G21\nG0 X1 Y0\nG1 X2\n");
}

TEST(ProductBuilder, ChainRunsRotationThenSurface) {
    SurfaceMap map;
    // Four corners of equal height make a flat surface, so the correction is 1 at any point
    // between them and is easy to follow in the result.
    map.points = {{0, 0, 1}, {100, 0, 1}, {0, 100, 1}, {100, 100, 1}};
    // The name is derived from the map's content and is what the recipe stores; the builder hands
    // it to the lookup, which records it in `asked`.
    const std::string name = surface_map_name(map);
    const std::string source = join({"G21 G90", "G0 X10 Y0 Z5", "G18 G2 X20 Z5 I5 K0", "G17 G91 G1 X1", "M30"});
    const Recipe recipe{1, {operation("rotate", "{\"degrees\":30,\"pivot\":{\"x\":0,\"y\":0}}"),
                            operation("surfaceMap", "{\"map\":\"" + name + "\"}")}};
    std::string asked;
    const auto result = build(source, recipe, [&](std::string_view wanted) -> std::optional<SurfaceMap> {
        asked = wanted;
        return map;
    });
    ASSERT_TRUE(result.product) << result.product.error().message;
    EXPECT_EQ(asked, name);
    const auto lines = result.lines();
    // Turning (10, 0) by 30 degrees gives (8.66, 5), and z becomes 5 + 1 = 6.
    EXPECT_EQ(lines[1], "G0 X8.66 Y5 Z6");  // turned, then raised by the surface
    std::vector<std::string> kinds;
    for (const auto& w : result.product->description.warnings) kinds.push_back(*w.operation + " " + w.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"rotate arcsSplit", "surfaceMap relativeNotCorrected"}));
    // Every cut segment traces back to source line 3.
    EXPECT_EQ(result.rows.size(), 3u);
    EXPECT_EQ(result.rows[1].source_line, 3u);
    EXPECT_EQ(result.rows[1].step, 0u);
}

TEST(ProductBuilder, ShiftsOnlyTheLastXAndY) {
    const std::string source = join({"G21 G90", "G0 X0 Y0", "G1 X10 (cut)", "G1 Y5", "G1 X1 X2 Z-1 I3",
                                     "G53 G0 Z-2", "G91", "G1 X1", "G90", "G20", "G1 X1", "M30"});
    const auto result = build(source, Recipe{1, {operation("grid", grid_params(2, 1, 50.8, 0))}});
    ASSERT_TRUE(result.product) << result.product.error().message;
    const auto lines = result.lines();
    const auto second = std::find(lines.begin(), lines.end(), "(Tessaline: link to piece 2 of 2, cell 2-1)");
    ASSERT_NE(second, lines.end());
    // Skips the link block, which has five lines here: without a spindle command in the source
    // there is no stop, restart or dwell. The eleven lines after it are the twelve of the source
    // without M30.
    const std::vector<std::string> piece2(second + 5, second + 5 + 11);
    EXPECT_EQ(piece2, (std::vector<std::string>{"G21 G90", "G0 X50.8 Y0", "G1 X60.8", "G1 Y5", "G1 X1 X52.8 Z-1 I3",
                                                "G53 G0 Z-2", "G91", "G1 X1", "G90", "G20", "G1 X3"}));
    // Piece 1 keeps its text.
    EXPECT_EQ(lines[2], "G1 X10 (cut)");

    const auto& warnings = result.product->description.warnings;
    const auto machine = std::find_if(warnings.begin(), warnings.end(),
                                      [](const Warning& w) { return w.kind == "machineCoordinates"; });
    ASSERT_NE(machine, warnings.end());
    EXPECT_EQ(machine->message,
              "Line 6 (G53 G0 Z-2) is in machine coordinates: it is not shifted. Check it does not pass over another "
              "piece.");
    // The count is per source line: the G53 line appears in both pieces and is still counted once.
    EXPECT_EQ(machine->extra.at("count"), json::Value(1));
}

TEST(ProductBuilder, GridWarnings) {
    // Never starts the spindle, cuts before a feed, wider than the pitch.
    const std::string source = join({"G21 G90", "G0 X0 Y0", "G1 Z-1", "G1 X30 Y20 F100", "M2"});
    const auto result = build(source, Recipe{1, {operation("grid", grid_params(2, 2, 25, 10.5))}});
    ASSERT_TRUE(result.product) << result.product.error().message;
    std::vector<std::string> messages;
    for (const auto& w : result.product->description.warnings) messages.push_back(w.kind + ": " + w.message);
    // The order of the warnings is part of the check. The piece is 30 by 20 mm, so a pitch of 25
    // by 10.5 leaves overlaps of 30 - 25 = 5 and 20 - 10.5 = 9.5.
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "spindleNotDriven: The program does not drive the spindle: it is neither stopped nor started again "
                  "between pieces.",
                  "feedNotSetBeforeCut: The program cuts (line 3) before it sets a feed: each piece after the first "
                  "cuts at the last feed of the one before.",
                  "piecesOverlap: Neighbouring pieces overlap by 5 mm along x.",
                  "piecesOverlap: Neighbouring pieces overlap by 9.5 mm along y.",
              }));
    const auto lines = result.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "M5"), 0);
    // The end command keeps the form used in the source, M2 here, and is written once after the
    // last piece.
    EXPECT_EQ(lines.back(), "M2");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "M2"), 1);
}

TEST(ProductBuilder, LinesAfterTheProgramEndAreWrittenInEveryPiece) {
    const std::string source = join({"G0 X0 Y0", "M3 S1000", "M30", "(after)", "%"});
    const auto result = build(source, Recipe{1, {operation("grid", grid_params(3, 1, 10, 0))}});
    ASSERT_TRUE(result.product);
    const auto lines = result.lines();
    // Only the end command is held back. What follows it in the source goes out with its piece, so
    // three pieces give three copies, and M30 still comes last.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "(after)"), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "%"), 3);
    EXPECT_EQ(lines.back(), "M30");
    EXPECT_EQ(result.rows.back(), (ProvenanceRun{lines.size(), 1, 3, 3, 1}));
}

TEST(ProductBuilder, FirstToolChangeLeftOutWhenTheToolIsInPlace) {
    const std::string source = join({"T1 M6", "G0 X0 Y0", "M3 S1000", "G1 Z-1 F100", "M30"});
    const auto result = build(source, Recipe{1, {operation("grid", grid_params(3, 1, 10, 0))}});
    ASSERT_TRUE(result.product) << result.product.error().message;
    const auto lines = result.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "T1 M6"), 1);
    // The M6 is put in parentheses instead of being removed, so the line count of a piece stays
    // the same; the T word remains active.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "T1 (M6)"), 2);
    const auto& warnings = result.product->description.warnings;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "T1 is already in place when pieces 2, 3 start: their first tool change is left out (commented).");
    EXPECT_EQ(warnings[0].extra.at("pieces"), json::Value(json::Array{json::Value(2), json::Value(3)}));
    EXPECT_EQ(warnings[0].extra.at("tool"), json::Value(1));
    // Only the change that is really run counts, not the two commented out.
    EXPECT_EQ(result.product->description.runtime_additions.front(), (RuntimeAddition{"toolChangeMacro", 1}));

    // Two tools: every change stays, six in all.
    const std::string two = join({"T1 M6", "G0 X0 Y0", "M3 S1000", "G1 Z-1 F100", "T2 M6", "G1 Z-2", "M30"});
    const auto both = build(two, Recipe{1, {operation("grid", grid_params(3, 1, 10, 0))}});
    ASSERT_TRUE(both.product);
    const auto& warned = both.product->description.warnings;
    // Here a piece ends with T2 in place, so the next one needs its change to T1. Two changes in
    // three pieces make the six of the message, and no warning about a skipped change may appear.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message,
              "The program changes tools 6 times: each piece runs its own tool changes, in the program's order.");
}

TEST(ProductBuilder, ManyToolChangesKeepEveryNeededChange) {
    // 25 changes: more than the analysis lists. The last tool differs from
    // the first, so no piece may skip its first change.
    std::vector<std::string> program{"G21 G90", "T1 M6", "G0 X0 Y0", "M3 S1000"};
    for (int change = 2; change <= 25; ++change) {
        // The twentieth change loads 20 % 20 + 1 = T1, the same as the first tool, but the
        // twenty-fifth loads T6. Judging by the first twenty changes alone would wrongly leave out
        // the change at the start of later pieces.
        program.push_back("T" + std::to_string(change % 20 + 1) + " M6");
        program.push_back("G1 Z-1 F100");
    }
    program.push_back("M30");
    const std::string source = join(program);
    ASSERT_EQ(analyse(source).tools.size(), 20u);
    const auto result = build(source, Recipe{1, {operation("grid", grid_params(3, 1, 10, 0))}});
    ASSERT_TRUE(result.product);
    const auto lines = result.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("(M6)") != l.npos; }),
              0);
    // 25 changes in each of three pieces, none skipped.
    EXPECT_EQ(result.product->description.runtime_additions.front(), (RuntimeAddition{"toolChangeMacro", 75}));

    // When the last change loads the first tool again, later pieces skip it.
    program[program.size() - 3] = "T1 M6";
    const auto again = build(join(program), Recipe{1, {operation("grid", grid_params(3, 1, 10, 0))}});
    ASSERT_TRUE(again.product);
    const auto kept = again.lines();
    // The entry replaced above is the last tool change, third from the end before the final cut
    // and M30. With T1 in place at the end of a piece, pieces 2 and 3 skip their first change.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "T1 (M6)"), 2);
}

TEST(ProductBuilder, ReencodesLatin1Lines) {
    // The first argument decides the encoding. Its lone \xe9 is not valid UTF-8, so the new text
    // is turned to Latin-1, and a character Latin-1 lacks, such as the euro sign, becomes "?". A
    // source line in valid UTF-8 leaves the new text as it is.
    EXPECT_EQ(reencode_like_source("T1 M6 (\xe9)", "T1 (M6) (\xc3\xa9)"), "T1 (M6) (\xe9)");
    EXPECT_EQ(reencode_like_source("T1 M6 (\xe9)", "\xe2\x82\xac"), "?");
    EXPECT_EQ(reencode_like_source("T1 M6 (\xc3\xa9)", "T1 (M6) (\xc3\xa9)"), "T1 (M6) (\xc3\xa9)");
}

TEST(ProductBuilder, CellOrders) {
    std::vector<Cell> all;
    for (std::uint32_t r = 1; r <= 2; ++r) {
        for (std::uint32_t c = 1; c <= 3; ++c) all.push_back({c, r});
    }
    const auto text = [&](GridOrder order) {
        std::string out;
        // Cells print as column-row. In the serpentine orders the second row or column runs
        // backwards, so the step into it goes to a neighbouring cell: 3-1 is followed by 3-2, not
        // 1-2.
        for (const Cell& cell : grid_cell_order(3, 2, order, all)) {
            out += std::to_string(cell[0]) + "-" + std::to_string(cell[1]) + " ";
        }
        return out;
    };
    EXPECT_EQ(text(GridOrder::RowsSerpentine), "1-1 2-1 3-1 3-2 2-2 1-2 ");
    EXPECT_EQ(text(GridOrder::ColumnsSerpentine), "1-1 1-2 2-2 2-1 3-1 3-2 ");
    EXPECT_EQ(text(GridOrder::Rows), "1-1 2-1 3-1 1-2 2-2 3-2 ");
    EXPECT_EQ(text(GridOrder::Columns), "1-1 1-2 2-1 2-2 3-1 3-2 ");
    // A grid without columns and a grid without kept cells both give an empty order and no error.
    EXPECT_TRUE(grid_cell_order(0, 2, GridOrder::Rows, all).empty());
    EXPECT_TRUE(grid_cell_order(3, 2, GridOrder::Rows, {}).empty());
}

TEST(ProductBuilder, Failures) {
    // A map that is gone fails before anything is written.
    const std::string name(64, 'a');
    const Recipe surface{1, {operation("surfaceMap", "{\"map\":\"" + name + "\"}")}};
    const auto missing = build(kExampleSource, surface, [](std::string_view) { return std::nullopt; });
    ASSERT_FALSE(missing.product);
    EXPECT_EQ(missing.product.error().code, JobErrorCode::SurfaceMapMissing);
    EXPECT_EQ(missing.product.error().message, "This surface map is no longer on the server. Probe again.");
    EXPECT_EQ(missing.product.error().details.at("map"), json::Value(name));
    EXPECT_TRUE(missing.text.empty());

    SurfaceMap two_points;
    two_points.points = {{0, 0, 0}, {1, 1, 0}};
    // Two points do not span a surface. The map is found but refused as an invalid parameter, and
    // this too happens before the output receives anything.
    const auto thin = build(kExampleSource, surface, [&](std::string_view) { return two_points; });
    ASSERT_FALSE(thin.product);
    EXPECT_EQ(thin.product.error().code, JobErrorCode::InvalidParams);
    EXPECT_TRUE(thin.text.empty());

    // The source cannot be reopened for piece 3.
    MemorySource source(kExampleSource, kTroublesomeReads);
    // The source is opened anew for a piece, so the first two pieces succeed and the fault strikes
    // in the middle of the build. Unlike the cases above, output may already have been written
    // when the error comes back.
    source.fail_from(3);
    StringWriter output;
    testing::RecordedRows rows;
    const auto reopened = build_grid_program(source.opener(), analyse(kExampleSource),
                                             Recipe{1, {operation("grid", grid_params(3, 1, 10, 0))}}, {}, output, rows);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().code, JobErrorCode::Unreadable);
    EXPECT_EQ(reopened.error().message, "The program cannot be read: no such file.");

    // The output refuses a write.
    StringWriter full;
    full.fail_write_at = 3;
    const auto unwritten = build_grid_program(MemorySource(kExampleSource, kTroublesomeReads).opener(),
                                              analyse(kExampleSource), Recipe{}, {}, full, rows);
    ASSERT_FALSE(unwritten);
    // The reason given by the output is carried into the message, so a full disk can be told apart
    // from a fault in the program.
    EXPECT_EQ(unwritten.error().message, "The product cannot be written: disk full.");
}

}  // namespace
}  // namespace tessaline::job
