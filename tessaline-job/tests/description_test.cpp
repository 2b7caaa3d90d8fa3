/*
 * Checks that a description document survives reading and writing, and that malformed ones are
 * refused. The tests start from kDescription, a text in exactly the form the writer produces, and
 * compare strings, so member order and number format count. Several tests edit a copy of that text
 * to vary one detail.
 */
#include "tessaline/job/description.hpp"

#include <gtest/gtest.h>

#include "json_parse.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::job {
namespace {

using testing::parse;

std::string text_of(const Description& description) {
    std::string out;
    json::Writer w(out);
    write_description(w, description);
    return out;
}

// Holds no spaces and writes offsets as 0.0 because the round trip is compared byte for byte. It
// also covers the less common shapes: a null tool, a piece with lines [0,0], and a warning without
// an operation.
const std::string kDescription =
    R"({"version":1,"pieces":[{"piece":1,"cell":[1,1],"offset":{"x":0.0,"y":0.0},"lines":[1,40]},)"
    R"({"piece":2,"cell":[2,1],"offset":{"x":12.5,"y":0.0},"lines":[0,0]}],)"
    R"("links":[{"after":1,"lines":[41,45]}],)"
    R"("markers":[{"type":"toolChange","version":1,"line":3,"piece":1,"sourceLine":3,"tool":null},)"
    R"({"type":"programEnd","version":1,"line":50,"piece":2,"sourceLine":40,"command":"M30"}],)"
    R"("warnings":[{"kind":"toolChanges","operation":"grid","count":2,"message":"Two tool changes."},)"
    R"({"kind":"outsideMap","operation":"surfaceMap","count":3,"distance":1.5,"line":9,"pieces":[1],"message":"Outside."},)"
    R"({"kind":"checked","message":"No operation."}],)"
    R"("runtimeAdditions":[{"kind":"toolChangeMacro","count":2},{"kind":"endOfProgramWait","count":1}]})";

TEST(DescriptionDocument, ReadsAndWritesBackInDeclaredOrder) {
    auto description = read_description(parse(kDescription));
    ASSERT_TRUE(description.has_value()) << description.error().message;
    EXPECT_EQ(description->pieces[1].lines, (std::array<std::uint64_t, 2>{0, 0}));
    // Members without a field of their own are kept in `extra`, even when null; otherwise the tool
    // would be missing from the text written back.
    EXPECT_TRUE(description->markers[0].extra.contains("tool"));
    EXPECT_FALSE(description->warnings[2].operation);
    EXPECT_EQ(text_of(*description), kDescription);
}

TEST(DescriptionDocument, ValueFormSortsEveryObject) {
    auto description = read_description(parse(kDescription));
    ASSERT_TRUE(description.has_value());
    const json::Value value = description_value(*description);
    // Equality here is between parsed values; the different member order shows in the written text
    // below.
    EXPECT_EQ(value, parse(kDescription));
    const std::string written = json::write_value(value);
    // Sorted by name, "links" comes before "markers" and "pieces", although "version" leads in the
    // declared order.
    EXPECT_TRUE(written.starts_with(R"({"links":)")) << written;
    EXPECT_NE(written.find(R"({"count":2,"kind":"toolChanges","message":"Two tool changes.","operation":"grid"})"),
              std::string::npos)
        << written;
}

TEST(DescriptionDocument, WarningsAndMarkers) {
    // The members are shuffled on purpose: the output must not follow the input order, and the
    // null operation is left out.
    auto warning = read_warning(parse(R"({"line":4,"message":"m","operation":null,"kind":"k","count":1})"));
    ASSERT_TRUE(warning.has_value()) << warning.error().message;
    std::string out;
    json::Writer w(out);
    write_warning(w, *warning);
    EXPECT_EQ(out, R"({"kind":"k","count":1,"line":4,"message":"m"})");
    // With both count and message absent, the error names the message.
    EXPECT_EQ(read_warning(parse(R"({"kind":"k"})")).error().message, "missing field `message`");
}

TEST(DescriptionDocument, ReadingFaults) {
    struct Case {
        std::string from;
        std::string to;
    };
    // Each case breaks one thing: a wrong array length, a fraction, negative or text where a whole
    // number belongs, a missing version, or a number as kind. 4294967296 is 2^32, one more than 32
    // unsigned bits hold.
    const Case cases[] = {
        {R"("cell":[1,1])", R"("cell":[1,2,3])"},
        {R"("lines":[1,40])", R"("lines":[4])"},
        {R"("piece":2,"cell")", R"("piece":1.0,"cell")"},
        {R"("piece":2,"cell")", R"("piece":4294967296,"cell")"},
        {R"("piece":2,"cell")", R"("piece":-1,"cell")"},
        {R"("after":1)", R"("after":"1")"},
        {R"("version":1,"pieces")", R"("pieces")"},
        {R"("runtimeAdditions":[{"kind":"toolChangeMacro","count":2})", R"("runtimeAdditions":[{"kind":7,"count":2})"},
    };
    for (const Case& c : cases) {
        std::string text = kDescription;
        const auto at = text.find(c.from);
        // Stops if the fragment is not found, since replace() would throw at npos. This also
        // catches cases left behind by a change to kDescription.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        EXPECT_FALSE(read_description(parse(text)).has_value()) << text;
    }
    // Members of other names are dropped from pieces, links and additions.
    std::string extra = kDescription;
    // The 10 is the length of the replaced text, quotes, colon and comma included.
    extra.replace(extra.find(R"("after":1,)"), 10, R"("after":1,"colour":2,)");
    auto read = read_description(parse(extra));
    ASSERT_TRUE(read.has_value());
    // The unknown "colour" is gone, unlike the marker's "tool", which is kept.
    EXPECT_EQ(text_of(*read), kDescription);
}

TEST(DescriptionDocument, EmptyListsAreWritten) {
    Description d;
    // A default piece already has number 1, cell [1,1] and lines [0,0], and the empty lists must
    // be written as [] instead of being left out.
    d.pieces.push_back(Piece{});
    EXPECT_EQ(text_of(d),
              R"({"version":1,"pieces":[{"piece":1,"cell":[1,1],"offset":{"x":0.0,"y":0.0},"lines":[0,0]}],)"
              R"("links":[],"markers":[],"warnings":[],"runtimeAdditions":[]})");
    auto back = read_description(parse(text_of(d)));
    ASSERT_TRUE(back.has_value());
    // Compares the structs as well, so a field lost in both directions would show here.
    EXPECT_EQ(*back, d);
}

}  // namespace
}  // namespace tessaline::job
