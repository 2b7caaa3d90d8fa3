// The UI loop with its real server thread: the recorder stands in for the
// desktop, the server is the real one on 127.0.0.1 (a free port, no
// discovery, a temporary data folder).

#include "tray/desktop.hpp"

#include "http/local_client.hpp"
#include "options/paths.hpp"
#include "tray_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tessaline/testing/temp_dir.hpp>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <fmt/format.h>
#include <thread>

namespace tessaline::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::RecordingToolkit;

// Log target of the tray's UI loop. The tests compare counts of its records with a count taken
// before the run, since records of earlier tests in the same process may still be there.
constexpr std::string_view kDesktop = "tessaline_core::tray::desktop";

RunArgs server_args(const fs::path& dir, std::uint16_t port) {
    RunArgs args;
    args.port = port;
    args.host = "127.0.0.1";
    args.no_discovery = true;
    // The folder that holds this file is the server's data folder, so the fixture's temporary
    // directory takes what the server writes. ADataFolderThatCannotBeWrittenIsNamedInTheStatusLine
    // breaks exactly this path.
    args.config = dir / ".cncrc";
    // No update check ever leaves the computer.
    args.update_url = fmt::format("https://127.0.0.1:{}", testing::free_port());
    return args;
}

// Counts matching records, not matches: a record that holds the text twice adds one.
std::size_t count_in(const std::vector<std::string>& records, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const std::string& r) {
        return r.find(text) != std::string::npos;
    }));
}

// Matches a plain substring of the whole record, so "WARN" finds the level while a longer text can
// pin down level, target and message together.
std::size_t count_records(std::string_view target, std::string_view text) {
    return count_in(testing::log_records_of(target), text);
}

// Searched for both in this process's log records and in the log file of the separate server that
// OtherServer starts.
constexpr std::string_view kWindowOpened = "pairing window opened";

// The tests drive the loop through toolkit.script, which the recorder calls again and again while
// run() blocks. A script looks at the menu, clicks, and moves a phase number on so that no click
// is repeated. It has to bring about a quit in the end, unless the loop is to fail, or run() does
// not come back.
class TrayLoop : public ::testing::Test {
protected:
    // Blocks until the loop ends and gives its result. With no quit probe only the script can end
    // the loop, and with no start step the real server is started from args_.
    Result<> run(RecordingToolkit& toolkit, const TrayStrings& strings = all_tray_strings()[0], QuitEventProbe quit = {},
                 TrayStartStep start = {}) {
        auto runtime = TrayRuntime::create();
        EXPECT_TRUE(runtime);
        // args_ and login_arguments_ are taken at this point, so a test changes them before it
        // calls run(). The strings go in by address and must last until the loop returns.
        DesktopHandOver hand_over{std::move(*runtime), args_, std::nullopt, dir_ / "logs" / "server.log", &strings,
                                  std::move(quit), std::move(start), login_arguments_};
        return desktop_event_loop(toolkit, std::move(hand_over));
    }

    tessaline::testing::TempDir dir_;
    // A new fixture is made for each test, so the port_open checks speak of this test's server.
    std::uint16_t port_ = testing::free_port();
    // Members are initialised in the order they are declared: dir_ and port_ must stay above this
    // one, which is built from both.
    RunArgs args_ = server_args(dir_.path(), port_);
    std::vector<std::string> login_arguments_;
};

std::string label(RecordingToolkit& toolkit, MenuItem item) { return toolkit.items[item].label; }

