// Finding one install's server among the computer's processes: its process
// ids and listening ports found through /proc among 200 idle processes that
// hold 400 listening sockets, beside `ss -Hltnp` answering the same in the
// same run. Prints both times per answer and their ratio.
//
//   install_processes [rounds]

#include "platform/processes.hpp"
#include "service/install_processes.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Two listening sockets on loopback, then sleep until killed.
[[noreturn]] void idle_listener(int ready) {
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one for each socket
        // and the many children don't collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
    }
    char byte = 1;
    // Written only after both sockets are set up, so a byte in the pipe tells main() that this
    // process is ready to be found.
    [[maybe_unused]] auto n = ::write(ready, &byte, 1);
    for (;;) ::pause();
}

pid_t start(const std::vector<std::string>& argv_text, int ready) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // An empty argument list keeps the forked child as an idle listener, which never returns.
    // Otherwise the child becomes the given program.
    if (argv_text.empty()) idle_listener(ready);
    std::vector<char*> argv;
    for (const auto& arg : argv_text) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit skips the exit handlers and stdio buffers copied from
    // the parent.
    std::_Exit(127);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    // The copy of this program started below comes in here, with the number of the pipe's write
    // end as its argument.
    if (argc == 3 && std::string(argv[1]) == "--listen") idle_listener(std::atoi(argv[2]));
    // At least one round, since both times are divided by it; text that is no number counts as 0
    // and becomes 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    char folder_template[] = "/tmp/tessaline-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(folder_template);
    std::filesystem::create_directories(root / "versions/0.6.0");
    std::filesystem::create_directory_symlink("versions/0.6.0", root / "current");
    const auto program = root / "versions/0.6.0/tessaline-core";
    // The running benchmark is copied under the server's name, so that one process has its
    // executable inside the install folder.
    std::filesystem::copy_file("/proc/self/exe", program);

    int ready[2];
    // Made without close-on-exec, so the write end stays open under the same number in the program
    // that execv starts.
    if (::pipe(ready) != 0) return 1;
    std::vector<pid_t> children;
    for (int i = 0; i < 200; ++i) children.push_back(start({}, ready[1]));
    children.push_back(start({program.string(), "--listen", std::to_string(ready[1])}, ready[1]));
    // One byte comes from each of the 201 children, in whatever order they get ready; timing
    // starts after the last.
    for (std::size_t i = 0; i < children.size(); ++i) {
        char byte;
        if (::read(ready[0], &byte, 1) != 1) return 1;
    }

    std::size_t found_ports = 0;
    auto begin = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Reset each round, so the final figure is the ports of one answer and not a sum.
        found_ports = 0;
        for (auto id : tessaline::find_install_processes(root, {"tessaline-core", "tessaline-app"}))
            found_ports += tessaline::platform::listening_ports_of_process(id).size();
    }
    const double ours = ms_since(begin) / rounds;

    begin = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        FILE* ss = ::popen("ss -Hltnp", "r");
        char line[4096];
        // Reads the output to its end, so that the time covers the whole answer, along with
        // starting the shell and ss.
        while (ss && std::fgets(line, sizeof line, ss)) {
        }
        if (ss) ::pclose(ss);
    }
    const double theirs = ms_since(begin) / rounds;

    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(root);

    std::printf("install processes and ports (/proc): %.2f ms per answer (%zu ports found)\n", ours, found_ports);
    std::printf("ss -Hltnp:                           %.2f ms per answer\n", theirs);
    std::printf("ratio (ours / ss):                   %.2f\n", ours / theirs);
    // The install's one process holds two listening sockets, so any other count fails the run.
    return found_ports == 2 ? 0 : 1;
}
