/*
 * Starts a program with pipes on its three standard streams, kills its process group and reports
 * how it ended. start_child forks, and a fourth pipe brings back the errno of a failed dup2 or
 * execve, so a program that cannot run is an error of start_child and not an early exit. On
 * success the caller owns the pid and the three descriptors. It polls try_reap_child for the wait
 * status, which exit_status_text turns into words.
 */
#include "platform/child_process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char** environ;

namespace tessaline::platform {

namespace {

std::string os_error(std::string_view what, int code) {
    return fmt::format("{}: {} (os error {})", what, std::strerror(code), code);
}

// The program as execve needs it: a bare name found in PATH, as a shell would.
std::string resolve_program(const std::filesystem::path& program) {
    const std::string name = program.string();
    if (name.find('/') != std::string::npos) return name;
    // This process's own PATH is searched, even when the command's environment sets another for
    // the child.
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry means the current directory: with "/a::/b" the candidates lie in /a, then
        // ".", then /b.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return name;  // execve reports it missing
}

struct Pipe {
    int read = -1;
    int write = -1;
};

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that was given the same number.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Result<StartedChild> start_child(const ChildCommand& command) {
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    const std::string program = resolve_program(command.program);
    std::vector<std::string> words;
    // The child sees the name as the caller wrote it, while execve gets the resolved path.
    words.push_back(command.program.string());
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // Pointers are gathered only once the vector is complete, as growth could move the strings
    // they point into. The same holds for envp.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The "=" must follow the name directly: "PATH" replaces "PATH=/bin" but not "PATHEXT=x".
        // The size test keeps the index in range.
        for (const auto& [name, value] : command.environment)
            replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : command.environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out, err, report;
    auto make = [](Pipe& p) {
        int fds[2];
        // Close-on-exec is set as the pipe is made, so a child started by another thread meanwhile
        // cannot keep an end open across its exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        p = {fds[0], fds[1]};
        return true;
    };
    auto close_all = [&] {
        for (Pipe* p : {&in, &out, &err, &report}) {
            close_fd(p->read);
            close_fd(p->write);
        }
    };
    if (!make(in) || !make(out) || !make(err) || !make(report)) {
        // Saved first, because the closes may change errno.
        const int code = errno;
        close_all();
        return fail(os_error("cannot make the child's pipes", code));
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        close_all();
        return fail(os_error("cannot start a process", code));
    }
    if (pid == 0) {
        ::setsid();
        // The signal follows the thread that forked, not the process: start
        // children from a runtime thread, never from the blocking pool, whose
        // threads end when idle.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the server died before the line above
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        // Exec resets handlers but keeps ignored signals and the signal mask, so both are cleared
        // here. The calls for SIGKILL and SIGSTOP fail, which does no harm.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 clears close-on-exec on the copies; the originals close at exec
        if (::dup2(in.read, 0) < 0 || ::dup2(out.write, 1) < 0 || ::dup2(err.write, 2) < 0) {
            int code = errno;
            (void)!::write(report.write, &code, sizeof code);
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        int code = errno;
        (void)!::write(report.write, &code, sizeof code);
        ::_exit(127);
    }

    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    // The parent must drop its own write end, or the read below would never see the end of the
    // pipe.
    close_fd(report.write);
    int code = 0;
    ssize_t got;
    do {
        // Blocks until the child's fate is known: a successful exec closes the last write end and
        // gives 0 bytes, a failure gives one whole int.
        got = ::read(report.read, &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    close_fd(report.read);
    if (got == sizeof code) {
        // The child is already exiting; waiting for it here leaves no zombie, as the caller never
        // learns this pid.
        int status = 0;
        ::waitpid(pid, &status, 0);
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        return fail(os_error(fmt::format("cannot run {}", command.program.string()), code));
    }

    StartedChild child;
    child.pid = pid;
    child.stdin_fd = in.write;
    child.stdout_fd = out.read;
    child.stderr_fd = err.read;
    return child;
}

void kill_child_group(pid_t pid) {
    // setsid made the child a group leader, so its pid names the group and its descendants there
    // die too. The guard matters: kill with 0 would strike the server's own group.
    if (pid > 0) ::kill(-pid, SIGKILL);
}

// Returns nullopt while the child runs, and also when waitpid fails, as for a pid already reaped.
// A returned status frees the pid for reuse by the system.
std::optional<int> try_reap_child(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) return status;
    return std::nullopt;
}

// On Linux 256 gives "exit code: 1", 9 gives "signal: 9 (SIGKILL)" and 139 gives "signal: 11
// (SIGSEGV) (core dumped)".
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit code: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        // sigabbrev_np gives null for a signal without a name, such as a real-time one; then the
        // number stands alone.
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

}  // namespace tessaline::platform