TEST_F(TrayLoop, RunsTheServerAndQuits) {
    RecordingToolkit toolkit;
    const std::size_t warnings_before = count_records(kDesktop, "WARN");
    const std::size_t stopping_before = count_records(kDesktop, "INFO tessaline_core::tray::desktop: stopping the server");
    bool saw_running = false;
    toolkit.script = [&](RecordingToolkit& t) {
        // The menu starts out with the Starting text, so early calls return here. Once Running has
        // been seen, saw_running keeps later calls from clicking again.
        if (saw_running || label(t, MenuItem::StatusLine) != "Tessaline — Running") return;
        saw_running = true;
        EXPECT_EQ(t.tooltip, "Tessaline — Running");
        EXPECT_TRUE(t.items[MenuItem::Restart].enabled);
        EXPECT_TRUE(t.items[MenuItem::OpenPairing].enabled);
        EXPECT_TRUE(testing::port_open(port_));
        // Nothing announces the server (no discovery): the menu says where it is.
        EXPECT_TRUE(t.items[MenuItem::Address].visible);
        EXPECT_EQ(label(t, MenuItem::Address), fmt::format("Address for the app: 127.0.0.1:{}", port_));
        EXPECT_FALSE(t.items[MenuItem::Hint].visible);
        // All three clicks are made in one call of the script. shown_logs, checked after the run,
        // proves that ShowLogs was still carried out although Quit followed it.
        t.click(MenuItem::ShowLogs);
        t.click(MenuItem::OpenPairing);
        t.click(MenuItem::Quit);
    };
    auto result = run(toolkit);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(saw_running);
    // run() returns after a Quit once the server has stopped, so the port can be checked at once
    // without waiting.
    EXPECT_FALSE(testing::port_open(port_));
    // An ASSERT, since the next lines index the first four calls. Their order matters: the login
    // state is read before the menu that shows it is built, and the icon is up with the Starting
    // text before the server answers.
    ASSERT_GE(toolkit.calls.size(), 4u);
    EXPECT_EQ(toolkit.calls[0], "login_item_enabled");
    EXPECT_EQ(toolkit.calls[1], "build_menu");
    EXPECT_EQ(toolkit.calls[2], "make_icon 16");
    EXPECT_EQ(toolkit.calls[3], "show_icon icon-0 Tessaline — Starting");
    // The status after the pairing request is the same pair: not shown again.
    EXPECT_EQ(toolkit.count_calls("set_label StatusLine"), 1u);
    // The first icon goes through show_icon, so the one set_icon is the change from Starting to
    // Running.
    EXPECT_EQ(toolkit.count_calls("set_icon"), 1u);
    EXPECT_EQ(toolkit.shown_logs, std::vector<fs::path>{dir_ / "logs" / "server.log"});
    EXPECT_EQ(count_records(kDesktop, "WARN"), warnings_before);
    EXPECT_EQ(count_records(kDesktop, "INFO tessaline_core::tray::desktop: stopping the server"), stopping_before + 1);
}

TEST_F(TrayLoop, OpensThePairingWindowOfItsServer) {
    RecordingToolkit toolkit;
    int phase = 0;
    std::size_t opened = 0;
    toolkit.script = [&](RecordingToolkit& t) {
        if (phase == 0 && label(t, MenuItem::StatusLine) == "Tessaline — Running") {
            // Counted just before the click, so that opened + 1 can only mean a window opened
            // after it.
            opened = count_records("tessaline_core::pairing::state", kWindowOpened);
            t.click(MenuItem::OpenPairing);
            phase = 1;
        } else if (phase == 1 && count_records("tessaline_core::pairing::state", kWindowOpened) == opened + 1 &&
                   !t.notices.empty()) {
            // Both the log record and the notice are awaited. Quitting on the record alone could
            // end the loop before the notice reached the toolkit.
            t.click(MenuItem::Quit);
            phase = 2;
        }
    };
    ASSERT_TRUE(run(toolkit));
    EXPECT_EQ(phase, 2);
    // What came of the click is on screen: no device is paired yet, so the
    // window stays open until one pairs.
    EXPECT_EQ(toolkit.notices, std::vector<std::string>{"Pairing window open until a device pairs: pair it from the app "
                                                        "now. A device that asked before the window opened must ask "
                                                        "again from the app."});
}

// A server of the test's own that runs but listens nowhere: a pairing
// request finds nobody on the port.
TrayStartStep listening_nowhere() {
    // The job flag is left at its default, so a later Quit is not refused.
    return [](const RunArgs&) -> asio::awaitable<Result<RunningServer>> {
        RunningServer running;
        // Code 1 is shown as Running, which enables the pairing item. Only the receiver is kept,
        // so nothing changes the status afterwards.
        running.driver.driver_status = watch_channel<DriverStatus>(DriverStatus{1, 0}).second;
        co_return running;
    };
}

