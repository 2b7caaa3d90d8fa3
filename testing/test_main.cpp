// The entry of every GoogleTest program. The program runs with a home folder
// of its own, removed when it ends: the server makes its watch folder (and
// reads its default settings file) there, and a test must never leave files
// in, or read them from, the home of whoever runs it. XDG_CONFIG_HOME goes
// too, so the user's configuration folder follows the private home. A test
// that needs another home sets HOME itself.

#include <gtest/gtest.h>

#include <tessaline/testing/temp_dir.hpp>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const tessaline::testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    return RUN_ALL_TESTS();
}
