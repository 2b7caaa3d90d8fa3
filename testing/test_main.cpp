// The entry of every GoogleTest program. The program runs with a home folder
// of its own, removed when it ends: the server makes its watch folder (and
// reads its default settings file) there, and a test must never leave files
// in, or read them from, the home of whoever runs it. XDG_CONFIG_HOME goes
// too, so the user's configuration folder follows the private home. A test
// that needs another home sets HOME itself.
//
// Like the shipped programs, the tests ignore SIGPIPE: the code under test
// reads a write to a peer that has gone (a driver that exited, a closed
// socket) as an error value, and the signal would end the whole program in
// its place, on a loaded machine where the peer happens to go first.

#include <gtest/gtest.h>

#include <tessaline/testing/temp_dir.hpp>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const tessaline::testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    return RUN_ALL_TESTS();
}
