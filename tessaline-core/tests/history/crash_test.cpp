// The history under a writer that is killed at random moments, and under
// strace: no stored program or reported run is lost, and every rename into
// "programs" and "history" is durable before the writer reports it.

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "history/native_stores.hpp"
#include "history/past_runs.hpp"
#include "history/run_file.hpp"
#include "history_fixture.hpp"

namespace tessaline::history {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;

const std::string kWriter = TESSALINE_BINARY_DIR "/testing/tessaline-history-writer";

// A child process whose standard output is read line by line.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) kill_and_wait();
        ::close(out_);
    }
    int kill_and_wait() {
        ::kill(pid_, SIGKILL);
        return wait();
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // Everything it printed up to now (or to its end), after what an earlier
    // read_through_line took in.
    std::string read_all() {
        std::string text = std::move(taken_);
        taken_.clear();
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    // Blocks until it has printed a whole line that starts with `prefix` (or
    // has ended); what it read stays for read_all.
    bool read_through_line(std::string_view prefix) {
        char buffer[4096];
        for (;;) {
            for (std::size_t start = 0, end; (end = taken_.find('\n', start)) != std::string::npos; start = end + 1) {
                if (std::string_view(taken_).substr(start, end - start).starts_with(prefix)) return true;
            }
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            taken_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string taken_;
};

struct Printed {
    std::vector<std::string> runs;
    std::vector<std::string> programs;
};

// Only complete lines count: a line cut by the kill was not reported.
Printed parse_output(const std::string& text) {
    Printed printed;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;
        std::istringstream words(line);
        std::string kind, first;
        words >> kind >> first;
        if (kind == "run") printed.runs.push_back(first);
        if (kind == "program") printed.programs.push_back(first);
    }
    return printed;
}

// Reopens the stores as the next start would and checks what they hold.
void check_reopened(const std::filesystem::path& data_dir, const std::vector<std::string>& reported_runs) {
    auto stores = open_native_stores(data_dir);
    ASSERT_TRUE(stores) << stores.error().chain();
    HistoryStore& history = *stores->history;
    for (const auto& id : reported_runs) {
        ASSERT_TRUE(find_history_record(history, id)) << "reported run " << id << " is not indexed";
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir / "history" / "jobs", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".json")) continue;
        auto file = read_record_of(read_file(entry.path()));
        ASSERT_TRUE(file) << name << ": " << file.error().text();
        ASSERT_TRUE(find_history_record(history, file->record.id)) << "run file " << name << " is not indexed";
        auto job = read_history_job(history, file->record.id);
        ASSERT_TRUE(job && *job) << "run file " << name << " does not read back";
    }
    for (const auto& record : history_records_newest_first(history)) {
        for (const auto& name : kept_programs(record)) {
            const auto path = job::program_path(stores->programs->folder(), name);
            ASSERT_TRUE(std::filesystem::exists(path)) << "kept program " << name << " of run " << record.id << " is gone";
            EXPECT_EQ(tessaline::testing::sha256_of(read_file(path)), name);
        }
    }
}

TEST(HistoryCrash, AWriterKilledAtRandomMomentsLosesNoReportedRunOrKeptProgram) {
    ASSERT_TRUE(std::filesystem::exists(kWriter)) << kWriter;
    TempDir dir;
    std::mt19937 random(20261216);
    std::vector<std::string> reported;
    for (int round = 1; round <= 8; ++round) {
        Child writer({kWriter, dir.path().string(), std::to_string(round)});
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(random)));
        const int status = writer.kill_and_wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in round " << round;
        const Printed printed = parse_output(writer.read_all());
        reported.insert(reported.end(), printed.runs.begin(), printed.runs.end());
        check_reopened(dir.path(), reported);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // A random moment on a slow machine may come before any run: the last
    // writer dies right after it reports one, so a reported run is always
    // among those checked.
    Child writer({kWriter, dir.path().string(), "9"});
    ASSERT_TRUE(writer.read_through_line("run ")) << "the last writer ended without reporting a run";
    ASSERT_TRUE(WIFSIGNALED(writer.kill_and_wait()));
    const Printed printed = parse_output(writer.read_all());
    ASSERT_FALSE(printed.runs.empty());
    reported.insert(reported.end(), printed.runs.begin(), printed.runs.end());
    check_reopened(dir.path(), reported);
}

bool strace_works() {
    return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

// The first two quoted strings of a line.
std::vector<std::string> quoted_strings(const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (out.size() < 2) {
        const auto open = line.find('"', at);
        if (open == std::string::npos) break;
        const auto close = line.find('"', open + 1);
        if (close == std::string::npos) break;
        out.push_back(line.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return out;
}

// The path strace shows for the first descriptor argument: "fsync(3</a/b>)".
std::string fd_path(const std::string& line) {
    const auto open = line.find('<');
    const auto close = line.find(">)", open);
    if (open == std::string::npos || close == std::string::npos) return {};
    return line.substr(open + 1, close - open - 1);
}

TEST(HistoryPowerLoss, EveryRenameFollowsAFileSyncAndPrecedesAFolderSyncBeforeItIsReported) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (ptrace is refused)";
    ASSERT_TRUE(std::filesystem::exists(kWriter)) << kWriter;
    TempDir dir;
    const auto data = std::filesystem::canonical(dir.path()) / "data";
    std::filesystem::create_directories(data);
    const auto trace = dir / "trace.txt";
    // A leak checker cannot run under ptrace; a sanitized writer leaves it off.
    Child writer({"/usr/bin/strace", "-f", "-y", "-s", "4096", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", trace.string(), "-e",
                  "trace=fsync,fdatasync,rename,renameat,renameat2,write", kWriter, data.string(), "1", "6"});
    const Printed printed = parse_output(writer.read_all());
    const int status = writer.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(trace);
    ASSERT_EQ(printed.runs.size(), 6u);

    const std::string programs = (data / "programs").string() + "/";
    const std::string history = (data / "history").string() + "/";
    std::set<std::string> synced;           // files synced since their last rename
    std::set<std::string> pending_folders;  // folders owed a sync
    std::size_t renames = 0;
    std::istringstream in(read_file(trace));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" = -1") != std::string::npos) continue;
        if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) {
            const std::string path = fd_path(line);
            synced.insert(path);
            pending_folders.erase(path);
        } else if (line.find("rename") != std::string::npos) {
            const auto paths = quoted_strings(line);
            ASSERT_EQ(paths.size(), 2u) << line;
            const std::string& to = paths[1];
            if (!to.starts_with(programs) && !to.starts_with(history)) continue;
            ++renames;
            EXPECT_TRUE(synced.contains(paths[0])) << "renamed without a sync of the file: " << line;
            synced.erase(paths[0]);
            pending_folders.insert(std::filesystem::path(to).parent_path().string());
        } else if (line.find("write(1<") != std::string::npos) {
            EXPECT_TRUE(pending_folders.empty()) << "reported before its folder was synced: " << line << " ("
                                                 << *pending_folders.begin() << ")";
        }
    }
    EXPECT_TRUE(pending_folders.empty());
    // A program, its run file and the index per run.
    EXPECT_GE(renames, 3u * 6u);
}

}  // namespace
}  // namespace tessaline::history
