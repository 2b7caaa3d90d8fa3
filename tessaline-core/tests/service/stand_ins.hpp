#pragma once
// Real programs standing in for an install's server programs: the quit
// holder of testing/ as the tray program, and Node under the names of the
// core and the driver. Each is linked into a version folder under its
// install name, so the process table shows it as that install's program.
// And a service manager whose stop and start the test plays.

#include "platform/child_process.hpp"
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace tessaline::test_support {

// The log target of the install's programs' stops and starts.
inline constexpr std::string_view kPlatformLog = "tessaline_core::update::platform_linux";

inline const std::filesystem::path kQuitHolder = TESSALINE_BINARY_DIR "/testing/tessaline-quit-holder";
inline const std::filesystem::path kNode = "/usr/bin/node";

// The program placed at path: a hard link where the file system allows, else
// a copy (the process table names the path a program was started under).
inline void place_program(const std::filesystem::path& program, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::create_hard_link(program, path, ec);
    if (ec) std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
}

// A started stand-in, killed and reaped when the test ends.
class StandIn {
public:
    StandIn() = default;
    StandIn(const std::filesystem::path& program, std::vector<std::string> args) {
        auto child = platform::start_child({program, std::move(args), {}});
        if (!child) {
            ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
            return;
        }
        child_ = *child;
    }
    StandIn(StandIn&& other) noexcept : child_(other.child_), status_(other.status_) { other.child_ = {}; }
    StandIn& operator=(StandIn&& other) noexcept {
        std::swap(child_, other.child_);
        std::swap(status_, other.status_);
        return *this;
    }
    ~StandIn() {
        if (child_.pid > 0 && !status_) {
            ::kill(child_.pid, SIGKILL);
            ::waitpid(child_.pid, nullptr, 0);
        }
        for (int fd : {child_.stdin_fd, child_.stdout_fd, child_.stderr_fd})
            if (fd >= 0) ::close(fd);
    }

    std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid); }

    // Reads standard output until a line that begins with prefix comes (or
    // the output ends); that line.
    std::optional<std::string> wait_for_prefix(std::string_view prefix) {
        std::string seen;
        char c;
        while (::read(child_.stdout_fd, &c, 1) == 1) {
            if (c != '\n') {
                seen += c;
                continue;
            }
            if (seen.starts_with(prefix)) return seen;
            seen.clear();
        }
        return std::nullopt;
    }
    bool wait_for_line(std::string_view line) { return wait_for_prefix(line) == line; }
    // Standard error until it ends: why a stand-in said nothing.
    std::string error_output() {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(child_.stderr_fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // Waits for the end; the wait status.
    int wait() {
        if (!status_) {
            int status = 0;
            while (::waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return *status_;
    }
    bool killed_by_sigkill() {
        int status = wait();
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    // Still running (not ended, not a zombie).
    bool running() const {
        if (status_) return false;
        std::ifstream stat("/proc/" + std::to_string(child_.pid) + "/stat");
        std::string pid, name, state;
        if (!(stat >> pid >> name >> state)) return false;
        return state != "Z" && state != "X";
    }

private:
    platform::StartedChild child_;
    std::optional<int> status_;
};

// The tray program's stand-in under <version folder>/tessaline-app, once it
// holds the quit event.
inline StandIn start_app(const std::filesystem::path& version_folder, bool ignore_quit = false) {
    place_program(kQuitHolder, version_folder / "tessaline-app");
    StandIn app(version_folder / "tessaline-app", ignore_quit ? std::vector<std::string>{"--ignore"} : std::vector<std::string>{});
    EXPECT_TRUE(app.wait_for_line("holding"));
    return app;
}

// Node under name in the version folder, running script (by default: idle
// until killed).
inline StandIn start_node_as(const std::filesystem::path& version_folder, std::string_view name,
                             std::vector<std::string> args = {"-e", "setInterval(() => {}, 1000)"}) {
    place_program(kNode, version_folder / name);
    return StandIn(version_folder / name, std::move(args));
}

// Runs jobs on one thread that lives as long as the test: a child started
// from a worker thread that ends would be killed with it (children die with
// the thread that started them), so service starts played on the apply
// step's workers start their stand-ins here.
class Launcher {
public:
    Launcher() : thread_([this] { loop(); }) {}
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    ~Launcher() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void run(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        auto finished = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
        finished.get();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool done_ = false;
    std::thread thread_;
};

// A service manager with the service's state kept here and its stop and
// start played by the test.
class PlayedService final : public platform::ServiceManager {
public:
    Result<> available() const override { return {}; }
    bool privileged() const override { return true; }
    std::filesystem::path unit_dir() const override { return "/nonexistent"; }
    Result<platform::ChildExit> systemctl(const std::vector<std::string>& args, platform::ChildStreams) override {
        calls.push_back(args);
        const std::string verb = args.empty() ? std::string() : args.front();
        if (verb == "show") {
            if (args.size() > 1 && args[1] == "--property=LoadState") return platform::ChildExit{0, "LoadState=loaded\n"};
            return platform::ChildExit{0, active ? "ActiveState=active\n" : "ActiveState=inactive\n"};
        }
        if (verb == "stop") {
            if (stop_fails) return platform::ChildExit{1, {}};
            if (on_stop) on_stop();
            active = false;
        }
        if (verb == "start") {
            if (on_start) on_start();
            active = true;
        }
        return platform::ChildExit{0, {}};
    }

    bool active = true;
    bool stop_fails = false;
    std::function<void()> on_stop;
    std::function<void()> on_start;
    std::vector<std::vector<std::string>> calls;
};

}  // namespace tessaline::test_support
