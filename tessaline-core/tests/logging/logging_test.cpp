/*
 * Runs the process-wide logging set-up in forked children and then inspects what they left behind.
 * A child sets its environment, calls init_logging, logs and exits; the parent checks the exit
 * code first and then reads the log file or the redirected standard error. The exit code is the
 * only result passed back directly, so records are checked through files in a temporary folder.
 * Environment changes and redirections made in a child end with it.
 */
#include "logging/logging.hpp"

#include "logging/crash.hpp"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <tessaline/testing/temp_dir.hpp>
#include <unistd.h>

namespace tessaline {
namespace {

using testing::read_file;
using testing::TempDir;

// Logging is set up once per process, so each case runs in a child.
int in_child(const std::function<void()>& body) {
    // The child gets a copy of the parent's memory, so the body can use captured paths, but
    // changes it makes to captured variables are not seen by the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        // A panic becomes exit code 101, which lets the parent tell it from a normal end. _exit
        // skips exit handlers and static destructors, so records must have reached the file by the
        // time the body returns.
        try {
            body();
        } catch (const Panic&) {
            ::_exit(101);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void log_every_level() {
    // The order of targets and levels here fixes the order of the entries in the expected
    // summaries.
    for (const char* target : {"tessaline_core::run", "tessaline_core::http"}) {
        auto log = log_target(target);
        log->trace("trace");
        log->debug("debug");
        log->info("info");
        log->warn("warn");
        log->error("error");
    }
}

// "run:DEBUG" style summary of the records in a log file.
std::string summary(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // The text must end in a newline, since each round continues one past the newline it found.
    // Empty text gives an empty summary.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // The timestamp takes 27 characters and a space, so the level sits at 28 to 32 and the
        // target starts at 34. The search for the closing colon starts 16 further on, past the
        // length of "tessaline_core::", so that it does not stop at the double colon.
        const std::string level = line.substr(28, 5);
        const auto target = line.substr(34, line.find(':', 34 + 16) - 34);
        out += target.substr(target.rfind(':') + 1) + ":" + level.substr(level.find_first_not_of(' ')) + " ";
        start = end + 1;
    }
    return out;
}

TEST(InitLogging, LevelFromVerbosityOrTheFilterVariable) {
    struct Case {
        unsigned verbosity;
        const char* filter;  // nullptr: unset
        const char* records;
    } cases[] = {
        {0, nullptr, "run:INFO run:WARN run:ERROR http:INFO http:WARN http:ERROR "},
        {1, nullptr, "run:DEBUG run:INFO run:WARN run:ERROR http:DEBUG http:INFO http:WARN http:ERROR "},
        {2, nullptr, "run:TRACE run:DEBUG run:INFO run:WARN run:ERROR http:TRACE http:DEBUG http:INFO http:WARN http:ERROR "},
        {0, "error,tessaline_core::http=trace", "run:ERROR http:TRACE http:DEBUG http:INFO http:WARN http:ERROR "},
        {2, "warn", "run:WARN run:ERROR http:WARN http:ERROR "},
        // One bad directive: the filter is ignored as a whole.
        {1, "error,tessaline_core::http=loud", "run:DEBUG run:INFO run:WARN run:ERROR http:DEBUG http:INFO http:WARN http:ERROR "},
    };
    for (const auto& c : cases) {
        // A new folder for each row keeps the records of one case out of the next.
        TempDir dir;
        const auto path = dir / "logs/server.log";
        ASSERT_EQ(in_child([&] {
                      if (c.filter) ::setenv("SPDLOG_LEVEL", c.filter, 1);
                      else ::unsetenv("SPDLOG_LEVEL");
                      // The rows show that a valid filter variable replaces the verbosity in both
                      // directions: "warn" silences verbosity 2, and http=trace goes beyond
                      // verbosity 0.
                      init_logging(static_cast<std::uint8_t>(c.verbosity), path);
                      log_every_level();
                  }),
                  0);
        EXPECT_EQ(summary(read_file(path)), c.records) << c.verbosity << " " << (c.filter ? c.filter : "-");
    }
}

TEST(InitLogging, LoggersMadeBeforeTheSetUpGetItsFilter) {
    TempDir dir;
    const auto path = dir / "server.log";
    ASSERT_EQ(in_child([&] {
                  ::unsetenv("SPDLOG_LEVEL");
                  // The logger is made first and kept, so the debug record below passes only if
                  // the set-up also changes loggers that already exist.
                  auto early = log_target("tessaline_core::early");
                  early->info("dropped: logging is not set up yet");
                  init_logging(1, path);
                  early->debug("kept");
              }),
              0);
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("DEBUG tessaline_core::early: kept\n"), std::string::npos) << text;
}

TEST(InitLogging, SpdlogsOwnFunctionsLogToTheSameFile) {
    TempDir dir;
    const auto path = dir / "server.log";
    ASSERT_EQ(in_child([&] {
                  ::unsetenv("SPDLOG_LEVEL");
                  init_logging(0, path);
                  // No target is given here, so the record is filed under tessaline_core.
                  spdlog::warn("from a library {}", 1);
              }),
              0);
    EXPECT_NE(read_file(path).find(" WARN tessaline_core: from a library 1\n"), std::string::npos);
}

TEST(InitLogging, ASecondSetUpStopsTheProcess) {
    TempDir dir;
    const auto path = dir / "server.log";
    EXPECT_EQ(in_child([&] {
                  init_logging(0, path);
                  init_logging(0, path);
              }),
              101);
    // The first set-up stays in force, so the message of the panic ends up in its log file.
    EXPECT_NE(read_file(path).find("Unable to install global subscriber"), std::string::npos);
}

TEST(InitLogging, StandardErrorThatIsNotATerminalGetsNoColours) {
    TempDir dir;
    const auto path = dir / "stderr.txt";
    ASSERT_EQ(in_child([&] {
                  ::unsetenv("SPDLOG_LEVEL");
                  // Exit code 3 marks a failed redirection, so that it is not mistaken for a
                  // logging result.
                  if (!std::freopen(path.c_str(), "w", stderr)) ::_exit(3);
                  init_logging(0, std::nullopt);
                  // The escape character in the message is written as the text \x1b, so a raw one
                  // in the output could only come from colouring.
                  log_target("tessaline_core::run")->warn("plain \x1b[31m");
              }),
              0);
    const std::string text = read_file(path);
    EXPECT_NE(text.find(" WARN tessaline_core::run: plain \\x1b[31m\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(InitLogging, ACrashRecordSurvivesALogFileThatCannotBeOpened) {
    TempDir dir;
    const auto err = dir / "stderr.txt";
    // A plain file takes the place of the parent folder, so the log path cannot be created.
    testing::write_file(dir / "blocked", "a file where the log folder should be");
    EXPECT_EQ(in_child([&] {
                  if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(3);
                  init_logging(0, dir / "blocked/server.log");
                  panic("lost?");
              }),
              101);
    const std::string text = read_file(err);
    EXPECT_NE(text.find("cannot write the log file"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR tessaline_core::crash: panic in thread 'main' at "), std::string::npos) << text;
}

}  // namespace
}  // namespace tessaline
