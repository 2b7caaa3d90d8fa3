/*
 * Reads and writes run records through their JSON descriptions, and derives from a record the
 * programs that the history must keep.
 */
#include "history/history_record.hpp"

namespace tessaline::history {

std::string_view run_outcome_display_name(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Completed: return "Completed";
        case RunOutcome::Stopped: return "Stopped";
        case RunOutcome::Alarm: return "Alarm";
        case RunOutcome::Disconnected: return "Disconnected";
    }
    // Reached only by a value outside the four enumerators.
    return "Completed";
}

std::string run_record_json(const RunRecord& record) { return json::write_compact(record); }

json::Result<RunRecord> read_run_record(std::string_view text) { return json::read<RunRecord>(text); }

json::Result<RunRecord> run_record_from_value(const json::Value& value) { return json::from_value<RunRecord>(value); }

std::vector<std::string> kept_programs(const RunRecord& record) {
    std::vector<std::string> names;
    if (record.program_kept) names.push_back(record.program_hash);
    // The empty test must come first, as front() needs an element. When the source is the very
    // program that ran, its hash is already in the list and is not added again.
    if (record.source && record.source->kept && (names.empty() || names.front() != record.source->sha256)) {
        names.push_back(record.source->sha256);
    }
    return names;
}

}  // namespace tessaline::history
