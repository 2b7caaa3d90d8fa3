#pragma once
// Shared pieces of the history tests: a program store in a temporary data
// folder, records and finished runs, and the log lines of one target.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <tessaline/testing/temp_dir.hpp>

#include "history/finished_run.hpp"
#include "history/history_record.hpp"
#include "job/program_arrival.hpp"
#include "job/program_store.hpp"
#include "logging/logging.hpp"

namespace tessaline::history::test {

// "LEVEL message" lines logged to one target while it lives.
class LogCapture {
public:
    explicit LogCapture(std::string_view target = "tessaline_core::history::store")
        : logger_(log_target(target)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            const auto level = spdlog::level::to_string_view(msg.level);
            std::string upper(level.data(), level.size());
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper == "WARNING") upper = "WARN";
            lines.push_back(upper + " " + std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    Logger logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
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

inline JobRecord runner_record(std::int64_t started_at, std::string name = "part") {
    JobRecord r;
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
    JobRecord record = runner_record(started_at, std::move(name));
    record.program_lines = program.lines();
    record.program_bytes = program.size();
    return FinishedRun{std::move(record), std::nullopt, RunTrace{}, std::move(program)};
}

// A record as it would stand in the index, for fixtures written by hand.
inline JobRecord indexed_record(std::string id, std::int64_t started_at, std::string program = std::string(64, 'e'),
                                bool kept = false) {
    JobRecord r = runner_record(started_at);
    r.id = std::move(id);
    r.program_hash = std::move(program);
    r.program_kept = kept;
    return r;
}

}  // namespace tessaline::history::test
