// A systemctl for the tests of the service commands, which must never reach
// the real systemd. It journals each call's arguments as a JSON array on one
// line of $TESSALINE_FAKE_SYSTEMCTL_JOURNAL and keeps each unit's state as
// files in the folder $TESSALINE_FAKE_SYSTEMCTL_STATE:
//
//   <unit>.active        ActiveState ("inactive" when missing)
//   <unit>.deactivating  N: the next N queries answer "deactivating"
//   <unit>.enabled       "enabled" or "disabled"
//   <unit>.pid           the main process of a started unit
//   <unit>.output        what the main process wrote
//   <unit>.status        its exit status once it ended
//   <unit>.exits         the exit status of every run, one a line
//   exit-<verb>          an exit code that every call of verb ends with
//
// LoadState is "loaded" while the unit file is in $TESSALINE_TEST_UNIT_DIR.
// "start" runs the unit's ExecStart under a supervisor of its own with a
// NOTIFY_SOCKET: READY=1 makes the unit "active", STOPPING=1
// "deactivating", its end "inactive" (exit status 0) or "failed". "stop"
// sends SIGTERM to the main process and, without --no-block, waits for its end.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The environment is read again at every call, and the working directory stands in when the
// variable is unset.
fs::path state_dir() {
    const char* dir = std::getenv("TESSALINE_FAKE_SYSTEMCTL_STATE");
    return dir ? fs::path(dir) : fs::path(".");
}

fs::path unit_dir() {
    const char* dir = std::getenv("TESSALINE_TEST_UNIT_DIR");
    return dir ? fs::path(dir) : fs::path(".");
}

// Gives nullopt when the file cannot be opened, which callers tell apart from an empty file, read
// as "". Newlines and spaces at the end are dropped, so a state file written with a final newline
// still compares equal to a bare word such as "active".
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Other processes poll these files while they change. Writing beside the target and renaming over
// it lets a reader find either the old text or the new one, not a half-written file.
void write_text(const fs::path& path, const std::string& text) {
    fs::path temp = path;
    temp += ".part";
    {
        // The inner block ends the stream's life, so its bytes are flushed before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temp, path);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void journal(const std::vector<std::string>& args) {
    const char* path = std::getenv("TESSALINE_FAKE_SYSTEMCTL_JOURNAL");
    if (!path) return;
    std::string line = "[";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + json_string(args[i]);
    line += "]\n";
    // O_APPEND and a single write for the whole line let calls that run at the same time add to
    // the journal without overwriting each other.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// ExecStart's words, as systemd reads them.
std::vector<std::string> exec_words(const std::string& line) {
    // A double quote opens a quoted word only at the word's start. For example, /bin/a "x \"y"
    // 100%% gives three words: /bin/a, then x "y, then 100%. An empty pair of quotes gives an
    // empty word.
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string word;
        bool quoted = line[i] == '"';
        if (quoted) ++i;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (quoted && c == '"') {
                ++i;
                break;
            }
            if (!quoted && c == ' ') break;
            if (quoted && c == '\\' && i + 1 < line.size()) {
                word += line[++i];
                continue;
            }
            // A doubled % or $ stands for one: the first is skipped and the second appended. A
            // lone one is kept as it is.
            if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) ++i;
            word += c;
        }
        words.push_back(word);
    }
    return words;
}

// The first line that begins with the key wins, and 10 is the key's length. A missing file and a
// missing line both give nullopt; an empty value gives an empty list, which start refuses as well.
std::optional<std::vector<std::string>> exec_start(const std::string& unit) {
    std::ifstream in(unit_dir() / unit);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("ExecStart=")) return exec_words(line.substr(10));
    return std::nullopt;
}

std::string active_state(const std::string& unit) { return read_text(state_dir() / (unit + ".active")).value_or("inactive"); }

bool ended(const std::string& state) { return state == "inactive" || state == "failed"; }

// The supervisor: runs the main process with a notify socket, follows its
// reports and its end. Never returns.
[[noreturn]] void supervise(const std::string& unit, const std::vector<std::string>& words) {
    ::setsid();
    const fs::path socket_path = state_dir() / (unit + ".notify");
    // A socket file left by an earlier run would make bind fail.
    fs::remove(socket_path);
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);

    const fs::path output = state_dir() / (unit + ".output");
    // The fork comes after the bind, so the main process cannot report before the socket exists,
    // and before the reports thread starts, so the child is copied from a process with one thread.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; the supervisor then records 127 and the unit ends as
        // "failed".
        std::_Exit(127);
    }
    write_text(state_dir() / (unit + ".pid"), std::to_string(pid));

    // Capturing by reference holds although the thread is detached, because this function never
    // returns and its locals last until the process exits.
    std::thread reports([&] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::string message(buffer, static_cast<std::size_t>(n));
            std::size_t at = 0;
            // One datagram may carry several assignments, one a line: "READY=1\nSTATUS=up" is cut
            // into two lines, of which only the first has an effect.
            while (at < message.size()) {
                auto end = message.find('\n', at);
                std::string line = message.substr(at, end == std::string::npos ? std::string::npos : end - at);
                // A report read once the end is on record is ignored, so that it does not bring a
                // finished unit back to life.
                if (line == "READY=1" && !ended(active_state(unit))) write_text(state_dir() / (unit + ".active"), "active");
                if (line == "STOPPING=1" && !ended(active_state(unit)))
                    write_text(state_dir() / (unit + ".active"), "deactivating");
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
    });
    reports.detach();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as 128 plus its number: a main process that SIGTERM (15) kills
    // outright gives 143, hence "failed".
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    write_text(state_dir() / (unit + ".status"), std::to_string(code));
    {
        std::ofstream exits(state_dir() / (unit + ".exits"), std::ios::app);
        exits << code << '\n';
    }
    fs::remove(state_dir() / (unit + ".pid"));
    // Written last, because stop waits on this file: once it shows the end, the status, the list
    // of exits and the removal of the pid file are already in place.
    write_text(state_dir() / (unit + ".active"), code == 0 ? "inactive" : "failed");
    std::_Exit(0);
}

