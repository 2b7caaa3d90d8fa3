#pragma once
// Child processes with piped standard streams, in a process group of their
// own (so a terminal's Ctrl-C reaches only the server) and ended with the
// server when it dies first. This build's form of a console program started
// without a window.

#include "error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::platform {

struct ChildCommand {
    std::filesystem::path program;  // a bare name is looked up in PATH
    std::vector<std::string> args;
    // Set over the server's own environment, replacing inherited ones.
    std::vector<std::pair<std::string, std::string>> environment;
};

// The parent's ends of a started child. Each descriptor is close-on-exec and
// owned by the caller.
struct StartedChild {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts the child; the error is the system's (a missing program, no right to
// run it, no pipes), once the child failed to run.
[[nodiscard]] Result<StartedChild> start_child(const ChildCommand& command);

// SIGKILL to the child's process group (its own, from setsid).
void kill_child_group(pid_t pid);

// Reaps the child without waiting: its wait status once it has exited.
std::optional<int> try_reap_child(pid_t pid);

// "exit code: 3"; "signal: 9 (SIGKILL)", with " (core dumped)" when it did.
std::string exit_status_text(int wait_status);

}  // namespace tessaline::platform