TEST_F(TrayLoop, APairingWindowThatCannotOpenSaysWhy) {
    RecordingToolkit toolkit;
    bool clicked = false;
    toolkit.script = [&](RecordingToolkit& t) {
        if (!clicked && label(t, MenuItem::StatusLine) == "Tessaline — Running") {
            clicked = true;
            t.click(MenuItem::OpenPairing);
        } else if (!t.notices.empty()) {
            // Reached once the click has been answered by a notice; until then the script does
            // nothing.
            t.click(MenuItem::Quit);
        }
    };
    ASSERT_TRUE(run(toolkit, all_tray_strings()[0], {}, listening_nowhere()));
    ASSERT_EQ(toolkit.notices.size(), 1u);
    EXPECT_EQ(toolkit.notices[0],
              fmt::format("Cannot open a pairing window: no server answers on 127.0.0.1:{}: Connection refused", port_));
}

TEST_F(TrayLoop, RestartStopsAndStartsAgain) {
    RecordingToolkit toolkit;
    // Both runs of the server are counted from here: with 3 records before, the first start makes
    // 4 and the restarted server 5, which is the + 2 that phase 1 waits for.
    const std::size_t listening_before = count_records("tessaline_core::run", "listening at");
    const std::size_t stopping_before = count_records(kDesktop, "stopping the server");
    int phase = 0;
    toolkit.script = [&](RecordingToolkit& t) {
        if (phase == 0 && label(t, MenuItem::StatusLine) == "Tessaline — Running") {
            t.click(MenuItem::Restart);
            phase = 1;
        } else if (phase == 1 && count_records("tessaline_core::run", "listening at") == listening_before + 2) {
            // One stop so far, the one Restart asked for. The stop that Quit causes is logged
            // later.
            EXPECT_EQ(count_records(kDesktop, "stopping the server"), stopping_before + 1);
            EXPECT_TRUE(testing::port_open(port_));
            t.click(MenuItem::Quit);
            phase = 2;
        }
    };
    ASSERT_TRUE(run(toolkit));
    EXPECT_EQ(phase, 2);
    EXPECT_FALSE(testing::port_open(port_));
}

TEST_F(TrayLoop, SwedishMenu) {
    RecordingToolkit toolkit;
    // Without a login state the menu has no login item, which is why the expected labels hold
    // none.
    toolkit.login_state.reset();
    // Quit is clicked from the first call on, so the status line is still expected to hold the
    // Starting text when the labels are read.
    toolkit.script = [](RecordingToolkit& t) { t.click(MenuItem::Quit); };
    ASSERT_TRUE(run(toolkit, tray_strings_for_language(langid_from_locale("sv_SE.UTF-8"))));
    std::vector<std::string> labels;
    // An entry without an item is a separator and is listed as "---". Hidden items, such as
    // Address and Hint, are left out.
    for (const auto& entry : toolkit.menu)
        if (!entry.item || entry.visible) labels.push_back(entry.item ? entry.label : "---");
    EXPECT_EQ(labels, (std::vector<std::string>{"Tessaline — Startar", "Starta om servern", "---", "Öppna parkopplingsfönster",
                                                "Visa loggar", "---", "Avsluta"}));
}

TEST_F(TrayLoop, AFailedLoginChangePutsTheMarkBack) {
    RecordingToolkit toolkit;
    // Takes the place of the desktop's own change of the login item and fails, whichever way the
    // mark was flipped.
    toolkit.login_layer = [](bool) -> Result<bool> { return fail("could not change the login item (13)"); };
    constexpr std::string_view kWarning = "WARN tessaline_core::tray::desktop: could not change the login item (13)";
    const std::size_t warnings_before = count_records(kDesktop, "WARN");
    const std::size_t this_warning_before = count_records(kDesktop, kWarning);
    int phase = 0;
    toolkit.script = [&](RecordingToolkit& t) {
        if (phase == 0) {
            t.click(MenuItem::LoginItem);  // the mark flips on
            phase = 1;
        } else if (phase == 1) {
            // The click of the call before has been dealt with by now: the toolkit flipped the
            // mark on, the change failed, and the loop set it back.
            EXPECT_FALSE(t.items[MenuItem::LoginItem].checked);
            t.click(MenuItem::Quit);
            phase = 2;
        }
    };
    ASSERT_TRUE(run(toolkit));
    EXPECT_EQ(toolkit.count_calls("set_login_item true"), 1u);
    EXPECT_EQ(toolkit.count_calls("set_checked LoginItem false"), 1u);
    // The two counts together say that there was one warning in all and that it was this one.
    EXPECT_EQ(count_records(kDesktop, "WARN"), warnings_before + 1);
    EXPECT_EQ(count_records(kDesktop, kWarning), this_warning_before + 1);
}

