#pragma once
// The system tools that the firewall rules and the update tasks are made
// with, where the system has them. Linux binds no firewall rule to a program
// file and has no task scheduler: its layer declares so, and the callers
// skip those steps. The recorders stand in for a system that has both.

#include "error.hpp"
#include "platform/run_program.hpp"

#include <string>
#include <vector>

namespace tessaline::platform {

class Firewall {
public:
    virtual ~Firewall() = default;
    // Whether inbound rules can be bound to a program file here.
    virtual bool binds_rules_to_programs() const = 0;
    // netsh with one argument list; only where rules can be bound.
    [[nodiscard]] virtual Result<ChildExit> netsh(const std::vector<std::string>& args) = 0;
};

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    virtual bool available() const = 0;
    // powershell with its arguments; the exit status and nothing captured.
    [[nodiscard]] virtual Result<ChildExit> powershell(const std::vector<std::string>& args) = 0;
    // schtasks with its arguments, standard error captured.
    [[nodiscard]] virtual Result<ChildExit> schtasks(const std::vector<std::string>& args) = 0;
};

// This system's: no rules bound to programs, no task scheduler.
Firewall& system_firewall();
TaskScheduler& system_task_scheduler();

// Both capabilities present; every call recorded and answered from a script
// (in order; when it runs out, exit code 0 and nothing on standard error).
class RecordingSystemTools final : public Firewall, public TaskScheduler {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
        friend bool operator==(const Call&, const Call&) = default;
    };
    bool binds_rules_to_programs() const override { return true; }
    Result<ChildExit> netsh(const std::vector<std::string>& args) override { return answer("netsh", args); }
    bool available() const override { return true; }
    Result<ChildExit> powershell(const std::vector<std::string>& args) override { return answer("powershell", args); }
    Result<ChildExit> schtasks(const std::vector<std::string>& args) override { return answer("schtasks", args); }

    void script(std::vector<ChildExit> answers) { answers_ = std::move(answers); }
    std::vector<Call> calls_;

private:
    Result<ChildExit> answer(std::string program, const std::vector<std::string>& args);
    std::vector<ChildExit> answers_;
    std::size_t next_ = 0;
};

}  // namespace tessaline::platform
