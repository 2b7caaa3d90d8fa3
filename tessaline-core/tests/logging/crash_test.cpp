/*
 * Checks the record a crashing process leaves: a line with the thread, place and message, a line
 * describing the program, then one line per stack frame. Since a crash ends the process, most
 * tests crash a forked child and have the parent examine its exit status and its log file or
 * standard error. Exit status 101 means that the crash was recorded and the process ended in the
 * intended way. The last two tests capture and format a record in the test process itself, without
 * crashing.
 */
#include "logging/crash.hpp"

#include "logging/logging.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex>
#include <sys/wait.h>
#include <tessaline/testing/temp_dir.hpp>
#include <thread>
#include <unistd.h>

namespace tessaline {
namespace {

using testing::read_file;
using testing::TempDir;

// Runs body in a child process whose logging goes to log_path and returns its
// exit status; the parent's logging stays untouched.
int run_child(const std::filesystem::path& log_path, const std::function<void()>& body) {
    // The child works on its own copy of the process, so the logging it sets up and the damage
    // body does stay there.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The try block also covers init_logging, which itself panics when the test switch is set.
        // A Panic on the child's main thread ends here; one thrown on another thread cannot be
        // caught here.
        try {
            init_logging(0, log_path);
            body();
        } catch (const Panic&) {
            ::_exit(101);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit statuses reach at most 255, so adding 1000 keeps deaths by signal apart from them:
    // SIGSEGV, number 11 on Linux, would give 1011.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Splits at line feeds. A final line feed adds no empty line, so "a\nb" and "a\nb\n" both give
// two, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // Without a further line feed, end is npos and the length is huge; substr cuts it to what
        // is left.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBacktraceIntercepted = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The call has a condition of its own because a
// preprocessor without it could not parse the expression.
constexpr bool kBacktraceIntercepted = true;
#else
constexpr bool kBacktraceIntercepted = false;
#endif
#else
constexpr bool kBacktraceIntercepted = false;
#endif

// Kept from being folded into a loop, so that every level is a real frame.
[[gnu::noinline]] int recurse(int depth, const std::function<void()>& at_bottom) {
    // Being volatile and read after the inner call, this value keeps the call from becoming a tail
    // call, which would reuse the frame.
    volatile int here = depth;
    if (depth == 0) {
        at_bottom();
        return 0;
    }
    int below = recurse(depth - 1, at_bottom);
    asm volatile("" ::: "memory");
    return below + here;
}

TEST(CrashHook, TestPanicSwitchWritesTheRecordAndExits101) {
    TempDir dir;
    ::setenv("TESSALINE_TEST_PANIC", "1", 1);
    // The switch is set in the parent and inherited through fork. The body is empty, so the panic
    // can only come from init_logging, as the logging.cpp in the expected line shows.
    const int status = run_child(dir / "server.log", [] {});
    ::unsetenv("TESSALINE_TEST_PANIC");
    EXPECT_EQ(status, 101);
    const auto lines = lines_of(read_file(dir / "server.log"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR tessaline_core::crash: )"
                                              R"(panic in thread 'main' at .*logging\.cpp:\d+:\d+: )"
                                              R"(TESSALINE_TEST_PANIC=1: deliberate panic, to test crash reports)")))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(crash program=tessaline_core_tests version=0\.6\.0 )"
                                              R"(platform=linux-(x64|arm64) build-id=[0-9a-f]+ base=0x[0-9a-f]+)")))
        << lines[1];
    // The first frame is the one that captured the stack, in the program;
    // a sanitizer intercepts backtrace(), which puts its own runtime's frame
    // first and the program's second.
    const std::size_t first = kBacktraceIntercepted ? 1 : 0;
    // Two lines precede the frames. With a sanitizer the frame of interest is the second one, so
    // four lines are needed instead of three.
    ASSERT_GE(lines.size(), 3u + first);
    if (kBacktraceIntercepted) {
        EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(crash frame 0 0x[0-9a-f]+)"))) << lines[2];
    }
    EXPECT_TRUE(std::regex_match(lines[2 + first],
                                 std::regex(fmt::format(R"(crash frame {} tessaline_core_tests\+0x[0-9a-f]+)", first))))
        << lines[2 + first];
}