TEST_F(TrayLoop, ASuccessfulLoginChangeKeepsTheMarkAndGetsTheOptions) {
    login_arguments_ = {"--port", "8123", "--no-discovery"};
    RecordingToolkit toolkit;
    int phase = 0;
    toolkit.script = [&](RecordingToolkit& t) {
        // The first call sees 0 and clicks the login item; later calls see 1 or more and click
        // Quit, so the change is handled before the quit.
        if (phase++ == 0) t.click(MenuItem::LoginItem);
        else t.click(MenuItem::Quit);
    };
    ASSERT_TRUE(run(toolkit));
    EXPECT_EQ(toolkit.count_calls("set_checked LoginItem true"), 1u);
    EXPECT_TRUE(toolkit.items[MenuItem::LoginItem].checked);
    // One change was asked for, and it carried the options unaltered and in order, so that a start
    // at login would run with the same port and discovery setting.
    EXPECT_EQ(toolkit.login_arguments, std::vector<std::vector<std::string>>{login_arguments_});
}

// The user cannot write the data folder (here a regular file stands where a
// folder of its path should be, which stops root too): the server cannot
// start, and the status line says why, in the user's language. When it is
// the shared data folder, the line under it says how to get in.
TEST_F(TrayLoop, ADataFolderThatCannotBeWrittenIsNamedInTheStatusLine) {
    // The temporary stream is closed at the end of this statement, so the file is on disk before a
    // path through it is used.
    std::ofstream(dir_ / "file") << "not a folder";
    args_.config = dir_ / "file" / "Tessaline" / ".cncrc";
    const auto folder = (dir_ / "file" / "Tessaline").string();
    // The hint names the effective user. The pointer leads into storage that getpwuid may reuse,
    // and the cases below copy the name into their own strings before the tray runs.
    const char* user = ::getpwuid(::geteuid())->pw_name;
    // Copied into a string, because the pointer from getenv need not stay valid once setenv has
    // changed the variable.
    const std::optional<std::string> saved_data =
        std::getenv("PROGRAMDATA") ? std::optional<std::string>(std::getenv("PROGRAMDATA")) : std::nullopt;
    struct Case {
        std::string locale;
        bool shared;
        std::string line;
        std::string hint;  // empty: none
    };
    const Case cases[] = {
        {"C", false, "Tessaline — Stopped: cannot write " + folder, ""},
        {"C", true, "Tessaline — Stopped: cannot write " + folder,
         fmt::format("To let this user start it: run “sudo tessaline-core setup” and “sudo usermod -aG users {}”, "
                     "then sign out and in again",
                     user)},
        {"sv_SE.UTF-8", true, "Tessaline — Stoppad: kan inte skriva till " + folder,
         fmt::format("Så att den här användaren kan starta den: kör ”sudo tessaline-core setup” och ”sudo usermod -aG "
                     "users {}”, logga sedan ut och in igen",
                     user)},
    };
    for (const auto& c : cases) {
        // The shared data folder is Tessaline below PROGRAMDATA. With "file" there it is the very
        // folder of args_.config and the hint appears; with "elsewhere" the folder is a private
        // one and the hint stays hidden.
        if (c.shared) ::setenv("PROGRAMDATA", (dir_ / "file").c_str(), 1);
        else ::setenv("PROGRAMDATA", (dir_ / "elsewhere").c_str(), 1);
        RecordingToolkit toolkit;
        toolkit.script = [&](RecordingToolkit& t) {
            // The Starting text comes with the menu and not through set_label, so the first such
            // call is the status after the failed start.
            if (t.count_calls("set_label StatusLine") > 0) t.click(MenuItem::Quit);
        };
        ASSERT_TRUE(run(toolkit, tray_strings_for_language(langid_from_locale(c.locale))));
        EXPECT_EQ(label(toolkit, MenuItem::StatusLine), c.line);
        EXPECT_EQ(toolkit.tooltip, c.line);
        // The server is still this program's own, so it can be started again once the folder is
        // writable. Pairing needs a server that runs.
        EXPECT_TRUE(toolkit.items[MenuItem::Restart].enabled);
        EXPECT_FALSE(toolkit.items[MenuItem::OpenPairing].enabled);
        EXPECT_EQ(toolkit.items[MenuItem::Hint].visible, !c.hint.empty()) << c.locale << c.shared;
        if (!c.hint.empty()) {
            EXPECT_EQ(label(toolkit, MenuItem::Hint), c.hint);
        }
        EXPECT_FALSE(toolkit.items[MenuItem::Address].visible);
    }
    // The environment belongs to the whole process: later tests must find the variable as it was,
    // or unset if it was unset.
    if (saved_data) ::setenv("PROGRAMDATA", saved_data->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
}

TEST_F(TrayLoop, BuildFailuresComeBeforeTheServerThread) {
    // One failure at a time: first the menu, then the icon with a menu that builds. No script is
    // needed, since run() returns by itself.
    for (const bool menu_fails : {true, false}) {
        RecordingToolkit toolkit;
        toolkit.fail_build_menu = menu_fails;
        toolkit.fail_show_icon = !menu_fails;
        auto result = run(toolkit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), menu_fails ? "cannot append the menu item" : "cannot show the tray icon: no display");
        EXPECT_FALSE(testing::port_open(port_));
    }
}

