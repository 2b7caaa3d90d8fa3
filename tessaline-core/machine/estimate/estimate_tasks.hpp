#pragma once
// The two blocking-pool jobs that read a whole program: the run-time estimate
// of the program loaded on the port (for the sender status) and the analysis
// of a "job:create" request's source. Each is a plain function of what its
// request carries and returns the message body that the service posts back
// (EstimateReady, ProgramAnalysed); neither touches the hub, which decides
// what a late result means when it arrives.

#include "machine/stored_program.hpp"

#include <cnc/controller/program_reader.hpp>
#include <tessaline/job/planner.hpp>
#include <tessaline/job/program_scan.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaline::machine {

// The machine parameters of an estimate, made by the hub from the
// controller's settings and passed through unchanged.
using PlannerSettings = job::EstimateSettings;

struct EstimateReady {
    std::uint64_t request = 0;  // the hub's request number, echoed
    // None when the program could not be opened or read to its end: an
    // estimate is whole or absent, never partial.
    std::optional<job::Estimate> estimate;
};

// Reads the program through the controller library's program reader (the
// same lines the sender streams, its closing wait line included), feeds every
// non-blank line to the estimator and finishes it. A failure is logged at warn
// as "cannot estimate the program {sha256}: {error}".
EstimateReady estimate_program_time(std::uint64_t request, const StoredProgram& program,
                                    const PlannerSettings& settings);
// The same over any opener of the program's bytes.
EstimateReady estimate_program_time(std::uint64_t request, std::string_view program_name,
                                    const cnc::io::ReaderOpener& program, const PlannerSettings& settings);

// A successful analysis hands its program on with the scan.
struct AnalysedProgram {
    StoredProgram program;
    job::ProgramScan scan;  // the analysis with its estimate and line count
};

// The analysis, or "Cannot read the program: {cause}" (the program is then
// released with the request).
using ProgramAnalysis = std::expected<AnalysedProgram, std::string>;

// The hub's pending "job:create" request travels through untouched.
template <typename Context>
struct ProgramAnalysed {
    Context context;
    ProgramAnalysis result;
};

// scan_program_file on the program's file. Nothing is logged.
ProgramAnalysis analyse_program(StoredProgram program, const PlannerSettings& settings);

template <typename Context>
ProgramAnalysed<Context> analyse_program_file(Context context, StoredProgram program,
                                              const PlannerSettings& settings) {
    return ProgramAnalysed<Context>{std::move(context), analyse_program(std::move(program), settings)};
}

}  // namespace tessaline::machine
