#pragma once
// The summary of one finished run, as the history index lists it, as each run
// file repeats it and as the apps read it: its members, their order and which
// of them a writer leaves out are part of the format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/machine_event.hpp"

#include <tessaline/json/error.hpp>
#include <tessaline/json/record.hpp>

namespace tessaline {

inline auto json_record(json::tag<RefusedProgramLine>) {
    return json::Record<RefusedProgramLine>("RefusedProgramLine")
        .field("line", &RefusedProgramLine::line)
        .field("text", &RefusedProgramLine::text)
        .field("code", &RefusedProgramLine::code)
        .field("error", &RefusedProgramLine::error);
}

}  // namespace tessaline

namespace tessaline::history {

enum class RunOutcome { Completed, Stopped, Alarm, Disconnected };

// The source program a run came from, and whether the history keeps it.
struct KeptSource {
    std::string sha256;
    bool kept = false;
    friend bool operator==(const KeptSource&, const KeptSource&) = default;
};

struct RunRecord {
    std::string id;
    std::string name;
    std::string program_hash;
    std::uint64_t program_lines = 0;
    std::uint64_t program_bytes = 0;
    bool program_kept = false;
    std::string port;
    std::string machine;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t paused_ms = 0;
    std::optional<std::uint64_t> estimated_ms;  // written null when none
    std::uint64_t start_line = 0;
    RunOutcome outcome = RunOutcome::Completed;
    std::optional<std::uint64_t> stopped_line;  // written null when none
    std::optional<std::string> alarm;           // written null when none
    std::optional<KeptSource> source;           // left out when none
    std::vector<std::string> maps;              // left out when empty
    // The lines the controller refused: how many, and the first of them;
    // both left out when none was.
    std::optional<std::uint64_t> refused;
    std::vector<RefusedProgramLine> refused_lines;
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// "Completed", "Stopped", "Alarm", "Disconnected": the outcome as the log names it.
std::string_view run_outcome_display_name(RunOutcome outcome);

// The compact text of a record.
std::string run_record_json(const RunRecord& record);

// From text a known member given twice is refused; from a parsed tree (where
// names are already unique) the last of repeated names has won.
[[nodiscard]] json::Result<RunRecord> read_run_record(std::string_view text);
[[nodiscard]] json::Result<RunRecord> run_record_from_value(const json::Value& value);

// The programs a record keeps for the history, each name once: its program
// when "programKept", its source when that is present and kept.
std::vector<std::string> kept_programs(const RunRecord& record);

inline auto json_enum(json::tag<RunOutcome>) {
    return json::Enumeration<RunOutcome>{{"completed", RunOutcome::Completed},
                                         {"stopped", RunOutcome::Stopped},
                                         {"alarm", RunOutcome::Alarm},
                                         {"disconnected", RunOutcome::Disconnected}};
}

inline auto json_record(json::tag<KeptSource>) {
    return json::Record<KeptSource>("KeptSource").field("sha256", &KeptSource::sha256).field("kept", &KeptSource::kept);
}

inline auto json_record(json::tag<RunRecord>) {
    return json::Record<RunRecord>("RunRecord")
        .field("id", &RunRecord::id)
        .field("name", &RunRecord::name)
        .field("programHash", &RunRecord::program_hash)
        .field("programLines", &RunRecord::program_lines)
        .field("programBytes", &RunRecord::program_bytes)
        .field("programKept", &RunRecord::program_kept)
        .field("port", &RunRecord::port)
        .field("machine", &RunRecord::machine)
        .field("startedAt", &RunRecord::started_at)
        .field("endedAt", &RunRecord::ended_at)
        .field("durationMs", &RunRecord::duration_ms)
        .field("pausedMs", &RunRecord::paused_ms)
        .field("estimatedMs", &RunRecord::estimated_ms)
        .field("startLine", &RunRecord::start_line)
        .field("outcome", &RunRecord::outcome)
        .field("stoppedLine", &RunRecord::stopped_line)
        .field("alarm", &RunRecord::alarm)
        .field("source", &RunRecord::source, json::defaulted | json::omit_empty)
        .field("maps", &RunRecord::maps, json::defaulted | json::omit_empty)
        .field("refused", &RunRecord::refused, json::omit_empty)
        .field("refusedLines", &RunRecord::refused_lines, json::defaulted | json::omit_empty);
}

}  // namespace tessaline::history
