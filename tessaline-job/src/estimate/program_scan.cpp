#include "tessaline/job/program_scan.hpp"

#include "tessaline/job/estimate.hpp"
#include "tessaline/job/program_file.hpp"
#include "tessaline/job/program_marks.hpp"

namespace tessaline::job {

std::expected<ProgramScan, std::error_code> scan_program_file(const std::filesystem::path& path,
                                                              const EstimateSettings& settings) {
    auto reader = open_program_file(path);
    if (!reader) return std::unexpected(reader.error());
    ProgramMarks marks;
    EstimateCollector collector = new_estimate_collector(settings);
    std::uint64_t number = 0;
    for (;;) {
        auto bytes = reader->next_line();
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) break;
        const ProgramLine line = parse_program_line(**bytes);
        scan_program_marks(marks, ++number, line);
        if (is_blank_program_line(line)) continue;
        // The estimate imitates the controller; a line it refuses is one the
        // controller will answer with an error, and the analysis names it.
        if (const auto refused = estimate_parsed_line(collector, line)) record_refused_line(marks, number, line, *refused);
    }
    ProgramScan scan;
    scan.analysis = analysis_from_marks(marks);
    scan.estimate = finish_estimate(collector);
    scan.lines = number;
    return scan;
}

}  // namespace tessaline::job
