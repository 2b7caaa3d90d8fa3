/*
 * Starts a program with posix_spawn, reads the captured stream to its end when one was asked for,
 * and then waits for the status. That order matters: a child that fills the pipe stops until
 * someone reads, so waiting first could hang both sides.
 */
#include "platform/run_program.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace tessaline::platform {
namespace {

// Ties the spawn actions to a scope, so that every early return releases them.
class Actions {
public:
    Actions() { ::posix_spawn_file_actions_init(&actions_); }
    ~Actions() { ::posix_spawn_file_actions_destroy(&actions_); }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<ChildExit> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              ChildStreams streams) {
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    // argv needs writable pointers. They point into these copies, which must stay unchanged until
    // the spawn.
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const auto start_error = [&](int code) {
        return fail(fmt::format("cannot start {}: {}", name, std::generic_category().message(code)));
    };

    Actions actions;
    int pipe_fds[2] = {-1, -1};
    if (streams != ChildStreams::Inherited) {
        // Close-on-exec keeps both pipe ends out of the started program; the duplicate made on
        // descriptor 1 or 2 lacks that flag and stays open.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return start_error(errno);
        if (streams == ChildStreams::CaptureStandardError) {
            ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 2);
        } else {
            ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
        }
    }
    pid_t pid = 0;
    // The error number is the return value itself, not errno.
    int rc = ::posix_spawn(&pid, name.c_str(), actions.get(), nullptr, argv.data(), environ);
    // Our copy of the write end must go before reading, or the loop below would never see the end
    // of the stream.
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        return start_error(rc);
    }

    ChildExit exit;
    if (pipe_fds[0] >= 0) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            exit.captured.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("cannot wait for {}: {}", name, std::generic_category().message(errno)));
    }
    // A child that did not exit was ended by a signal: SIGKILL, which is 9, gives 137.
    exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit;
}

}  // namespace tessaline::platform
