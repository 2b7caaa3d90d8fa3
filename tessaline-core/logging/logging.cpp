#include "logging/logging.hpp"

#include "logging/crash.hpp"
#include "logging/log_filter.hpp"
#include "logging/log_record.hpp"
#include "logging/rotating_log_file.hpp"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace tessaline {
namespace {

void write_fd_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

class Destination {
public:
    virtual ~Destination() = default;
    virtual void write(const spdlog::details::log_msg& msg) = 0;
};

class StderrDestination final : public Destination {
public:
    explicit StderrDestination(bool colour) : colour_(colour) {}
    void write(const spdlog::details::log_msg& msg) override {
        const std::string record = format_log_record(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                                     std::string_view(msg.payload.data(), msg.payload.size()), colour_);
        std::lock_guard lock(mutex_);
        write_fd_all(STDERR_FILENO, record);
    }

private:
    bool colour_;
    std::mutex mutex_;
};

class FileDestination final : public Destination {
public:
    explicit FileDestination(std::filesystem::path path) : file_(std::move(path)) {}
    void write(const spdlog::details::log_msg& msg) override {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        // Formatted on the calling thread; only the write holds the mutex.
        const std::string record = format_log_record(msg.time, msg.level, target,
                                                     std::string_view(msg.payload.data(), msg.payload.size()), false);
        const bool crash = target == "tessaline_core::crash";
        Result<> written;
        {
            // A crash may strike the thread that holds the lock: its record
            // then goes to standard error rather than waiting forever.
            std::unique_lock lock(mutex_, std::defer_lock);
            if (crash ? lock.try_lock_for(std::chrono::seconds(2)) : (lock.lock(), true))
                written = file_.write_all(record);
            else
                written = fail("the log file is busy");
        }
        if (!written) {
            write_fd_all(STDERR_FILENO, fmt::format("cannot write the log file: {}\n", written.error().chain()));
            // A crash record is the one record that must survive a log file
            // that cannot be opened: it goes to standard error instead.
            if (crash) write_fd_all(STDERR_FILENO, record);
        }
    }

private:
    std::timed_mutex mutex_;
    RotatingLogFile file_;
};

// The one sink of every logger. It forwards to the destination chosen by
// init_logging and drops records until then.
class ForwardingSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        if (Destination* d = destination_.load(std::memory_order_acquire)) d->write(msg);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    // Set once; never freed, since threads may log until the process ends.
    bool install(Destination* d) {
        Destination* expected = nullptr;
        return destination_.compare_exchange_strong(expected, d, std::memory_order_acq_rel);
    }
    bool installed() const { return destination_.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<Destination*> destination_{nullptr};
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<ForwardingSink> sink = std::make_shared<ForwardingSink>();
    std::map<std::string, Logger, std::less<>> loggers;
    std::optional<LogFilter> filter;  // none before init_logging: everything off
};

// Leaked on purpose: loggers must outlive every static destructor and thread.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

spdlog::level::level_enum level_of(const Registry& r, std::string_view target) {
    return r.filter ? r.filter->level_for(target) : spdlog::level::off;
}

}  // namespace

Logger log_target(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(level_of(r, target));
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

bool logging_initialized() { return registry().sink->installed(); }

void write_record_to_stderr(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
    write_fd_all(STDERR_FILENO,
                 format_log_record(std::chrono::system_clock::now(), level, target, message, false));
}

void init_logging(std::uint8_t verbosity, const std::optional<std::filesystem::path>& log_file) {
    Registry& r = registry();
    std::optional<LogFilter> filter;
    if (const char* env = std::getenv("SPDLOG_LEVEL")) filter = LogFilter::parse(env);
    if (!filter) filter = LogFilter::from_verbosity(verbosity);

    Destination* destination = log_file ? static_cast<Destination*>(new FileDestination(*log_file))
                                        : new StderrDestination(::isatty(STDERR_FILENO) == 1);
    bool installed;
    {
        std::lock_guard lock(r.mutex);
        installed = r.sink->install(destination);
        if (installed) {
            r.filter = std::move(filter);
            for (auto& [target, logger] : r.loggers) logger->set_level(r.filter->level_for(target));
        }
    }
    if (!installed) {
        // Outside the lock: the crash record needs a logger too.
        delete destination;
        panic("Unable to install global subscriber");
    }
    // Code that logs through spdlog's own functions lands in the same stream.
    spdlog::set_default_logger(log_target("tessaline_core"));

    install_crash_hook(log_file.has_value());

    if (const char* test = std::getenv("TESSALINE_TEST_PANIC"); test && std::string_view(test) == "1")
        panic("TESSALINE_TEST_PANIC=1: deliberate panic, to test crash reports");
}

}  // namespace tessaline
