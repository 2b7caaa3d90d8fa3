#pragma once
// One run's file in the history's "jobs" folder: its record exactly as the
// index holds it, its trace and what it ran. The file is the run's lasting
// record; the index can be rebuilt from these files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tessaline/json/error.hpp>
#include <tessaline/json/record.hpp>

#include "error.hpp"
#include "state_file_read.hpp"
#include "history/history_record.hpp"
#include "history/ran_job.hpp"
#include "history/run_trace.hpp"

namespace tessaline::history {

inline constexpr std::uint32_t kRunFileVersion = 2;
inline constexpr std::size_t kRunIdMaxLength = 80;

struct HistoryRunFile {
    std::uint32_t version = kRunFileVersion;
    RunRecord record;
    RunTrace trace;
    RanJob job;
    friend bool operator==(const HistoryRunFile&, const HistoryRunFile&) = default;
};

// The view in which the past-run readers take a run file: its record and, when
// present, its job; every other member is skipped unread.
struct RanOf {
    RunRecord record;
    std::optional<RanJob> job;
};

// The view of the index rebuild: the record alone.
struct RecordOf {
    RunRecord record;
};

// 1 to 80 characters, each an ASCII letter, digit or "-": the only texts that
// ever name a file of the history.
bool is_run_id(std::string_view id);

// "<history folder>/jobs/<id>.json"; none for a text that is not a run id, so
// that no other text reaches the file system.
std::optional<std::filesystem::path> run_file_path(const std::filesystem::path& history_folder, std::string_view id);

// The compact text of the whole file, members in their fixed order.
std::string write_run_file(const HistoryRunFile& file);

[[nodiscard]] json::Result<RanOf> read_ran_of(std::string_view text);
[[nodiscard]] json::Result<RecordOf> read_record_of(std::string_view text);

// A file of the history, which never holds more than its limit of 256 MiB
// all told: no file of it may be larger.
inline constexpr std::uint64_t kHistoryFileMaxBytes = 256ull * 1024 * 1024;

// The whole of a file of the history, a regular file reached through no link
// and of at most `kHistoryFileMaxBytes` (read_state_file); the error says
// why. `missing` is set when the file does not exist.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr);
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path, StateFileProblem& problem);

inline auto json_record(json::tag<HistoryRunFile>) {
    return json::Record<HistoryRunFile>("HistoryRunFile")
        .field("version", &HistoryRunFile::version)
        .field("record", &HistoryRunFile::record)
        .field("trace", &HistoryRunFile::trace)
        .field("job", &HistoryRunFile::job);
}
inline auto json_record(json::tag<RanOf>) {
    return json::Record<RanOf>("RanOf").field("record", &RanOf::record).field("job", &RanOf::job, json::defaulted);
}
inline auto json_record(json::tag<RecordOf>) {
    return json::Record<RecordOf>("RecordOf").field("record", &RecordOf::record);
}

}  // namespace tessaline::history
