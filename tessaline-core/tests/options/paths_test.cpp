/*
 * Checks that the data folder follows the configuration file and that taking over an earlier
 * install is written to the log. The log test runs each case in a child process and reads the file
 * back afterwards.
 */
#include "options/paths.hpp"

#include "logging/logging.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tessaline/testing/temp_dir.hpp>
#include <unistd.h>

namespace tessaline {
namespace {

TEST(DataDir, FollowsTheConfigurationFile) {
    // The data folder is the parent of the configuration path. A bare file name gives an empty
    // path, while "/" and an empty configuration, which have no usable parent, give ".".
    struct Case {
        const char* config;
        const char* dir;
    } cases[] = {{"/home/a/cnc/my.json", "/home/a/cnc"}, {"my.json", ""}, {"/", "."}, {"", "."}, {"a/b/.cncrc", "a/b"}};
    for (const auto& c : cases) {
        RunArgs args;
        args.config = c.config;
        EXPECT_EQ(data_dir(args), c.dir) << c.config;
        EXPECT_EQ(config_path(args), c.config);
    }
}

TEST(DataDir, DefaultIsTheProfileFolder) {
    const char* saved = std::getenv("HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(default_config_path(), "/home/someone/.cncrc");
    // Without a configuration the folder is derived from the default path, so both follow HOME.
    EXPECT_EQ(data_dir(RunArgs{}), "/home/someone");
    if (saved) ::setenv("HOME", saved, 1);
}

TEST(LogTakeOver, OneRecordPerPathOrOneWarning) {
    // A list of paths gives one INFO record per path, and an empty list gives none. An error gives
    // a single WARN.
    struct Case {
        TakeOverOutcome outcome;
        std::vector<std::string> records;
    } cases[] = {
        {std::vector<std::filesystem::path>{}, {}},
        {std::vector<std::filesystem::path>{"/old/.cncrc", "/old/caf\xe9.json"},
         {"  INFO tessaline_core::paths: took over /old/.cncrc from the earlier install",
          // Not valid UTF-8: shown with the replacement character.
          "  INFO tessaline_core::paths: took over /old/caf\xef\xbf\xbd.json from the earlier install"}},
        {Error("no access"), {"  WARN tessaline_core::paths: could not take over the earlier install: no access"}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const auto path = dir / "server.log";
        // Logging is set up once per process: each case logs in a child.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::unsetenv("SPDLOG_LEVEL");
            init_logging(0, path);
            log_take_over(c.outcome);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Zero means the child ended normally with code 0; a crash or a signal would leave another
        // value.
        ASSERT_EQ(status, 0);
        std::vector<std::string> records;
        // No file is treated like an empty one, which suits the case that logs nothing.
        if (std::filesystem::exists(path)) {
            const std::string text = testing::read_file(path);
            for (std::size_t start = 0; start < text.size();) {
                const auto end = text.find('\n', start);
                // From the level column on: the timestamp is the same width in every record.
                records.push_back(text.substr(start + 27, end - start - 27));
                start = end + 1;
            }
        }
        EXPECT_EQ(records, c.records);
    }
}

}  // namespace
}  // namespace tessaline