TEST(CrashHook, OtherValuesOfTheTestSwitchDoNothing) {
    // Only exactly "1" sets off the panic; a leading zero or a trailing space is enough to prevent
    // it.
    for (const char* value : {"true", "01", "1 ", "0", ""}) {
        TempDir dir;
        ::setenv("TESSALINE_TEST_PANIC", value, 1);
        const int status = run_child(dir / "server.log", [] {});
        ::unsetenv("TESSALINE_TEST_PANIC");
        EXPECT_EQ(status, 0) << '"' << value << '"';
        // The log file appears only once something is written, so its absence shows that nothing
        // was logged.
        EXPECT_FALSE(std::filesystem::exists(dir / "server.log"));
    }
}

TEST(CrashHook, EveryKindOfFatalErrorLeavesARecord) {
    struct Case {
        const char* name;
        // Runs in the child. Cases that use a thread let the error escape from it, so the process
        // ends through std::terminate and not through the handler in run_child.
        std::function<void()> body;
        // A panic carries its source position, while exceptions, terminate and signals have none
        // and show an unknown place. In the last case the line feed must come out as a backslash
        // and an n, so a message cannot start a line that looks like another record.
        const char* first_line;  // regex of the message part
    } cases[] = {
        {"panic on a named thread",
         [] {
             std::thread worker([] {
                 pthread_setname_np(pthread_self(), "worker");
                 panic(fmt::format("bad value {}", 42));
             });
             worker.join();
         },
         R"(panic in thread 'worker' at .*crash_test\.cpp:\d+:\d+: bad value 42)"},
        {"panic on an unnamed thread", [] { std::thread([] { panic("x"); }).join(); },
         R"(panic in thread '<unnamed>' at .*: x)"},
        {"uncaught exception", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); },
         R"(panic in thread '<unnamed>' at <unknown>: uncaught exception: boom)"},
        {"uncaught non-exception", [] { std::thread([] { throw 7; }).join(); },
         R"(panic in thread '<unnamed>' at <unknown>: \(no message\))"},
        {"terminate", [] { std::terminate(); },
         R"(panic in thread 'main' at <unknown>: terminate called without an active exception)"},
        {"segmentation fault", [] { std::raise(SIGSEGV); },
         R"(panic in thread 'main' at <unknown>: fatal signal SEGV.*)"},
        {"abort", [] { std::abort(); }, R"(panic in thread 'main' at <unknown>: fatal signal ABRT.*)"},
        {"forged lines in the message", [] { panic("a\n2025-01-01T00:00:00.000000Z  INFO x: y"); },
         R"(panic in thread 'main' at .*: a\\n2025-01-01T00:00:00\.000000Z  INFO x: y)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        EXPECT_EQ(run_child(dir / "server.log", c.body), 101) << c.name;
        const auto lines = lines_of(read_file(dir / "server.log"));
        ASSERT_GE(lines.size(), 2u) << c.name;
        // The first colon followed by a space comes right after the log target, since the colons
        // in the time and in the target's name have no space behind them. What follows starts with
        // "panic in thread".
        const auto message = lines[0].substr(lines[0].find(": ") + 2);
        EXPECT_TRUE(std::regex_match(message, std::regex(c.first_line))) << c.name << ": " << lines[0];
        EXPECT_TRUE(lines[1].starts_with("crash program=")) << c.name;
    }
}

TEST(CrashHook, DeepStacksGiveExactly128Frames) {
    TempDir dir;
    // Depth 300 makes 301 nested calls, well over the limit of 128 frames. Frames are numbered
    // from 0, so the last one is 127.
    EXPECT_EQ(run_child(dir / "server.log", [] { recurse(300, [] { panic("deep"); }); }), 101);
    const auto lines = lines_of(read_file(dir / "server.log"));
    ASSERT_EQ(lines.size(), 2u + 128u);
    EXPECT_TRUE(lines.back().starts_with("crash frame 127 ")) << lines.back();
}

