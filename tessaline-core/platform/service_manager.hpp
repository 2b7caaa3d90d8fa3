#pragma once
// The system's service manager (systemd), reached through systemctl. The
// service layer asks it only what a unit's state is and tells it what to do;
// the unit file itself is written by the caller into unit_dir().

#include "error.hpp"
#include "platform/run_program.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessaline::platform {

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Whether a service manager runs on this computer; the reason when not.
    [[nodiscard]] virtual Result<> available() const = 0;
    // Whether this process may change services (root).
    virtual bool privileged() const = 0;
    // Where the units of the administrator go.
    virtual std::filesystem::path unit_dir() const = 0;
    // Runs systemctl with args (each one element; the caller puts "--"
    // before unit names) and gives its exit status.
    [[nodiscard]] virtual Result<ChildExit> systemctl(const std::vector<std::string>& args, ChildStreams streams) = 0;
};

// systemd through /usr/bin/systemctl and /etc/systemd/system. A build with
// test hooks runs TESSALINE_TEST_SYSTEMCTL in its place (the manager then
// counts as running) and writes units into TESSALINE_TEST_UNIT_DIR.
ServiceManager& system_service_manager();

// Records every call and answers from a script: for unit tests.
class RecordingServiceManager final : public ServiceManager {
public:
    struct Answer {
        int code = 0;
        std::string output;
    };
    Result<> available() const override;
    bool privileged() const override { return privileged_; }
    std::filesystem::path unit_dir() const override { return unit_dir_; }
    Result<ChildExit> systemctl(const std::vector<std::string>& args, ChildStreams streams) override;

    // The next answers, in order; when none is left every call answers 0
    // with no output.
    void script(std::vector<Answer> answers) { answers_ = std::move(answers); }

    bool running_ = true;
    bool privileged_ = true;
    std::filesystem::path unit_dir_;
    std::vector<std::vector<std::string>> calls_;

private:
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
};

}  // namespace tessaline::platform
