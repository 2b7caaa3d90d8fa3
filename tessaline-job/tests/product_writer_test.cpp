/*
 * Checks what comes out when finished G-code lines are written as a product: provenance rows,
 * markers and counters, bounds, checksum, and the errors of a failing output. A line goes in by
 * two calls, first its text with a newline, then the same text without one together with its
 * origin. Finishing takes a description assembled from the pieces and returns the product. The
 * output and the row recorder belong to the test, which reads the rows or makes the output fail.
 */
#include "tessaline/job/product_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_helpers.hpp"

namespace tessaline::job {
namespace {

using tessaline::testing::StringWriter;
using testing::RecordedRows;

struct Writer {
    StringWriter output;
    RecordedRows rows;
    // Members are initialised in declaration order, so output and rows have to stay above the
    // writer built from them.
    ProductWriter writer{output, rows};

    void line(const std::string& text, LineOrigin origin) {
        // A failed assertion leaves only this helper: the line is then not observed, but the
        // calling test runs on.
        ASSERT_TRUE(writer.write_product_text(text + "\n"));
        writer.observe_product_line(ChainLine{text, origin});
    }
    BuiltProduct finish(std::vector<Piece> pieces = {Piece{}}) {
        auto product = writer.finish_product(writer.assemble_description(std::move(pieces), {}));
        EXPECT_TRUE(product);
        return *product;
    }
};

TEST(ProductWriter, ProvenanceRuns) {
    Writer w;
    for (std::uint64_t s = 1; s <= 10; ++s) w.line("G1 X" + std::to_string(s), {LineKind::Piece, 1, s});
    w.line("G1 X11", {LineKind::Piece, 1, 10});  // an arc cut in three
    w.line("G1 X12", {LineKind::Piece, 1, 10});
    w.line("G1 X13", {LineKind::Piece, 1, 11});
    w.line("(link)", {LineKind::Link, 1, 0});
    w.line("G0 Z5", {LineKind::Link, 1, 0});
    w.line("G1 X1", {LineKind::Piece, 2, 4});
    w.line("G1 X1", {LineKind::Piece, 2, 4});
    w.line("G1 X1", {LineKind::Piece, 2, 9});
    w.finish();
    EXPECT_EQ(w.rows.rows, (std::vector<ProvenanceRun>{{1, 9, 1, 1, 1},
                                                       {10, 3, 1, 10, 0},
                                                       {13, 1, 1, 11, 1},
                                                       {14, 2, 0, 0, 1},
                                                       {16, 2, 2, 4, 0},
                                                       {18, 1, 2, 9, 1}}));
}

TEST(ProductWriter, MarkersAndRuntimeAdditions) {
    Writer w;
    const LineOrigin o{LineKind::Piece, 1, 1};
    w.line("M6", o);
    w.line("T5 M6", o);
    w.line("M0 M1", o);
    w.line("%wait", o);
    w.line("%", o);
    w.line("%x = 1", o);
    w.line("G1 X[1+2]", o);
    w.line("M2", o);
    const BuiltProduct product = w.finish();
    const auto& markers = product.description.markers;
    // Eight lines give five markers: one for each M6, two for the single line M0 M1, and one for
    // M2.
    ASSERT_EQ(markers.size(), 5u);
    EXPECT_EQ(markers[0].type, "toolChange");
    // An M6 without a T word still makes a marker, with a null tool.
    EXPECT_EQ(markers[0].extra.at("tool"), json::Value());
    EXPECT_EQ(markers[1].extra.at("tool"), json::Value(5));
    EXPECT_EQ(markers[1].line, 2u);
    EXPECT_EQ(markers[2].extra.at("command"), json::Value("M0"));
    EXPECT_EQ(markers[3].extra.at("command"), json::Value("M1"));
    EXPECT_EQ(markers[4].type, "programEnd");
    EXPECT_EQ(markers[4].extra.at("command"), json::Value("M2"));
    // Three lines start with a percent sign, but only two count as percent commands.
    EXPECT_EQ(product.description.runtime_additions,
              (std::vector<RuntimeAddition>{
                  {"toolChangeMacro", 2}, {"endOfProgramWait", 1}, {"percentCommands", 2}, {"expressions", 2}}));
}

TEST(ProductWriter, Bounds) {
    Writer only_z;
    only_z.line("G0 Z5", {});
    only_z.line("G1 Z-1", {});
    // Without any X or Y word there is no box at all, rather than one with zeros in it.
    EXPECT_FALSE(only_z.finish().bounds);

    Writer arc;
    arc.line("G0 X0 Y0", {});
    arc.line("G2 X10 Y0 I5 J0", {});
    const auto bounds = arc.finish().bounds;
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->min, (Xyz{0, 0, 0}));  // clockwise from the left: over the top
    // The centre is (5, 0) and the radius 5, so the arc peaks at (5, 5); its end points alone
    // would leave the greatest Y at 0.
    EXPECT_EQ(bounds->max, (Xyz{10, 5, 0}));
}

TEST(ProductWriter, EmptyProductAndWriteFailures) {
    Writer empty;
    const BuiltProduct product = empty.finish();
    EXPECT_EQ(product.lines, 0u);
    EXPECT_EQ(product.size, 0u);
    EXPECT_EQ(product.checksum, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(product.description.pieces.at(0).lines, (std::array<std::uint64_t, 2>{0, 0}));
    EXPECT_TRUE(empty.rows.rows.empty());

    StringWriter output;
    RecordedRows rows;
    ProductWriter writer(output, rows);
    ASSERT_TRUE(writer.write_product_text("abc"));
    // Writes are counted from 1 and "abc" was the first, so "def" fails and its bytes must not add
    // to the size.
    output.fail_write_at = 2;
    const auto failed = writer.write_product_text("def");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, JobErrorCode::Unreadable);
    EXPECT_EQ(failed.error().message, "The product cannot be written: disk full.");
    EXPECT_EQ(writer.size(), 3u);
    // Zero switches the write failure off, which leaves the flush as the cause of the next error.
    output.fail_write_at = 0;
    output.fail_flush = true;
    const auto flushed = writer.finish_product(Description{});
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message, "The product cannot be written: flush failed.");

    // The checksum holds only the bytes written.
    StringWriter ok;
    ProductWriter again(ok, rows);
    ASSERT_TRUE(again.write_product_text("abc"));
    EXPECT_EQ(again.finish_product(Description{})->checksum,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tessaline::job