TEST(CrashHook, WithoutALogFileTheRecordGoesToStandardErrorOnce) {
    TempDir dir;
    const auto err_path = dir / "stderr.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Redirected before logging is set up, so that the logger starts out with the file as its
        // standard error.
        FILE* err = std::freopen(err_path.c_str(), "w", stderr);
        (void)err;
        init_logging(0, std::nullopt);
        try {
            panic("to the console");
        } catch (const Panic&) {
            ::_exit(101);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 101);
    const auto text = read_file(err_path);
    // First and last occurrence are the same, so there is at most one; the next check makes sure
    // there is one at all.
    EXPECT_EQ(text.find("panic in thread"), text.rfind("panic in thread"));
    EXPECT_NE(text.find("ERROR tessaline_core::crash: panic in thread 'main'"), std::string::npos) << text;
    // No escape character means no colour codes, as standard error is a file here and not a
    // terminal.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Standard error is a pipe that is full and never read: the record's write
// never returns, and the alarm ends the process rather than leave it hanging.
TEST(CrashHook, ARecordThatCannotBeWrittenDoesNotKeepTheProcessAlive) {
    // Forks directly, because run_child waits without a time limit and would hang along with the
    // child.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(2);
        // Non-blocking mode lets the loop fill the pipe and stop at the first write that finds no
        // room. Restoring the flags makes the next write block. The child keeps the reading end
        // open itself, so that write waits instead of failing with a broken pipe.
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        const char block[4096] = {};
        while (::write(STDERR_FILENO, block, sizeof block) > 0) {
        }
        ::fcntl(STDERR_FILENO, F_SETFL, flags);
        init_logging(0, std::nullopt);
        std::raise(SIGSEGV);
        ::_exit(0);
    }
    // Without the alarm the child would never end: it is given far longer
    // than the alarm's time, then killed.
    int status = 0;
    pid_t ended = 0;
    // Polls up to 600 times with 50 ms between, about 30 seconds. With WNOHANG, waitpid returns 0
    // while the child is still running.
    for (int waited = 0; waited < 600 && ended == 0; ++waited) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the crashed process did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGALRM);
}

TEST(CrashRecord, AddressesInsideTheImageAreOffsetsFromItsBase) {
    const CrashRecord record = capture_crash_record("m", "f.cpp:1:2");
    ASSERT_TRUE(record.image);
    ASSERT_FALSE(record.frames.empty());
    const auto lines = lines_of(format_crash_record(record));
    ASSERT_EQ(lines.size(), 2 + record.frames.size());
    // Frames in shared libraries have no program prefix and are skipped. Counting the others keeps
    // the test from passing without having compared anything.
    std::size_t inside = 0;
    for (std::size_t i = 0; i < record.frames.size(); ++i) {
        const std::string prefix = fmt::format("crash frame {} {}+", i, record.program);
        if (!lines[2 + i].starts_with(prefix)) continue;
        ++inside;
        // With a base of 0x400000, a frame at 0x401a2c is written as +0x1a2c, and adding the base
        // must give the captured address again. In base 16, stoull accepts the leading 0x.
        const auto offset = std::stoull(lines[2 + i].substr(prefix.size()), nullptr, 16);
        EXPECT_EQ(record.image->base + offset, record.frames[i]);
    }
    EXPECT_GT(inside, 0u);
}

TEST(CrashRecord, WithoutAnImageEverythingIsUnknownAndFramesArePlain) {
    // The build id and the base both come from the image, so leaving that out makes both unknown.
    // Without a base there is nothing to subtract, and the addresses appear in full.
    CrashRecord record{"main", "a.cpp:1:1", "m", "prog", "0.6.0", "linux-x64", std::nullopt, {0x10, 0xabc}};
    EXPECT_EQ(format_crash_record(record),
              "panic in thread 'main' at a.cpp:1:1: m\n"
              "crash program=prog version=0.6.0 platform=linux-x64 build-id=unknown base=unknown\n"
              "crash frame 0 0x10\n"
              "crash frame 1 0xabc");
}

}  // namespace
}  // namespace tessaline
