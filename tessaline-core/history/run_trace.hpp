#pragma once
// What happened during one run, stamped in milliseconds since its start: the
// job runner creates it when the run starts and appends to it while the run
// lasts; recording may translate its lines once and stores it in the run file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <tessaline/json/record.hpp>

namespace tessaline::history {

// How a trace's line numbers count: the n-th non-blank line of the program
// that ran (the sender's numbering), or lines of the program file as an
// editor numbers them, with their source lines beside them.
enum class LineConvention { NonBlank, Source };

inline constexpr std::uint32_t kRunTraceVersion = 2;

struct RunTrace {
    std::uint32_t version = kRunTraceVersion;
    LineConvention line_convention = LineConvention::NonBlank;
    std::map<std::string, std::string> settings;  // written in byte order of the names
    std::optional<std::uint32_t> baud_rate;       // written null when none
    std::vector<std::string> preamble;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines;  // [stamp, line]
    // [stamp, piece, source line], one per translated "lines" entry; written only when not empty.
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> source_lines;
    std::vector<std::pair<std::uint64_t, std::string>> states;  // [stamp, state text]
    // [stamp, three override values]; a value that is not finite is written null.
    std::vector<std::tuple<std::uint64_t, double, double, double>> overrides;
    // [start stamp, end stamp (none while open), reason]
    std::vector<std::tuple<std::uint64_t, std::optional<std::uint64_t>, std::string>> pauses;
    friend bool operator==(const RunTrace&, const RunTrace&) = default;
};

inline auto json_enum(json::tag<LineConvention>) {
    return json::Enumeration<LineConvention>{{"nonBlank", LineConvention::NonBlank},
                                             {"source", LineConvention::Source}};
}

inline auto json_record(json::tag<RunTrace>) {
    return json::Record<RunTrace>("RunTrace")
        .field("version", &RunTrace::version)
        .field("lineConvention", &RunTrace::line_convention)
        .field("settings", &RunTrace::settings)
        .field("baudRate", &RunTrace::baud_rate)
        .field("preamble", &RunTrace::preamble)
        .field("lines", &RunTrace::lines)
        .field("sourceLines", &RunTrace::source_lines, json::defaulted | json::omit_empty)
        .field("states", &RunTrace::states)
        .field("overrides", &RunTrace::overrides)
        .field("pauses", &RunTrace::pauses);
}

}  // namespace tessaline::history
