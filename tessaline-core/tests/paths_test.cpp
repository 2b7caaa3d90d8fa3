/*
 * Checks that the data folder is the one holding the configuration file, and that without a
 * configured path both come from HOME.
 */
#include "paths.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(DataDir, FollowsTheConfigurationFile) {
    struct Case {
        const char* config;
        // A bare file name gives an empty path, whereas "/" and "" both give ".".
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
    EXPECT_EQ(data_dir(RunArgs{}), "/home/someone");
    if (saved) ::setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace tessaline
