#pragma once
// What the tests of the native stores share: the records of a log target,
// names of programs and folder listings.

#include "job/program_store.hpp"
#include "logging/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <tessaline/job/product_writer.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::testing {

inline std::string sha256_of(std::string_view bytes) {
    job::Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

// The number of live handles on a program.
inline std::uint64_t open_count(job::ProgramStore& store, std::string_view name) {
    auto lock = job::lock_program_store(store);
    auto it = lock.open_counts().find(name);
    return it == lock.open_counts().end() ? 0 : it->second;
}

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The records one log target writes while a test runs, as "LEVEL message"
// lines. Logging is not set up in the test program, so the target's level is
// raised for the capture and put back after it.
class LogCapture {
public:
    explicit LogCapture(std::string_view target) : logger_(log_target(target)), sink_(std::make_shared<Sink>()) {
        level_ = logger_->level();
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        std::erase(sinks, sink_);
        logger_->set_level(level_);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex_);
        return sink_->lines;
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        std::vector<std::string> lines;
        friend class LogCapture;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            static constexpr const char* kNames[] = {"TRACE ", "DEBUG ", "INFO ", "WARN ", "ERROR ", "ERROR ", ""};
            std::string line = kNames[static_cast<int>(msg.level)];
            line.append(msg.payload.data(), msg.payload.size());
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };

    Logger logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace tessaline::testing