// The threads of this process: the detached server thread cannot be joined,
// so its end is seen here.
std::size_t thread_count() {
    // Linux keeps one directory entry per live thread under /proc/self/task.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST_F(TrayLoop, AnIconThatCannotBeMadeEndsTheLoopAndTheThreadStopsTheServer) {
    RecordingToolkit toolkit;
    // Counted from 0, like the name icon-0 of the first icon.
    toolkit.fail_make_icon_at = 1;  // the Starting icon is made, the Running one is not
    const std::size_t stopping_before = count_records(kDesktop, "stopping the server");
    // A thread made and joined first: a sanitizer starts its own helper
    // thread with the program's first one, which must not count as ours.
    std::thread([] {}).join();
    // Taken after the helper thread may have appeared and before the runtime is made, so the count
    // falls back to this number once all threads of the run have ended.
    const auto threads_before = thread_count();
    // Unlike a Quit, this failure returns without waiting for the server. The loops below follow
    // the detached thread to its end, so that it cannot disturb the next test.
    auto result = run(toolkit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the icon could not be made");
    // The thread goes on by itself: it sees the UI gone and stops the server.
    while (count_records(kDesktop, "stopping the server") == stopping_before) ::usleep(10000);
    while (testing::port_open(port_)) ::usleep(10000);
    // and then ends with the runtime's threads, so none is cut off at exit
    while (thread_count() > threads_before) ::usleep(10000);
}

// Another server serves the port: the tray shows it and pairs through it.
class OtherServer : public TrayLoop {
protected:
    // Starts the separate server and returns when its port accepts connections, so the tray finds
    // the port taken from its first start on.
    void SetUp() override {
        const std::string program = TESSALINE_BINARY_DIR "/tessaline-core/tessaline-core";
        const std::string port = std::to_string(port_);
        // The service's data folder is the tray's: the tray trusts the
        // certificate kept there.
        const std::string config = (dir_.path() / ".cncrc").string();
        const std::string log = log_path().string();
        const std::string update = fmt::format("TESSALINE_UPDATE_URL=https://127.0.0.1:{}", testing::free_port());
        // Everything the child needs is made before the fork: it only execs.
        std::vector<std::string> environment{update, "HOME=" + other_.path().string()};  // HOME: its watch folder
        // The inherited values of the two names are dropped: with a name in the list twice, it
        // would be left to the reader of the environment which one counts.
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            if (!text.starts_with("HOME=") && !text.starts_with("TESSALINE_UPDATE_URL=")) environment.emplace_back(text);
        }
        // Holds pointers into the strings of environment, which must therefore not grow or change
        // after this. execle needs the null pointer at the end.
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // The copies made by dup2 stay open across the exec, while this descriptor itself closes
        // there.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execle(program.c_str(), program.c_str(), "run", "--no-discovery", "--host", "127.0.0.1", "--port", port.c_str(),
                     "--config", config.c_str(), "--log-file", log.c_str(), static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        ::close(null);
        ASSERT_GT(pid_, 0);
        while (!testing::port_open(port_)) {
            // waitpid gives 0 while the child runs and its pid once it has ended, so a server that
            // fails to start, or an exec that ends in 127, fails the test instead of leaving it
            // waiting.
            ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "tessaline-core ended";
            ::usleep(10000);
        }
    }
    // Harmless after a test that stopped the server itself, since stop() does nothing the second
    // time.
    void TearDown() override { stop(); }
    fs::path log_path() const { return other_.path() / "server.log"; }
    // Reads the whole log file anew on each call, because the other process goes on writing to it.
    // Callers compare with an earlier count.
    std::size_t windows_opened() const {
        const std::string text = tessaline::testing::read_file(log_path());
        std::size_t n = 0;
        for (auto at = text.find(kWindowOpened); at != std::string::npos; at = text.find(kWindowOpened, at + 1)) ++n;
        return n;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        // Marks the child as reaped, so that a later call cannot signal a process that has been
        // given the same pid.
        pid_ = -1;
    }

    // Holds the log and the home folder of the other server, apart from dir_, which it shares with
    // the tray as data folder.
    tessaline::testing::TempDir other_;
    pid_t pid_ = -1;
};

