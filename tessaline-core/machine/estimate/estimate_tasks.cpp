/*
 * Runs a whole program through the job library, either line by line for a time estimate or in one
 * scan for an analysis. The estimate opens a reader, feeds each line to a collector and finishes
 * it at the end; a failure on the way is logged and answered without an estimate. The analysis
 * returns its failure as text instead.
 */
#include "machine/estimate/estimate_tasks.hpp"

#include "logging/logging.hpp"

#include <cnc/controller/line_reader.hpp>
#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/estimate.hpp>

namespace tessaline::machine {

namespace {

EstimateReady without_estimate(std::uint64_t request, std::string_view program_name, const cnc::io::IoError& error) {
    static const Logger logger = log_target("tessaline_core::machine::estimate");
    logger->warn("cannot estimate the program {}: {}", program_name, error.message);
    return EstimateReady{request, std::nullopt};
}

}  // namespace

EstimateReady estimate_program_time(std::uint64_t request, std::string_view program_name,
                                    const cnc::io::ReaderOpener& program, const PlannerSettings& settings) {
    auto reader = cnc::controller::open_program_reader(program);
    if (!reader) return without_estimate(request, program_name, reader.error());
    job::EstimateCollector collector = job::new_estimate_collector(settings);
    for (;;) {
        auto line = cnc::controller::next_text_line(*reader);
        // An error midway drops the collector, so the time of the lines read so far is not passed
        // off as the total.
        if (!line) return without_estimate(request, program_name, line.error());
        if (!*line) break;
        job::estimate_line(collector, **line);
    }
    return EstimateReady{request, job::finish_estimate(collector)};
}

EstimateReady estimate_program_time(std::uint64_t request, const StoredProgram& program,
                                    const PlannerSettings& settings) {
    // The hash only names the program in the log; the bytes come from the path.
    return estimate_program_time(request, program.sha256, job::file_opener(program.path), settings);
}

ProgramAnalysis analyse_program(StoredProgram program, const PlannerSettings& settings) {
    auto scan = job::scan_program_file(program.path, settings);
    if (!scan) return std::unexpected("Cannot read the program: " + scan.error().message());
    return AnalysedProgram{std::move(program), std::move(*scan)};
}

}  // namespace tessaline::machine
