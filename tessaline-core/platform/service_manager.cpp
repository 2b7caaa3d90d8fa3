/*
 * Offers two managers behind one interface. One runs systemctl as a child process and waits for
 * it; the other notes the arguments and replays scripted answers without starting anything.
 * Environment variables can redirect the first one's program and unit folder, but only in a build
 * with test hooks.
 */
#include "platform/service_manager.hpp"

#include "test_hooks.hpp"

#include <cstdlib>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace tessaline::platform {
namespace {

// Hooks for the black-box tests, which must never reach the real systemd;
// a build without test hooks has none.
const char* test_hook(const char* name) {
    if (!test_hooks_built()) return nullptr;
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

class Systemd final : public ServiceManager {
public:
    Result<> available() const override {
        // Asked first, so this variable wins when both are set.
        if (test_hook("TESSALINE_TEST_NO_SYSTEMD")) return fail("systemd does not run on this computer");
        if (test_hook("TESSALINE_TEST_SYSTEMCTL")) return {};
        // Zero means systemd did not boot this system and a negative number is an error; both
        // count as not running.
        if (::sd_booted() > 0) return {};
        return fail("systemd does not run on this computer");
    }
    bool privileged() const override { return ::geteuid() == 0; }
    std::filesystem::path unit_dir() const override {
        if (const char* dir = test_hook("TESSALINE_TEST_UNIT_DIR")) return dir;
        return "/etc/systemd/system";
    }
    Result<ChildExit> systemctl(const std::vector<std::string>& args, ChildStreams streams) override {
        const char* program = test_hook("TESSALINE_TEST_SYSTEMCTL");
        return run_program(program ? program : "/usr/bin/systemctl", args, streams);
    }
};

}  // namespace

ServiceManager& system_service_manager() {
    static Systemd manager;
    return manager;
}

Result<> RecordingServiceManager::available() const {
    if (running_) return {};
    return fail("systemd does not run on this computer");
}

// The scripted output is returned as captured whichever streams were asked for, and a call beyond
// the script is still recorded.
Result<ChildExit> RecordingServiceManager::systemctl(const std::vector<std::string>& args, ChildStreams) {
    calls_.push_back(args);
    if (next_ >= answers_.size()) return ChildExit{};
    const auto& answer = answers_[next_++];
    return ChildExit{answer.code, answer.output};
}

}  // namespace tessaline::platform