TEST_F(OtherServer, IsShownAndPairedThrough) {
    RecordingToolkit toolkit;
    const std::size_t errors_before = count_records(kDesktop, "ERROR tessaline_core::tray::desktop: the server could not start: ");
    int phase = 0;
    std::size_t opened = 0;
    toolkit.script = [&](RecordingToolkit& t) {
        if (phase == 0 && label(t, MenuItem::StatusLine) == "Tessaline — Running") {
            // The tray did not start this server, so it cannot restart it, but it can still ask it
            // for a pairing window.
            EXPECT_FALSE(t.items[MenuItem::Restart].enabled);
            EXPECT_TRUE(t.items[MenuItem::OpenPairing].enabled);
            opened = windows_opened();
            t.click(MenuItem::OpenPairing);
            phase = 1;
        } else if (phase == 1 && windows_opened() > opened) {
            // Blocks the script until the child has ended, so the port is closed before the tray
            // looks at it again.
            stop();
            phase = 2;
        } else if (phase == 2 && label(t, MenuItem::StatusLine).starts_with("Tessaline — Stopped")) {
            // With the other server gone, the reason this program's own start
            // failed is shown: the error it logged.
            constexpr std::string_view kStartFailed = "ERROR tessaline_core::tray::desktop: the server could not start: ";
            const auto records = testing::log_records_of(kDesktop);
            // Searched from the newest record back, since earlier tests may have logged failed
            // starts as well.
            const auto failed = std::find_if(records.rbegin(), records.rend(),
                                             [&](const std::string& r) { return r.starts_with(kStartFailed); });
            ASSERT_NE(failed, records.rend());
            EXPECT_EQ(label(t, MenuItem::StatusLine), "Tessaline — Stopped: " + failed->substr(kStartFailed.size()));
            // With the port free again, Restart can start this program's own server.
            EXPECT_TRUE(t.items[MenuItem::Restart].enabled);
            EXPECT_FALSE(t.items[MenuItem::OpenPairing].enabled);
            t.click(MenuItem::Quit);
            phase = 3;
        }
    };
    ASSERT_TRUE(run(toolkit));
    EXPECT_EQ(phase, 3);
    // The start was tried once: the tray did not try again by itself when the other server went
    // away.
    EXPECT_EQ(count_records(kDesktop, "ERROR tessaline_core::tray::desktop: the server could not start: "), errors_before + 1);
}

// A start step of the test's own: a server whose job flag the test holds.
struct HeldJob {
    std::pair<WatchSender<bool>, WatchReceiver<bool>> job = watch_channel<bool>(true);
    std::pair<WatchSender<DriverStatus>, WatchReceiver<DriverStatus>> status = watch_channel<DriverStatus>(DriverStatus{1, 0});
    // Atomic because the step runs on the server's thread while the test reads the count on its
    // own.
    std::atomic<int> starts{0};

