/*
 * Turns program texts and recipes into built products for tests. build analyses the program, runs
 * build_grid_program over an in-memory source and collects the output text and provenance rows
 * beside the result. operation and grid_params make the recipe's parts from JSON text.
 */
#pragma once
// Building products from program texts in the job library's tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaline/job/product_builder.hpp"
#include "tessaline/job/program_marks.hpp"
#include "tessaline/json/reader.hpp"

#include <tessaline/testing/byte_streams.hpp>

namespace tessaline::job::testing {

// Reads through LineReader with interrupted reads switched on. The loop ends at the end of the
// text and also at a read error, and line terminators are stripped.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    LineReader reader(std::make_unique<tessaline::testing::ChunkedReader>(
        text, tessaline::testing::ReadShape{.chunk = 1 << 16, .interrupts = true}));
    for (;;) {
        auto line = reader.next_program_line();
        if (!line || !*line) break;
        lines.emplace_back(without_terminator(**line));
    }
    return lines;
}

inline Analysis analyse(const std::string& program) {
    ProgramMarks marks;
    std::uint64_t number = 0;
    for (const std::string& line : split_lines(program)) scan_program_marks(marks, ++number, parse_program_line(line));
    return analysis_from_marks(marks);
}

// Types other than grid and rotate get the surface map feature. Parameters that do not parse fail
// the test and leave a default value, so the error is never dereferenced.
inline Operation operation(std::string type, std::string_view params) {
    const std::string feature = type == "grid" ? "repeat_in_grid" : type == "rotate" ? "squaring" : "surface_map";
    auto value = json::parse(params);
    EXPECT_TRUE(value) << params;
    return Operation{std::move(type), 1, feature, value ? std::move(*value) : json::Value()};
}

struct RecordedRows final : ProvenanceSink {
    void write_row(const ProvenanceRun& row) override { rows.push_back(row); }
    std::vector<ProvenanceRun> rows;
};

struct Build {
    JobResult<BuiltProduct> product;
    std::string text;
    std::vector<ProvenanceRun> rows;
    std::vector<std::string> lines() const { return split_lines(text); }
};

inline Build build(const std::string& program, const Recipe& recipe, const SurfaceMapLookup& maps = {}) {
    const tessaline::testing::MemorySource source(program, tessaline::testing::kTroublesomeReads);
    tessaline::testing::StringWriter output;
    RecordedRows rows;
    Build result{build_grid_program(source.opener(), analyse(program), recipe, maps, output, rows), {}, {}};
    // Copied after the call because the build fills both sinks as it runs. They are kept even if
    // the product is an error, so a test can look at partial output.
    result.text = output.text;
    result.rows = rows.rows;
    return result;
}

// An empty `kept` means every cell, listed row by row: 2 columns and 1 row give [1,1],[2,1].
// `order` does not affect that list. Numbers pass through std::to_string, which writes six
// decimals, so finer pitches are cut.
inline std::string grid_params(std::uint32_t columns, std::uint32_t rows, double pitch_x, double pitch_y,
                               const std::string& order = "rows", const std::string& kept = "",
                               double machine_z = -5, double dwell = 0) {
    std::string cells = kept;
    if (cells.empty()) {
        for (std::uint32_t r = 1; r <= rows; ++r) {
            for (std::uint32_t c = 1; c <= columns; ++c) {
                if (!cells.empty()) cells += ",";
                cells += "[" + std::to_string(c) + "," + std::to_string(r) + "]";
            }
        }
    }
    return "{\"columns\":" + std::to_string(columns) + ",\"rows\":" + std::to_string(rows) +
           ",\"gap\":0,\"pitch\":{\"x\":" + std::to_string(pitch_x) + ",\"y\":" + std::to_string(pitch_y) +
           "},\"kept\":[" + cells + "],\"order\":\"" + order + "\",\"link\":{\"machineZ\":" +
           std::to_string(machine_z) + ",\"spindleDwellSeconds\":" + std::to_string(dwell) + "}}";
}

}  // namespace tessaline::job::testing
