/*
 * Names, writes and reads the files of the history: ids are checked before they become paths, and
 * reads go through one size limit.
 */
#include "history/run_file.hpp"

#include <fmt/format.h>

namespace tessaline::history {

bool is_run_id(std::string_view id) {
    // An id of 80 characters passes, one of 81 does not. Without "." or "/" among the accepted
    // characters, no id can lead out of the "jobs" folder.
    if (id.empty() || id.size() > kRunIdMaxLength) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::filesystem::path> run_file_path(const std::filesystem::path& history_folder, std::string_view id) {
    if (!is_run_id(id)) return std::nullopt;
    return history_folder / "jobs" / fmt::format("{}.json", id);
}

std::string write_run_file(const HistoryRunFile& file) {
    std::string out;
    // Only a starting size; the text grows as needed.
    out.reserve(128);
    json::Writer writer(out);
    json::write(writer, file);
    return out;
}

json::Result<RanOf> read_ran_of(std::string_view text) { return json::read<RanOf>(text); }

json::Result<RecordOf> read_record_of(std::string_view text) { return json::read<RecordOf>(text); }

Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing) {
    StateFileProblem problem = StateFileProblem::None;
    auto text = read_state_file(path, kHistoryFileMaxBytes, &problem);
    // Written on every call, so a flag left true by an earlier read turns false when this file
    // exists or fails for another reason.
    if (missing) *missing = problem == StateFileProblem::Missing;
    return text;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, StateFileProblem& problem) {
    return read_state_file(path, kHistoryFileMaxBytes, &problem);
}

}  // namespace tessaline::history