    // The step keeps a pointer to this object, so a HeldJob must outlive the run it is given to.
    TrayStartStep step() {
        return [this](const RunArgs&) -> asio::awaitable<Result<RunningServer>> {
            ++starts;
            RunningServer running;
            // The receivers are handed over and the senders stay here, so a test can change the
            // state while the loop runs.
            running.driver.driver_status = status.second;
            running.driver.job_active = job.second;
            co_return running;
        };
    }
};

TEST_F(TrayLoop, RestartAndQuitAreRefusedWhileAJobRunsAndTheQuitEventRepeatsTheWarning) {
    HeldJob held;
    RecordingToolkit toolkit;
    std::atomic<bool> quit_event{false};
    int phase = 0;
    toolkit.script = [&](RecordingToolkit& t) {
        if (phase == 0 && label(t, MenuItem::StatusLine) == "Tessaline — Running") {
            t.click(MenuItem::Restart);
            phase = 1;
        } else if (phase == 1 && t.warnings.size() == 1) {
            t.click(MenuItem::Quit);
            phase = 2;
        } else if (phase == 2 && t.warnings.size() == 2) {
            // The event stays set from here on and is asked again and again. Each refusal adds a
            // warning, so with 2 from the clicks the 5 awaited next include at least 3 from the
            // event.
            quit_event = true;
            phase = 3;
        } else if (phase == 3 && t.warnings.size() >= 5) {  // a slow server thread answers several passes at once
            // Nobody clicks Quit after this. The event is still set, and with the job over its
            // next request ends the loop.
            held.job.first.send_replace(false);  // the job ends
            phase = 4;
        }
    };
    ASSERT_TRUE(run(toolkit, all_tray_strings()[0], [&] { return quit_event.load(); }, held.step()));
    EXPECT_EQ(phase, 4);
    EXPECT_EQ(held.starts.load(), 1);  // the refused Restart started nothing
    ASSERT_GE(toolkit.warnings.size(), 5u);
    for (const auto& warning : toolkit.warnings) EXPECT_EQ(warning, all_tray_strings()[0][kTextJobRunning]);
}

// A terminal's Ctrl-C or a logout's SIGTERM is no click on Quit: it stops the
// server whether a job runs or not (the stop holds, resets and records the
// machine, as the console's does), with no warning for anybody to close, and
// the log says so.
TEST_F(TrayLoop, ASignalStopsTheServerWhileAJobRunsWithoutAWarning) {
    for (const int signal : {SIGTERM, SIGINT}) {
        HeldJob held;
        RecordingToolkit toolkit;
        int phase = 0;
        toolkit.script = [&](RecordingToolkit& t) {
            if (phase == 0 && label(t, MenuItem::StatusLine) == "Tessaline — Running") {
                // Stands for a quit that comes from outside the menu; quit_signal tells the loop
                // which signal caused it. The job flag stays true throughout, so a refusal would
                // keep run() from returning.
                t.quit_message = true;
                t.quit_signal = signal;
                phase = 1;
            }
        };
        // Splits this run's records from the older ones: with 40 before, the run's own begin at
        // index 40.
        const auto before = testing::log_records_of(kDesktop).size();
        ASSERT_TRUE(run(toolkit, all_tray_strings()[0], {}, held.step()));
        EXPECT_EQ(phase, 1);
        EXPECT_TRUE(toolkit.warnings.empty());
        const auto records = testing::log_records_of(kDesktop);
        const std::vector<std::string> logged(records.begin() + static_cast<std::ptrdiff_t>(before), records.end());
        const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                            "INFO tessaline_core::tray::desktop: " + name +
                                ": stopping the server; a machine that runs is held and reset, and its run recorded, "
                                "before its port closes"),
                  logged.end());
        EXPECT_NE(std::find(logged.begin(), logged.end(), "INFO tessaline_core::tray::desktop: stopping the server"),
                  logged.end());
    }
}

struct DriverStatusCase {
    std::string name;
    std::uint16_t code;
    std::string line;
};

class InProcessDriverStatus : public TrayLoop, public ::testing::WithParamInterface<DriverStatusCase> {};