void wait_until(const std::string& unit, bool (*done)(const std::string&)) {
    while (!done(active_state(unit))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int start(const std::string& unit, bool block) {
    if (!fs::exists(unit_dir() / unit)) {
        std::fprintf(stderr, "Failed to start %s: Unit %s not found.\n", unit.c_str(), unit.c_str());
        return 5;
    }
    // A unit that is starting, running or stopping is left alone, and the call succeeds without a
    // second process.
    if (!ended(active_state(unit))) return 0;
    auto words = exec_start(unit);
    if (!words || words->empty()) return 1;
    fs::remove(state_dir() / (unit + ".status"));
    // Must come before the fork. Otherwise the wait below could see the state of the previous run
    // and return at once.
    write_text(state_dir() / (unit + ".active"), "activating");
    pid_t pid = ::fork();
    if (pid == 0) {
        // The middle process exits immediately, so the waitpid below returns quickly and the
        // supervisor lives on after this command has ended.
        if (::fork() != 0) std::_Exit(0);
        // The supervisor lets go of the caller's streams; a test that reads this command's output
        // through a pipe would otherwise wait for its end as long as the unit runs.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        supervise(unit, *words);
    }
    ::waitpid(pid, nullptr, 0);
    // A main process that ends before READY=1 also ends this wait, since its state is then
    // "failed" or "inactive".
    if (block) wait_until(unit, [](const std::string& s) { return s != "activating"; });
    return 0;
}

int stop(const std::string& unit, bool block) {
    auto pid = read_text(state_dir() / (unit + ".pid"));
    // Without a pid file nothing is signalled, and the wait below returns at once if the unit has
    // already ended.
    if (pid && !pid->empty()) ::kill(std::stoi(*pid), SIGTERM);
    if (block) wait_until(unit, ended);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    journal(args);
    if (args.empty()) return 1;
    const std::string verb = args[0];
    // Checked after the journal entry and before any work: with 3 in exit-start, a start is
    // journalled and returns 3, but no unit is started.
    if (auto code = read_text(state_dir() / ("exit-" + verb))) return std::atoi(code->c_str());

    bool block = true;
    std::vector<std::string> units;
    std::vector<std::string> properties;
    bool after_dashes = false;
    // After "--" every word is a unit, even one that begins with a dash. Before it, options not
    // named here are skipped.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (after_dashes) units.push_back(args[i]);
        else if (args[i] == "--") after_dashes = true;
        else if (args[i] == "--no-block") block = false;
        else if (args[i].starts_with("--property=")) properties.push_back(args[i].substr(11));
        else if (!args[i].starts_with("-")) units.push_back(args[i]);
    }

    if (verb == "daemon-reload") return 0;
    if (units.empty()) return 1;
    const std::string unit = units[0];
    if (verb == "show") {
        for (const auto& property : properties) {
            if (property == "LoadState") {
                std::printf("LoadState=%s\n", fs::exists(unit_dir() / unit) ? "loaded" : "not-found");
            } else if (property == "ActiveState") {
                std::string state = active_state(unit);
                const fs::path stuck = state_dir() / (unit + ".deactivating");
                // Each query uses up one: a file holding 2 makes two queries answer
                // "deactivating", and the third gives the real state. The .active file is not
                // touched, so waits in start and stop do not notice.
                if (auto left = read_text(stuck); left && std::atoi(left->c_str()) > 0) {
                    write_text(stuck, std::to_string(std::atoi(left->c_str()) - 1));
                    state = "deactivating";
                }
                std::printf("ActiveState=%s\n", state.c_str());
            }
        }
        return 0;
    }
    if (verb == "enable" || verb == "disable") {
        write_text(state_dir() / (unit + ".enabled"), verb == "enable" ? "enabled" : "disabled");
        return 0;
    }
    if (verb == "start") return start(unit, block);
    if (verb == "stop") return stop(unit, block);
    std::fprintf(stderr, "Unknown command verb %s.\n", verb.c_str());
    return 1;
}
