#pragma once
// What a source program does, as far as the transforms care: its units and
// extent, its first position and first cut, its tool changes and spindle
// start, and the lines that would make a transform unsafe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/job/points.hpp"

namespace tessaline::job {

// Each list of the analysis keeps at most this many items.
inline constexpr std::size_t kAnalysisListLimit = 20;

// A program line: its number (first line 1) and its whole text, trimmed,
// comments included.
struct Entry {
    std::uint64_t line = 0;
    std::string text;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct FirstPosition {
    double x = 0.0;  // millimetres, program coordinates
    double y = 0.0;
    std::uint64_t line = 0;
    friend bool operator==(const FirstPosition&, const FirstPosition&) = default;
};

struct ToolChange {
    std::optional<std::int64_t> tool;  // none when no T word came before
    std::uint64_t line = 0;
    friend bool operator==(const ToolChange&, const ToolChange&) = default;
};

struct Spindle {
    bool driven = false;
    std::optional<std::uint64_t> line;
    std::optional<std::string> direction;  // "cw" or "ccw"
    std::optional<double> speed;           // the S value as written
    friend bool operator==(const Spindle&, const Spindle&) = default;
};

struct ProgramEnd {
    std::uint64_t line = 0;
    std::string command;  // "M2" or "M30"
    friend bool operator==(const ProgramEnd&, const ProgramEnd&) = default;
};

// A line that the controller will refuse: its number, its whole text trimmed
// (comments included) and the GRBL error number it will be answered with.
struct RefusedLine {
    std::uint64_t line = 0;
    std::string text;
    std::uint32_t error = 0;
    friend bool operator==(const RefusedLine&, const RefusedLine&) = default;
};

// How many lines the controller will refuse, and the first of them (at most
// kAnalysisListLimit).
struct RefusedLines {
    std::uint64_t count = 0;
    std::vector<RefusedLine> lines;
    friend bool operator==(const RefusedLines&, const RefusedLines&) = default;
};

struct Analysis {
    std::uint32_t version = 1;
    std::string units = "mm";  // "mm" or "in"
    std::optional<Bounds> bounds;
    std::optional<FirstPosition> first_position;
    std::optional<std::uint64_t> first_cut;
    std::vector<ToolChange> tools;
    std::uint64_t tool_changes = 0;
    Spindle spindle;
    bool feed_before_first_cut = false;
    std::vector<Entry> origin_moves;
    std::vector<Entry> home_returns;
    std::vector<Entry> work_offset_changes;
    std::vector<Entry> expressions;
    std::vector<Entry> machine_coordinates;
    std::optional<Entry> relative_before_first_position;
    std::optional<ProgramEnd> program_end;
    std::vector<std::string> truncated;  // names of the lists that overflowed, in that order
    // None when the controller takes every line; documents written before
    // the refusals were kept read as none.
    std::optional<RefusedLines> refused_lines;
    friend bool operator==(const Analysis&, const Analysis&) = default;
};

}  // namespace tessaline::job