TEST_P(InProcessDriverStatus, IsShown) {
    HeldJob held;
    // HeldJob starts with a running job, which would refuse the Quit below. Both values are sent
    // before the run, so the first status shown is already the one under test.
    held.job.first.send_replace(false);
    held.status.first.send_replace(DriverStatus{GetParam().code, 0});
    RecordingToolkit toolkit;
    toolkit.script = [&](RecordingToolkit& t) {
        // Waits for a call and not for a text, because codes 0 and 3 give the same Starting text
        // that the menu is built with.
        if (t.count_calls("set_label StatusLine") > 0) t.click(MenuItem::Quit);
    };
    ASSERT_TRUE(run(toolkit, all_tray_strings()[0], {}, held.step()));
    EXPECT_EQ(label(toolkit, MenuItem::StatusLine), GetParam().line);
    // Restart follows the server being this program's own, whatever its state.
    EXPECT_TRUE(toolkit.items[MenuItem::Restart].enabled);
    // Degraded still allows pairing, although it is shown as not responding: the server itself is
    // up and only its driver lags.
    EXPECT_EQ(toolkit.items[MenuItem::OpenPairing].enabled, GetParam().code == 1 || GetParam().code == 2);
}

// The last argument makes the name part of each test's name, so the names must differ and hold
// just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Codes, InProcessDriverStatus,
                         ::testing::Values(DriverStatusCase{"Starting", 0, "Tessaline — Starting"},
                                           DriverStatusCase{"Running", 1, "Tessaline — Running"},
                                           DriverStatusCase{"Degraded", 2, "Tessaline — Not responding"},
                                           DriverStatusCase{"Restarting", 3, "Tessaline — Starting"},
                                           DriverStatusCase{"Stopped", 4, "Tessaline — Stopped"}),
                         [](const auto& info) { return info.param.name; });

// Driver mode with a driver whose health answer says a job runs.
TEST_F(TrayLoop, DriverModeRefusesRestartAndQuitWhileTheDriverReportsAJob) {
    // The driver writes its pid to this file, which lets the script kill the driver process itself
    // and not a process around it.
    const auto journal = dir_ / "driver-journal";
    args_.machine = MachineMode::Driver;
    // The journal is named through env(1), so that this process's own
    // environment stays as it is while threads read it.
    args_.driver = fmt::format("env TESSALINE_FAKE_DRIVER_JOURNAL={} node {}/tests/e2e/support/fake-driver.mjs job=true quiet",
                               journal.string(), TESSALINE_SOURCE_DIR);
    RecordingToolkit toolkit;
    const std::size_t stopping_before = count_records(kDesktop, "stopping the server");
    int phase = 0;
    toolkit.script = [&](RecordingToolkit& t) {
        if (phase == 0 && label(t, MenuItem::StatusLine) == "Tessaline — Running") {
            // The job flag comes with the health answers that made it Running.
            t.click(MenuItem::Restart);
            phase = 1;
        } else if (phase == 1 && t.warnings.size() == 1) {
            t.click(MenuItem::Quit);
            phase = 2;
        } else if (phase == 2 && t.warnings.size() == 2) {
            EXPECT_TRUE(testing::port_open(port_));
            // Both refusals left the server alone: it still listens, and no stop has been logged.
            EXPECT_EQ(count_records(kDesktop, "stopping the server"), stopping_before);
            // The driver goes: its job flag is cleared, and Quit is let through.
            const std::string text = tessaline::testing::read_file(journal);
            const auto at = text.find("\"pid\":");
            ASSERT_NE(at, std::string::npos);
            ::kill(std::stoi(text.substr(at + 6)), SIGKILL);
            // Quit waits for the Starting status, which shows that the tray has noticed the loss
            // of the driver. Clicked at once, it could still meet the old job flag and be refused.
            phase = 3;
        } else if (phase == 3 && label(t, MenuItem::StatusLine) == "Tessaline — Starting") {
            t.click(MenuItem::Quit);
            phase = 4;
        }
    };
    auto result = run(toolkit);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(phase, 4);
    // The two refused clicks and no more: the last Quit went through without a warning.
    EXPECT_EQ(toolkit.warnings.size(), 2u);
    EXPECT_FALSE(testing::port_open(port_));
}

}  // namespace
}  // namespace tessaline::tray
