/*
 * Checks the provenance file from both ends: writing runs that tie product lines to source lines,
 * and looking a product line up again. Writing goes through begin, rows and finish, and a row's
 * error surfaces only at finish. The reader walks product and runs forward together, keeps its
 * place between lookups and reopens both for an earlier line. It asks by non-blank line number and
 * answers with the line in the file, the source line and the piece. The last tests call the header
 * and row parsers directly.
 */
#include "tessaline/job/provenance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tessaline/testing/byte_streams.hpp>

namespace tessaline::job {
namespace {

using tessaline::testing::kTroublesomeReads;
using tessaline::testing::MemorySource;
using tessaline::testing::StringWriter;

const std::vector<ProvenanceRun> kExampleRows = {
    {1, 6, 1, 1, 1}, {7, 8, 0, 0, 1}, {15, 6, 2, 1, 1}, {21, 4, 0, 0, 1}, {25, 1, 2, 7, 1},
};

std::string file_of(const std::vector<ProvenanceRun>& rows) {
    StringWriter out;
    auto writer = begin_provenance(out);
    EXPECT_TRUE(writer);
    // The row call gives no result to check here; finish_provenance reports any failure.
    for (const auto& row : rows) write_provenance_row(*writer, row);
    EXPECT_TRUE(finish_provenance(*writer));
    // One flush for the whole file, not one for each row.
    EXPECT_EQ(out.flushes, 1);
    return out.text;
}

std::string product_of(int lines, const char* end = "\n") {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "G1 X" + std::to_string(i) + end;
    return text;
}

TEST(ProvenanceFile, Text) {
    // With no rows the closing line follows the header directly. Otherwise commas stand only
    // between rows, so the last row has none.
    EXPECT_EQ(file_of({}), "{\"version\":1,\"runs\":[\n]}\n");
    EXPECT_EQ(file_of({{1, 6, 1, 1, 1}, {7, 8, 0, 0, 1}}),
              "{\"version\":1,\"runs\":[\n[1,6,1,1,1],\n[7,8,0,0,1]\n]}\n");
    const std::string example = file_of(kExampleRows);
    // One newline for the header, five for the rows and one for the closing line.
    EXPECT_EQ(std::count(example.begin(), example.end(), '\n'), 7);
    // The largest unsigned 64-bit value has to be written in full, with no sign or exponent.
    EXPECT_EQ(file_of({{18446744073709551615u, 0, 0, 0, 0}}),
              "{\"version\":1,\"runs\":[\n[18446744073709551615,0,0,0,0]\n]}\n");
}

TEST(ProvenanceFile, WriteErrors) {
    StringWriter header;
    header.fail_write_at = 1;
    EXPECT_FALSE(begin_provenance(header));

    // The third row fails: the fourth is not attempted and the file is not closed.
    StringWriter out;
    // Write 1 is the header and each row is one write, so the fourth write is the third row.
    out.fail_write_at = 4;
    auto writer = begin_provenance(out);
    ASSERT_TRUE(writer);
    for (const auto& row : kExampleRows) write_provenance_row(*writer, row);
    EXPECT_EQ(out.writes, 4);
    // The row count includes the failed row and those passed in after it, so it says nothing about
    // what reached the output.
    EXPECT_EQ(writer->rows(), 5u);
    const auto finished = finish_provenance(*writer);
    ASSERT_FALSE(finished);
    // Finish returns the error kept from the failed row and neither writes nor flushes.
    EXPECT_EQ(finished.error().message, "disk full");
    EXPECT_EQ(out.writes, 4);
    EXPECT_EQ(out.flushes, 0);

    StringWriter flush;
    // All the text goes out here, yet finish must still fail, since the flush is part of closing
    // the file.
    flush.fail_flush = true;
    auto closing = begin_provenance(flush);
    ASSERT_TRUE(closing);
    EXPECT_FALSE(finish_provenance(*closing));
}

struct Lookup {
    std::uint64_t n;
    std::optional<TracedLine> expected;
};

// Lookups run in list order on one reader, so their order decides how often the sources are
// reopened.
void expect_lookups(ProvenanceReader& reader, const std::vector<Lookup>& lookups) {
    for (const Lookup& lookup : lookups) {
        auto traced = read_provenance(reader, lookup.n);
        ASSERT_TRUE(traced) << lookup.n << ": " << traced.error().message;
        EXPECT_EQ(*traced, lookup.expected) << lookup.n;
    }
}

TEST(ProvenanceReader, WorkedExample) {
    MemorySource product(product_of(25), kTroublesomeReads);
    MemorySource runs(file_of(kExampleRows), kTroublesomeReads);
    ProvenanceReader reader(product.opener(), runs.opener());
    expect_lookups(reader, {
                               {0, std::nullopt},
                               {10, TracedLine{10, 0, 0}},
                               {19, TracedLine{19, 5, 2}},
                               {25, TracedLine{25, 7, 2}},
                               {26, std::nullopt},
                           });
    EXPECT_EQ(product.opens(), 1);
    EXPECT_EQ(runs.opens(), 1);

    ProvenanceReader back(product.opener(), runs.opener());
    expect_lookups(back, {{19, TracedLine{19, 5, 2}}, {3, TracedLine{3, 3, 1}}, {4, TracedLine{4, 4, 1}}});
    EXPECT_EQ(product.opens(), 3);
    EXPECT_EQ(runs.opens(), 3);
}

TEST(ProvenanceReader, CountsNonBlankLines) {
    MemorySource crlf(product_of(25, "\r\n"), kTroublesomeReads);
    MemorySource runs(file_of(kExampleRows), kTroublesomeReads);
    ProvenanceReader reader(crlf.opener(), runs.opener());
    expect_lookups(reader, {{19, TracedLine{19, 5, 2}}, {25, TracedLine{25, 7, 2}}});

    MemorySource gap("G0 X0\n  \t\nG1 X1\nG1 X2", kTroublesomeReads);
    ProvenanceReader own(gap.opener(), std::nullopt);
    expect_lookups(own, {{1, TracedLine{1, 1, 1}}, {2, TracedLine{3, 3, 1}}, {3, TracedLine{4, 4, 1}},
                         {4, std::nullopt}});
}

TEST(ProvenanceReader, FileFaults) {
    struct Case {
        std::string runs;
        std::optional<std::string> error;  // none: read (a lookup of 1 finds its row)
    };
    // Older versions, a plus sign, CR LF ends, spaces and a sixth field are accepted. A newer
    // version, a leading space before the header, and short or negative rows are not. The quoted
    // row in a message has lost its trailing commas.
    const Case cases[] = {
        {"{\"version\":2,\"runs\":[\n[1,1,1,1,1]\n]}\n", "provenance version 2, newer than 1"},
        {" {\"version\":1,\"runs\":[\n[1,1,1,1,1]\n]}\n", "not a provenance file"},
        {"", "not a provenance file"},
        {"{\"version\":x,\"runs\":[\n", "not a provenance file"},
        {"{\"version\":\n", "not a provenance file"},
        {"{\"version\":0,\"runs\":[\n[1,1,1,1,1]\n]}\n", std::nullopt},
        {"{\"version\":+1,\"runs\":[\n[1, 1, 1, 1, 1],\n]}\n", std::nullopt},
        {"{\"version\":1,\"runs\":[\r\n[1,1,1,1,1,9]\r\n]}\r\n", std::nullopt},
        {"{\"version\":1,\"runs\":[\n[1,2,3]\n]}\n", "not a run: [1,2,3]"},
        {"{\"version\":1,\"runs\":[\n[1,2,1,-1,1],,\n]}\n", "not a run: [1,2,1,-1,1]"},
        {"{\"version\":1,\"runs\":[\n[1,2,4294967296,1,1]\n]}\n", "a piece past u32"},
    };
    for (const Case& c : cases) {
        MemorySource product(product_of(3), kTroublesomeReads);
        MemorySource runs(c.runs, kTroublesomeReads);
        ProvenanceReader reader(product.opener(), runs.opener());
        auto traced = read_provenance(reader, 1);
        if (c.error) {
            ASSERT_FALSE(traced) << c.runs;
            EXPECT_EQ(traced.error().kind, cnc::io::IoErrorKind::InvalidData);
            EXPECT_EQ(traced.error().message, *c.error) << c.runs;
        } else {
            ASSERT_TRUE(traced) << c.runs << traced.error().message;
            EXPECT_EQ(*traced, (TracedLine{1, 1, 1})) << c.runs;
        }
    }
    // A fault is reported again on the next lookup, not skipped.
    {
        MemorySource product(product_of(3), kTroublesomeReads);
        MemorySource runs("{\"version\":9,\"runs\":[\n[1,3,1,1,1]\n]}\n", kTroublesomeReads);
        ProvenanceReader reader(product.opener(), runs.opener());
        EXPECT_FALSE(read_provenance(reader, 1));
        EXPECT_FALSE(read_provenance(reader, 2));
    }
    // The rows end before the line: no answer, no error.
    MemorySource product(product_of(3), kTroublesomeReads);
    MemorySource runs(file_of({{1, 1, 1, 1, 1}}), kTroublesomeReads);
    ProvenanceReader reader(product.opener(), runs.opener());
    expect_lookups(reader, {{2, std::nullopt}});
}

TEST(ProvenanceReader, OpenErrorsAreReturned) {
    MemorySource product(product_of(3), kTroublesomeReads);
    product.fail_from(1);
    ProvenanceReader reader(product.opener(), std::nullopt);
    // Constructing the reader reports nothing; a failed opening shows up at the first lookup.
    EXPECT_FALSE(read_provenance(reader, 1));

    MemorySource ok(product_of(3), kTroublesomeReads);
    MemorySource runs(file_of(kExampleRows), kTroublesomeReads);
    runs.fail_from(1);
    ProvenanceReader no_runs(ok.opener(), runs.opener());
    auto traced = read_provenance(no_runs, 1);
    ASSERT_FALSE(traced);
    EXPECT_EQ(traced.error().message, "no such file");
}

TEST(ProvenanceLines, Header) {
    struct Case {
        std::string_view line;
        std::optional<std::uint32_t> version;
        std::string_view error;
    };
    // The number must follow the colon at once and fit 32 bits. 4294967295 fits and is refused as
    // too new, while 4294967296 does not and makes the line no header at all. What comes after the
    // digits is not checked.
    const Case cases[] = {
        {"{\"version\":1,\"runs\":[", 1, ""},
        {"{\"version\":0", 0, ""},
        {"{\"version\":+1,", 1, ""},
        {"{\"version\":4294967295,", std::nullopt, "provenance version 4294967295, newer than 1"},
        {"{\"version\":4294967296,", std::nullopt, "not a provenance file"},
        {"{\"version\":", std::nullopt, "not a provenance file"},
        {"{\"version\": 1,", std::nullopt, "not a provenance file"},
        {"{\"ver\":1}", std::nullopt, "not a provenance file"},
        {"", std::nullopt, "not a provenance file"},
    };
    for (const Case& c : cases) {
        const auto version = parse_provenance_header(c.line);
        if (c.version) {
            ASSERT_TRUE(version) << c.line;
            EXPECT_EQ(*version, *c.version) << c.line;
        } else {
            ASSERT_FALSE(version) << c.line;
            EXPECT_EQ(version.error().kind, cnc::io::IoErrorKind::InvalidData);
            EXPECT_EQ(version.error().message, c.error) << c.line;
        }
    }
}

TEST(ProvenanceLines, Row) {
    struct Case {
        std::string_view line;
        // A success without a run is a third outcome besides a run and an error, and means the
        // list is over.
        std::optional<ProvenanceRun> run;  // none: the list ends, unless error is set
        std::string_view error;
    };
    constexpr std::uint64_t kMax = 18446744073709551615u;
    // Blanks around the row and its fields, trailing commas and anything after the fifth field are
    // ignored, even an x. A lone "[" ends the list, but "[]" is a faulty row. A piece number
    // beyond 32 bits passes here; the lookup is what rejects it.
    const Case cases[] = {
        {"[10,5,2,100,1],", ProvenanceRun{10, 5, 2, 100, 1}, ""},
        {" \t[ +1 , 2,3,4 ,5 ,x,],,\u2003\r", ProvenanceRun{1, 2, 3, 4, 5}, ""},
        {"[18446744073709551615,0,18446744073709551615,0,0]", ProvenanceRun{kMax, 0, kMax, 0, 0}, ""},
        {"]}", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"[", std::nullopt, ""},
        {"[1,2,x,4,5]", std::nullopt, "not a run: [1,2,x,4,5]"},
        {"[1,2,3,4]", std::nullopt, "not a run: [1,2,3,4]"},
        {"[1,,3,4,5]", std::nullopt, "not a run: [1,,3,4,5]"},
        {"[1,+,3,4,5]", std::nullopt, "not a run: [1,+,3,4,5]"},
        {"[1,-2,3,4,5]", std::nullopt, "not a run: [1,-2,3,4,5]"},
        {"[18446744073709551616,1,1,1,1]", std::nullopt, "not a run: [18446744073709551616,1,1,1,1]"},
        {"[]", std::nullopt, "not a run: []"},
    };
    for (const Case& c : cases) {
        const auto row = parse_provenance_row(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(row) << c.line << ": " << row.error().message;
            // Both sides may be empty, so this covers the end of the list as well as a parsed run.
            EXPECT_EQ(*row, c.run) << c.line;
        } else {
            ASSERT_FALSE(row) << c.line;
            EXPECT_EQ(row.error().kind, cnc::io::IoErrorKind::InvalidData);
            EXPECT_EQ(row.error().message, c.error) << c.line;
        }
    }
}

}  // namespace
}  // namespace tessaline::job
