#pragma once
// The hub's one loaded job, the error a job request answers with, the
// revision record copied for the HTTP routes, and the piece tracker that
// follows a running job through its pieces.

#include "job/job_store.hpp"
#include "job/program_store.hpp"

#include <tessaline/job/job.hpp>
#include <tessaline/job/job_error.hpp>
#include <tessaline/job/program_scan.hpp>
#include <tessaline/job/provenance.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::hub {

// The job the apps work on.
struct LoadedJob {
    job::Job job;
    // The source program's analysis with its estimate and line count, as it
    // was handed in when the job was made.
    std::shared_ptr<const job::ProgramScan> source_analysis;
    // The analysis of the program a start runs; set with the job when the
    // recipe has no operations, dropped when the recipe changes.
    std::shared_ptr<const job::ProgramScan> product_analysis;
    job::ProgramHandle source_program;
    std::optional<job::ProgramHandle> product_program;  // none until a start made one
};

// A job request's error answer: the job model's error has the same form, but
// the hub answers with codes of its own ("notFound", "notConnected", ...)
// besides the model's, so the code is kept as its text.
struct JobRequestError {
    std::string code;
    std::string message;
    job::JobErrorDetails details;  // names in byte order

    JobRequestError() = default;
    JobRequestError(std::string code_text, std::string message_text, job::JobErrorDetails more = {})
        : code(std::move(code_text)), message(std::move(message_text)), details(std::move(more)) {}
    // A job model error passes unchanged.
    JobRequestError(const job::JobError& error)  // NOLINT(google-explicit-constructor)
        : code(error.code_text()), message(error.message), details(error.details) {}
    friend bool operator==(const JobRequestError&, const JobRequestError&) = default;
};

// The answer to a request whose arguments cannot be honoured.
inline JobRequestError invalid_request(std::string message) { return JobRequestError{"invalidRequest", std::move(message)}; }

// The loaded job's current revision, as copied for the routes that serve its
// programs, product and provenance.
struct JobRevision {
    job::Job job;
    job::ProgramHandle source_program;
    std::shared_ptr<const job::ProgramScan> source_analysis;
};

// A plan answered for the controller's loaded program.
struct ResumePlanEntry {
    std::string fingerprint;
    std::string job_id{};
    std::uint64_t revision = 0;
    std::uint64_t piece = 1;
    std::optional<std::uint64_t> line{};
    std::uint64_t start_line = 1;  // in the sender's lines
    std::vector<std::string> preamble{};
    json::Value plan{};
};

// The latest answered provenance lookup of a running job.
struct PiecePosition {
    std::uint64_t asked_line = 0;
    std::uint64_t product_line = 0;
    std::uint64_t source_line = 0;
    std::uint32_t piece = 0;
    friend bool operator==(const PiecePosition&, const PiecePosition&) = default;
};

// Where a running job is in its pieces. The provenance reader belongs to
// exactly one of the tracker or one lookup on the blocking pool at a time.
struct PieceTracker {
    std::uint64_t generation = 0;  // lookups of another generation are ignored
    std::unique_ptr<job::ProvenanceReader> reader;
    bool reader_lent = false;
    std::optional<std::uint64_t> pending_line;
    std::uint64_t last_asked_line = 0;
    std::optional<PiecePosition> position;
    std::optional<std::uint64_t> stop_line;
    std::optional<std::uint64_t> stop_line_wanted;
    int stop_line_failures = 0;  // lookups of the wanted stop line that failed
    bool run_ended = false;
    std::uint32_t pieces_done = 0;  // the pieces whose end has been announced, in order
    std::uint32_t piece_count = 1;
    std::uint64_t source_lines = 0;
};

}  // namespace tessaline::hub
