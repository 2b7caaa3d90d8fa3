// Programs come from outside as arbitrary bytes: the analysis scan and the
// time estimate must take any lines without crashing, reading out of bounds
// or keeping more than the look-ahead, and the analysis must write and read
// back as the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessaline/job/estimate.hpp"
#include "tessaline/job/job.hpp"
#include "tessaline/job/program_marks.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline::job;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    ProgramMarks marks;
    EstimateCollector collector = new_estimate_collector(EstimateSettings{});
    std::uint64_t number = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of("\r\n");
        const std::string_view bytes = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const ProgramLine line = parse_program_line(bytes);
        scan_program_marks(marks, ++number, line);
        if (is_blank_program_line(line)) continue;
        if (const auto refused = estimate_parsed_line(collector, line)) record_refused_line(marks, number, line, *refused);
    }
    const Analysis analysis = analysis_from_marks(marks);
    const Estimate estimate = finish_estimate(collector);
    if (estimate.marks.empty() || estimate.marks.size() > kMaxTimeMarks) std::abort();
    (void)time_between_lines(estimate, number / 3, number);

    std::string text;
    tessaline::json::Writer writer(text);
    write_analysis(writer, analysis);
    auto value = tessaline::json::parse(text);
    if (!value) std::abort();
    auto back = read_analysis(*value);
    if (!back || back->refused_lines != analysis.refused_lines) std::abort();
    return 0;
}
