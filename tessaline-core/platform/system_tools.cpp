/*
 * Fills the firewall and task scheduler interfaces for a system where neither applies: the queries
 * answer false, and each command fails at once without starting a program.
 */
#include "platform/system_tools.hpp"

namespace tessaline::platform {
namespace {

class NoFirewallRules final : public Firewall {
public:
    bool binds_rules_to_programs() const override { return false; }
    Result<ChildExit> netsh(const std::vector<std::string>&) override {
        return fail("netsh: this system binds no firewall rule to a program");
    }
};

class NoTaskScheduler final : public TaskScheduler {
public:
    bool available() const override { return false; }
    Result<ChildExit> powershell(const std::vector<std::string>&) override {
        return fail("powershell: this system has no task scheduler");
    }
    Result<ChildExit> schtasks(const std::vector<std::string>&) override {
        return fail("schtasks: this system has no task scheduler");
    }
};

}  // namespace

Firewall& system_firewall() {
    // Built at the first call and shared by every caller.
    static NoFirewallRules firewall;
    return firewall;
}

TaskScheduler& system_task_scheduler() {
    static NoTaskScheduler scheduler;
    return scheduler;
}

// Notes the call before answering, so calls beyond the script are recorded too. With one answer
// scripted, the second call gets code 0 and nothing captured.
Result<ChildExit> RecordingSystemTools::answer(std::string program, const std::vector<std::string>& args) {
    calls_.push_back({std::move(program), args});
    if (next_ >= answers_.size()) return ChildExit{};
    return answers_[next_++];
}

}  // namespace tessaline::platform
