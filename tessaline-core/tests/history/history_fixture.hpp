#pragma once
// Shared pieces of the history tests: a program store in a temporary data
// folder, records and finished runs, and the log lines of one target.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include "history/finished_run.hpp"
#include "history/history_record.hpp"
#include "job/program_arrival.hpp"
#include "job/program_store.hpp"
#include "history/history_store.hpp"
#include "tests/job/store_testing.hpp"

namespace tessaline::history::test {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

inline constexpr std::string_view kHistoryLog = "tessaline_core::history::store";

// The history's log lines while it lives.
class LogCapture : public tessaline::testing::LogCapture {
public:
    explicit LogCapture(std::string_view target = kHistoryLog) : tessaline::testing::LogCapture(target) {}
};

inline std::shared_ptr<job::ProgramStore> program_store(const std::filesystem::path& data_dir) {
    auto store = job::create_program_store(data_dir);
    if (!store) ADD_FAILURE() << store.error().chain();
    return *store;
}

inline job::ProgramHandle store_program(job::ProgramStore& store, std::string_view bytes) {
    auto handle = job::write_program(store, bytes);
    if (!handle) {
        ADD_FAILURE() << job::program_error_text(handle.error());
        std::abort();
    }
    return *handle;
}

inline RunRecord runner_record(std::int64_t started_at, std::string name = "part") {
    RunRecord r;
    r.name = std::move(name);
    r.port = "/dev/ttyACM0";
    r.machine = "shop";
    r.started_at = started_at;
    r.ended_at = started_at + 1000;
    r.duration_ms = 1000;
    r.outcome = RunOutcome::Completed;
    return r;
}

// A run of the program alone, without a job.
inline FinishedRun bare_run(job::ProgramHandle program, std::int64_t started_at, std::string name = "part") {
    RunRecord record = runner_record(started_at, std::move(name));
    record.program_lines = program.lines();
    record.program_bytes = program.size();
    return FinishedRun{std::move(record), std::nullopt, RunTrace{}, std::move(program)};
}

// A record as it would stand in the index, for fixtures written by hand.
inline RunRecord indexed_record(std::string id, std::int64_t started_at, std::string program = std::string(64, 'e'),
                                bool kept = false) {
    RunRecord r = runner_record(started_at);
    r.id = std::move(id);
    r.program_hash = std::move(program);
    r.program_kept = kept;
    return r;
}

// A program store and a history opened on a temporary data folder.
struct HistoryFixture {
    tessaline::testing::TempDir dir;
    std::shared_ptr<job::ProgramStore> programs = program_store(dir.path());
    std::shared_ptr<HistoryStore> store = open_history_store(dir.path(), programs);

    std::filesystem::path jobs() const { return dir / "history" / "jobs"; }
    std::filesystem::path file_of(const std::string& id) const { return jobs() / (id + ".json"); }
    std::vector<std::string> ids() {
        IndexLock lock = store->lock_index();
        std::vector<std::string> out;
        for (const auto& r : lock.records()) out.push_back(r.id);
        return out;
    }
};

}  // namespace tessaline::history::test
