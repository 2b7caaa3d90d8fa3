/*
 * Checks the stored form of a surface map: its canonical JSON text, the name derived from its
 * content, reading with its faults, and its use for interpolation. One example map and its exact
 * text serve writing and reading alike, so the two directions are held to the same form. The last
 * test covers writing the probing data on its own, as a field inside another object.
 */
#include "tessaline/job/surface_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_parse.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::job {
namespace {

using testing::parse;

// The last height, 0.000001, is small enough to be written with an exponent, so the example covers
// both number forms.
SurfaceMap example() {
    SurfaceMap map;
    map.version = 1;
    map.probed_at = 123;
    map.probed_with = ProbedWith{"G54", Xyz{0, 0, -12.5}};
    map.units = "mm";
    map.points = {{0, 0, 0.1}, {10, 0, -0.05}, {0, 10, 0}, {10, 10, 0.000001}};
    return map;
}

// Members stand in a fixed order, there is no white space, and whole coordinates keep a ".0". The
// version and the time are integers and have none.
constexpr const char* kExampleText =
    R"({"version":1,"probedAt":123,"probedWith":{"wcs":"G54","wco":{"x":0.0,"y":0.0,"z":-12.5}},"units":"mm",)"
    R"("points":[[0.0,0.0,0.1],[10.0,0.0,-0.05],[0.0,10.0,0.0],[10.0,10.0,1e-6]]})";

TEST(SurfaceMapDocument, CanonicalTextAndName) {
    EXPECT_EQ(write_surface_map_json(example()), kExampleText);
    // A recipe refers to its map by this name, so a change in the canonical text that alters it
    // would break the link to maps already named. The time of probing counts as content: 124
    // instead of 123 gives another name.
    EXPECT_EQ(surface_map_name(example()), "f9f282d4c7210be3930987d09e4d179f42033df7aeda53aa45da737fcf57f1c9");
    SurfaceMap later = example();
    later.probed_at = 124;
    EXPECT_NE(surface_map_name(later), surface_map_name(example()));
}

// Fixes where the exponent starts: 1e15 is written out and 1e16 is not, 0.000012 is plain and
// 0.0000012 is 1.2e-6. A positive exponent carries a plus sign, negative zero keeps its sign, and
// a value that is not a number becomes null.
TEST(SurfaceMapDocument, CanonicalNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    for (const Case& c : {Case{-0.0, "-0.0"}, Case{1e16, "1e+16"}, Case{123456.7, "123456.7"},
                          Case{0.000012, "0.000012"}, Case{0.0000012, "1.2e-6"}, Case{1.5e-7, "1.5e-7"},
                          Case{1.2345e20, "1.2345e+20"}, Case{1e15, "1000000000000000.0"},
                          Case{std::numeric_limits<double>::quiet_NaN(), "null"}}) {
        SurfaceMap map;
        map.points = {{c.value, 0, 0}};
        const std::string text = write_surface_map_json(map);
        // The brackets before and the zeros after make the search match the whole number, not a
        // part of a longer one.
        EXPECT_NE(text.find(std::string("[[") + c.text + ",0.0,0.0]]"), std::string::npos) << text;
    }
}

TEST(SurfaceMapDocument, ReadsItsCanonicalTextBack) {
    auto map = read_surface_map(parse(kExampleText));
    ASSERT_TRUE(map.has_value()) << map.error().message;
    // Compares exactly, so the written numbers must read back to the same doubles.
    EXPECT_EQ(*map, example());
}

TEST(SurfaceMapDocument, ReadingFaults) {
    struct Case {
        const char* text;
        const char* code;
        const char* message;
    };
    // The first text also lacks members and has the wrong units, yet only its version is reported:
    // a newer map may have another shape, so the version is looked at before anything else. A
    // version given as a string is a type error, not a newer version. Inches are well-formed text
    // and are refused by a rule of their own.
    const Case cases[] = {
        {R"({"version":2,"units":"in"})", "newerVersion",
         "This surface map is version 2; this server reads up to version 1."},
        {R"({"version":"1","probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},"units":"mm","points":[]})",
         "invalidDocument", "This surface map cannot be read: invalid type: string \"1\", expected u32."},
        {R"({"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},"units":"mm","points":[]})",
         "invalidDocument", "This surface map cannot be read: missing field `version`."},
        {R"({"version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},"units":"mm"})",
         "invalidDocument", "This surface map cannot be read: missing field `points`."},
        {R"({"name":"x","version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},"units":"mm","points":[]})",
         "invalidDocument",
         "This surface map cannot be read: unknown field `name`, expected one of `version`, `probedAt`, "
         "`probedWith`, `units`, `points`."},
        {R"({"version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},"units":"mm","points":[[1,2]]})",
         "invalidDocument", nullptr},
        {R"({"version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},"units":"in","points":[]})",
         "invalidDocument", "A surface map is kept in millimetres."},
    };
    for (const Case& c : cases) {
        auto map = read_surface_map(parse(c.text));
        ASSERT_FALSE(map.has_value()) << c.text;
        EXPECT_EQ(map.error().code_text(), c.code) << c.text;
        // A point with two numbers is checked by code alone.
        if (c.message) {
            EXPECT_EQ(map.error().message, c.message) << c.text;
        }
        // Unlike the parameter errors of a recipe, these carry everything in the message.
        EXPECT_TRUE(map.error().details.empty());
    }
    // Other members of probedWith are ignored.
    EXPECT_TRUE(read_surface_map(parse(R"({"version":1,"probedAt":0,"probedWith":{"wcs":"G54","extra":1,)"
                                       R"("wco":{"x":0,"y":0,"z":0}},"units":"mm","points":[]})"))
                    .has_value());
}

// The map is handed over as it is; a probed point gives back its own height.
TEST(SurfaceMapDocument, InterpolationOfTheMap) {
    auto in = build_interpolation(example());
    ASSERT_TRUE(in);
    auto h = height_at(*in, 0, 0);
    ASSERT_TRUE(h);
    EXPECT_DOUBLE_EQ(h->height, 0.1);
}

TEST(SurfaceMapDocument, ProbedWithInTheConfigurationFile) {
    std::string out;
    json::Writer w(out, {.style = json::Style::Pretty});
    w.begin_object();
    // With no probing data the member is still written, as null, so the key is present in both
    // states. The function writes key and value together and must be called inside an open object.
    write_probed_with_field(w, std::nullopt);
    w.end_object();
    EXPECT_EQ(out, "{\n  \"probedWith\": null\n}");
    out.clear();
    // A new writer starts a new document in the emptied string, this time in the default compact
    // style.
    json::Writer again(out);
    again.begin_object();
    write_probed_with_field(again, ProbedWith{"G55", Xyz{1, 2, 3}});
    again.end_object();
    EXPECT_EQ(out, R"({"probedWith":{"wcs":"G55","wco":{"x":1.0,"y":2.0,"z":3.0}}})");
}

}  // namespace
}  // namespace tessaline::job
