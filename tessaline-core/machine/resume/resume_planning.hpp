#pragma once
// The blocking job behind "job:resumePlan" and "job:startFrom": it finds the
// product line of a piece and source line in the run provenance written
// beside the product, reads the product once from its first line to its
// last, keeps the resume state as it stands just before that line, and builds
// the plan. It owns everything it touches, so requests may run side by side.

#include "machine/resume/resume_plan.hpp"
#include "machine/stored_program.hpp"

#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/chain.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tessaline::machine {

// What the planning reads of the hub's resume request; the rest of the
// request (which request, where the reply goes) stays with the caller.
struct ResumeQuery {
    StoredProgram program;                            // the product program
    std::optional<std::uint64_t> line;                // source line; none: the start of the piece
    std::uint64_t piece = 1;                          // 1 for a program without pieces
    std::optional<std::filesystem::path> provenance;  // the product's runs.json
    std::optional<double> machine_safe_z;             // millimetres, machine coordinates
    double spindle_dwell = 0.0;                       // seconds
    std::uint64_t piece_count = 1;
    JobIdentity job;
};

// The line is not a line of the program; the count is at least 1.
struct LineOutOfRange {
    std::uint64_t line_count = 1;
    friend bool operator==(const LineOutOfRange&, const LineOutOfRange&) = default;
};
// The piece, or the line within it, is not in the run provenance.
struct NoPieceOrLine {
    friend bool operator==(const NoPieceOrLine&, const NoPieceOrLine&) = default;
};
// "Cannot read the program: {cause}".
struct Unreadable {
    std::string message;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

using ResumeFailure = std::variant<LineOutOfRange, NoPieceOrLine, Unreadable>;
using ResumeOutcome = std::expected<ResumePlan, ResumeFailure>;

// Where sending starts: a line of the product program and the source line
// that it came from.
struct ResumeTarget {
    std::uint64_t program_line = 0;
    std::uint64_t source_line = 0;
    friend bool operator==(const ResumeTarget&, const ResumeTarget&) = default;
};

// The product line of one provenance row for a piece and an optional source
// line; none when the row does not hold them. Rows whose bounds or lines do
// not fit in 64 bits match nothing, so no wrapped number picks a line.
std::optional<ResumeTarget> match_provenance_row(const job::ProvenanceRun& row, std::uint64_t piece,
                                                 std::optional<std::uint64_t> line);

// The planning over the program's file and the provenance file.
ResumeOutcome read_run_provenance(const ResumeQuery& query);

// The same over openers of the two files' bytes (the query's paths are not read).
ResumeOutcome read_run_provenance(const ResumeQuery& query, const cnc::io::ReaderOpener& product,
                                  const std::optional<cnc::io::ReaderOpener>& provenance);

}  // namespace tessaline::machine
