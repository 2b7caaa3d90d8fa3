#include "build_version.hpp"

#include "state/app_state.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace tessaline {
namespace {

// The version the project's CMakeLists.txt declares, read from the tree.
std::string project_version() {
    std::ifstream in(TESSALINE_SOURCE_DIR "/CMakeLists.txt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string lists = text.str();
    std::smatch found;
    if (!std::regex_search(lists, found, std::regex(R"(project\(tessaline VERSION ([0-9][0-9A-Za-z.+-]*))"))) return {};
    return found[1];
}

// A release bumps the project's version alone: the updater must then believe
// it runs that release, or it would offer itself the release it runs.
TEST(BuildVersion, EveryReaderTakesTheProjectsVersion) {
    const std::string version = project_version();
    ASSERT_FALSE(version.empty()) << "no project version in CMakeLists.txt";
    EXPECT_EQ(kVersion, version);
    EXPECT_EQ(update::UpdaterConfig{}.server_version, version);
    EXPECT_EQ(ServerInfo{}.version, version);
    EXPECT_EQ(kUserAgent, "tessaline-core/" + version);
}

}  // namespace
}  // namespace tessaline
