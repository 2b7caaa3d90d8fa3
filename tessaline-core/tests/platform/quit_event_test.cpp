/*
 * Exercises a quit request that one process sets and others see, kept as a single byte in a file:
 * "0" for not set, "1" for set. Setting works only while some process holds the event, and a "1"
 * left without a holder is stale and reset when its owner next opens it. The fixture directs the
 * event to a fresh folder, and forked children stand in for other programs, reporting 0 when they
 * saw what was expected.
 */
#include "platform/quit_event.hpp"

#include "tessaline/testing/temp_dir.hpp"
#include "test_hooks.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaline::platform {
namespace {

class QuitEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_hooks_built()) GTEST_SKIP() << "needs a build with test hooks";
        ::setenv("TESSALINE_TEST_IPC_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TESSALINE_TEST_IPC_DIR"); }

    // Reads the file directly, because opening the event through QuitEvent could itself reset a
    // stale byte.
    std::string state_byte() const {
        std::ifstream in(quit_event_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs `body` in a child process and gives its exit status, so that the
    // event is seen across processes as the tray and the update step see it.
    static int in_child(auto body) {
        const pid_t child = ::fork();
        // _exit keeps the child from returning into the test runner and from flushing output
        // buffers copied from the parent.
        if (child == 0) ::_exit(body());
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal gives -1, which cannot pass for the expected 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testing::TempDir dir_;
};

TEST_F(QuitEventTest, AHolderSeesAnotherProcessSetIt) {
    auto event = QuitEvent::create_or_open();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->is_set());
    EXPECT_EQ(quit_event_path(), dir_.path() / "TessalineServerQuit");
    EXPECT_EQ(state_byte(), "0");

    EXPECT_EQ(in_child([] { return open_and_set_quit_event() ? 0 : 1; }), 0);
    EXPECT_TRUE(event->is_set());
}

TEST_F(QuitEventTest, WithoutAHolderSettingFails) {
    auto missing = open_and_set_quit_event();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("cannot open"), std::string::npos);

    { auto event = QuitEvent::create_or_open(); ASSERT_TRUE(event); }
    // The file outlives its holder, so this time it can be opened and the failure is the missing
    // holder instead.
    auto unheld = open_and_set_quit_event();
    ASSERT_FALSE(unheld);
    EXPECT_NE(unheld.error().message().find("no program holds"), std::string::npos);
    EXPECT_EQ(state_byte(), "0");
}

TEST_F(QuitEventTest, ASecondHolderKeepsTheStateAndTheLastOneLeavingMakesItStale) {
    auto first = QuitEvent::create_or_open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(open_and_set_quit_event());

    // Another tray program starting while the request stands quits too.
    EXPECT_EQ(in_child([] {
        auto second = QuitEvent::create_or_open();
        return second && second->is_set() ? 0 : 1;
    }), 0);
    // The child's holder has come and gone by now, and neither step may clear the standing
    // request.
    EXPECT_TRUE(first->is_set());

    first.reset();
    // Leaving does not clear the byte; the next create_or_open does, on finding no other holder.
    EXPECT_EQ(state_byte(), "1");
    auto fresh = QuitEvent::create_or_open();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->is_set());
}

TEST_F(QuitEventTest, ALinkInPlaceOfTheFileIsNoEvent) {
    std::ofstream(dir_.path() / "elsewhere") << "1";
    std::filesystem::create_symlink(dir_.path() / "elsewhere", quit_event_path());
    EXPECT_FALSE(QuitEvent::create_or_open());
    EXPECT_FALSE(open_and_set_quit_event());
}

TEST_F(QuitEventTest, AnotherAccountsEventCountsOnlyWhileItIsHeld) {
    // The event belongs to root here; the other account is "nobody".
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    // The folder is opened to everyone so that a refusal comes from the event file and not from
    // the folder.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    const auto as_nobody = [](auto body) {
        // The group is changed first, because after setuid the process lacks the right to do it.
        // Status 2 sets a failed switch apart from a failed check.
        return [body] { return ::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : 2; };
    };
    std::ofstream(quit_event_path()) << "1";
    // Mode 0644 lets the other account read the byte but not write it, so it can neither reset nor
    // set the event.
    std::filesystem::permissions(quit_event_path(), std::filesystem::perms(0644));

    // Stale and not ours to reset.
    EXPECT_EQ(in_child(as_nobody([] { return QuitEvent::create_or_open() ? 1 : 0; })), 0);

    auto holder = QuitEvent::create_or_open();
    ASSERT_TRUE(holder);
    // Heard while its holder lives, but only its own account may set it.
    EXPECT_EQ(in_child(as_nobody([] {
        auto event = QuitEvent::create_or_open();
        return event && !event->is_set() ? 0 : 1;
    })), 0);
    EXPECT_EQ(in_child(as_nobody([] { return open_and_set_quit_event() ? 1 : 0; })), 0);
    EXPECT_FALSE(holder->is_set());
}

}  // namespace
}  // namespace tessaline::platform
