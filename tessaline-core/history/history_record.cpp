#include "history/history_record.hpp"

namespace tessaline::history {

std::string_view run_outcome_display_name(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Completed: return "Completed";
        case RunOutcome::Stopped: return "Stopped";
        case RunOutcome::Alarm: return "Alarm";
        case RunOutcome::Disconnected: return "Disconnected";
    }
    return "Completed";
}

void write_job_record(json::Writer& writer, const JobRecord& record) { json::write(writer, record); }

std::string job_record_json(const JobRecord& record) { return json::write_compact(record); }

json::Result<JobRecord> read_job_record(std::string_view text) { return json::read<JobRecord>(text); }

json::Result<JobRecord> job_record_from_value(const json::Value& value) { return json::from_value<JobRecord>(value); }

std::vector<std::string> kept_programs(const JobRecord& record) {
    std::vector<std::string> names;
    if (record.program_kept) names.push_back(record.program_hash);
    if (record.source && record.source->kept && (names.empty() || names.front() != record.source->sha256)) {
        names.push_back(record.source->sha256);
    }
    return names;
}

}  // namespace tessaline::history
