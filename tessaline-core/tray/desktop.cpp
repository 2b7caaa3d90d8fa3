/*
 * Carries the tray program from its command line to its exit status. app_main parses the words and
 * calls run_desktop, which takes the session lock, fills in default paths, starts logging and
 * makes the runtime and the toolkit. desktop_event_loop then builds a DesktopLoop whose start()
 * must succeed before run(). The loop and the server thread talk through two queues, commands
 * going out and updates coming back. Quitting is a request: the loop keeps passing until the
 * thread answers Finished, and only then joins it.
 */
#include "tray/desktop.hpp"

#include "tray/desktop_log.hpp"
#include "build_version.hpp"
#include "error_report.hpp"
#include "options/paths.hpp"
#include "logging/crash.hpp"
#include "logging/logging.hpp"
#include "platform/folders.hpp"
#include "tray/take_over.hpp"
#include "utf8_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

namespace tessaline::tray {

// The logger is made on the first call and shared afterwards; a local static is initialised once
// even when two threads make that first call together.
const Logger& desktop_log() {
    static const Logger logger = log_target("tessaline_core::tray::desktop");
    return logger;
}

namespace fs = std::filesystem;

namespace {

// Upper bound of one wait in run(). The quit event and the update queue are looked at once per
// pass, so this is also about how late either can be noticed while the toolkit is idle.
constexpr auto kPassLimit = std::chrono::milliseconds(200);

// Gives an index into the text table, not a text. The default branch serves NotResponding and
// would also catch a status added later.
std::size_t status_entry(TrayStatus status) {
    switch (status) {
        case TrayStatus::Stopped: return kTextStopped;
        case TrayStatus::Starting: return kTextStarting;
        case TrayStatus::Running: return kTextRunning;
        default: return kTextNotResponding;
    }
}

// Leaves the sixth field of MenuEntry at its default; start_menu sets it to false itself for the
// two lines that begin hidden.
MenuEntry item(MenuItem id, std::string_view label, bool enabled) {
    return MenuEntry{id, std::string(label), enabled, false, false};
}

MenuEntry separator() { return MenuEntry{}; }

// An entry of the text table with its one "{}" filled.
std::string filled(std::string_view entry, std::string_view value) {
    // Only the first "{}" is replaced, and the value is not searched again: "a {} b" with "{}"
    // stays "a {} b". An entry without the mark comes back unchanged.
    std::string text(entry);
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// A signal that ends the program is told where it was sent from: a terminal
// reads standard error, a session that ends keeps the log.
void announce_stop_signal(int signal) {
    // Called from a pass of run() and not from a signal handler, so formatting, logging and stdio
    // may be used here.
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
    const std::string text = fmt::format(
        "{}: stopping the server; a machine that runs is held and reset, and its run recorded, before its port closes",
        name);
    desktop_log()->info("{}", text);
    std::fputs(("tessaline-app: " + text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// What the menu's Hint line says for a status: how to let this user write
// the shared data folder, when that is why the server is stopped.
std::optional<std::string> hint_text(const TrayStrings& strings, const server_update::Status& status) {
    // Needs all three: a Stopped status, a reason, and a user named in it. Otherwise the result is
    // empty and show() hides the line.
    if (status.status != TrayStatus::Stopped || !status.reason || status.reason->group_user.empty()) return std::nullopt;
    return filled(strings[kTextJoinDataFolderGroup], to_valid_utf8(status.reason->group_user));
}

// The UI thread's side of the loop.
class DesktopLoop {
public:
    // The toolkit and the strings are kept by reference, so both must outlive the loop; the other
    // arguments are moved in and owned.
    DesktopLoop(TrayToolkit& toolkit, const TrayStrings& strings, fs::path log_file, QuitEventProbe quit_event,
                std::vector<std::string> login_arguments)
        : toolkit_(toolkit),
          strings_(strings),
          log_file_(std::move(log_file)),
          quit_event_(std::move(quit_event)),
          login_arguments_(std::move(login_arguments)) {}

    // The menu and the icon come before the thread, so each error return here happens while there
    // is no server to stop. It moves the runtime, the arguments and the start step out of
    // hand_over and therefore serves for one call only.
    Result<> start(DesktopHandOver& hand_over) {
        const auto login = toolkit_.login_item_enabled(strings_);
        if (auto built = toolkit_.build_menu(start_menu(strings_, login)); !built) return built;
        auto icon = make_icon(TrayStatus::Starting);
        if (!icon) return std::unexpected(std::move(icon.error()));
        if (auto shown = toolkit_.show_icon(*icon, status_line_text(strings_, TrayStatus::Starting)); !shown)
            return shown;

        // One queue for each direction. The loop keeps the sender of commands and the receiver of
        // updates; the opposite ends move into the thread's state.
        auto [command_sender, command_receiver] = unbounded_queue<TrayCommand>();
        auto [update_sender, update_receiver] = unbounded_queue<ServerUpdate>();
        commands_ = std::move(command_sender);
        updates_ = std::move(update_receiver);
        // The unique owner turns into a shared one here, since the server thread's state is built
        // from the same pointer.
        runtime_ = std::move(hand_over.runtime);
        TrayServerState state{runtime_, std::move(hand_over.args), std::move(hand_over.running),
                              std::move(update_sender), std::move(command_receiver), std::move(hand_over.start),
                              std::nullopt};
        // A thread that cannot be made ends the process (std::system_error
        // escapes to the crash hook).
        thread_ = std::thread(server_thread, std::move(state));
        return {};
    }

    // One pass waits, turns a quit request into a command, sends the clicks and then handles what
    // the thread reported. It returns after Finished, or early with the error of an icon that
    // could not be made.
    Result<> run() {
        for (;;) {
            bool quit = toolkit_.wait(kPassLimit);
            if (quit) {
                // A quit caused by a signal is sent as Stop instead of Quit. Clearing the flag
                // keeps Quit from following it in the same pass, unless the quit event is set as
                // well.
                if (const auto signal = toolkit_.take_quit_signal()) {
                    announce_stop_signal(*signal);
                    send(TrayCommand::Stop);
                    quit = false;
                }
            }
            // The probe may be empty, and calling an empty std::function throws, hence the first
            // test.
            if (quit_event_ && quit_event_()) quit = true;
            // Sending Quit does not leave the loop: menu and icon go on following the server until
            // Finished arrives.
            if (quit) send(TrayCommand::Quit);
            for (const MenuItem clicked : toolkit_.take_clicks()) dispatch(clicked);
            // Empties the queue before the next wait, so several statuses queued during one pass
            // are shown in order and the newest one stays.
            for (auto update = updates_.try_recv(); update; update = updates_.try_recv()) {
                if (std::holds_alternative<server_update::Finished>(*update)) {
                    // After the join the thread is no longer joinable, and the destructor has
                    // nothing to detach.
                    thread_.join();
                    return {};
                }
                if (std::holds_alternative<server_update::JobRunning>(*update)) {
                    toolkit_.show_warning(strings_[kTextJobRunning]);  // modal: the pass waits in it
                    continue;
                }
                if (const auto* pairing = std::get_if<server_update::PairingWindow>(&*update)) {
                    toolkit_.show_notice(pairing_window_text(strings_, *pairing));
                    continue;
                }
                // The other kinds were handled above, so Status is what remains; std::get would
                // throw for anything else.
                if (auto shown = show(std::get<server_update::Status>(*update)); !shown) return shown;
            }
        }
    }

    // A loop that ends before Finished leaves the thread to finish on its
    // own: it sees the command channel closed and stops the server.
    ~DesktopLoop() {
        // Destroying a joinable std::thread ends the process through std::terminate, so an early
        // error return must detach it. The members go after this body, the command sender among
        // them, which closes the channel.
        if (thread_.joinable()) thread_.detach();
    }

private:
    Result<std::string> make_icon(TrayStatus status) {
        auto image = status_icon_image(status, toolkit_.small_icon_size());
        if (!image) return std::unexpected(std::move(image.error()));
        return toolkit_.make_icon(*image);
    }

    // The result is dropped because a command that finds no receiver has no thread left to act on
    // it.
    void send(TrayCommand command) { (void)commands_.try_send(command); }

    void dispatch(MenuItem clicked) {
        switch (clicked) {
            case MenuItem::Restart: send(TrayCommand::Restart); break;
            case MenuItem::OpenPairing: send(TrayCommand::OpenPairingWindow); break;
            case MenuItem::ShowLogs: toolkit_.show_logs(log_file_); break;
            case MenuItem::Quit: send(TrayCommand::Quit); break;
            case MenuItem::LoginItem: {
                // The toolkit has already flipped the check mark when the click arrives, so the
                // mark reads as the state the user wants. A click on an unchecked item gives true
                // here; if the change fails, the mark goes back to false.
                const bool wanted = toolkit_.checked(MenuItem::LoginItem);
                auto now = toolkit_.set_login_item(wanted, login_arguments_);
                if (now) {
                    // Shows the state the toolkit reports back, not the one that was asked for.
                    toolkit_.set_checked(MenuItem::LoginItem, *now);
                } else {
                    desktop_log()->warn("{}", now.error().chain());
                    toolkit_.set_checked(MenuItem::LoginItem, !wanted);
                }
                break;
            }
            // These lines only carry text, so a click on one does nothing.
            case MenuItem::StatusLine:
            case MenuItem::Hint:
            case MenuItem::Address: break;
        }
    }

    Result<> show(const server_update::Status& status) {
        // The whole status is compared, so a repeated one touches nothing in the desktop. Before
        // the first update last_shown_ is empty and compares unequal, so that update is drawn.
        if (last_shown_ == status) return {};
        auto icon = make_icon(status.status);
        if (!icon) return std::unexpected(std::move(icon.error()));
        (void)toolkit_.set_icon(*icon);
        const std::string text = status_line_text(strings_, status);
        toolkit_.set_tooltip(text);
        toolkit_.set_label(MenuItem::StatusLine, text);
        // A server that is up without in_process set leaves Restart grey; a stopped one can be
        // started through it in either case.
        toolkit_.set_enabled(MenuItem::Restart, status.in_process || status.status == TrayStatus::Stopped);
        // What Restart and Quit would cut short, while there is a job.
        for (const auto& [menu_item, entry] : {std::pair{MenuItem::Restart, kTextRestart}, std::pair{MenuItem::Quit, kTextQuit}}) {
            // Both labels are written on each change, so the warning about the job goes away with
            // the job. During one, the item's usual text fills the "{}" of the warning.
            toolkit_.set_label(menu_item, status.job ? filled(strings_[kTextCutsJobShort], strings_[entry])
                                                     : std::string(strings_[entry]));
        }
        toolkit_.set_enabled(MenuItem::OpenPairing,
                             status.status == TrayStatus::Running || status.status == TrayStatus::NotResponding);
        const auto hint = hint_text(strings_, status);
        // Without a hint the old label stays in place, but the next call hides the line, so it is
        // not seen.
        if (hint) toolkit_.set_label(MenuItem::Hint, *hint);
        toolkit_.set_visible(MenuItem::Hint, hint.has_value());
        if (status.address) toolkit_.set_label(MenuItem::Address, filled(strings_[kTextAddressForApp], *status.address));
        toolkit_.set_visible(MenuItem::Address, status.address.has_value());
        // Stored last: when the icon fails above, the status does not count as shown.
        last_shown_ = status;
        return {};
    }

    TrayToolkit& toolkit_;
    const TrayStrings& strings_;
    fs::path log_file_;
    QuitEventProbe quit_event_;
    std::vector<std::string> login_arguments_;
    // Declared before the command sender: its last notice may post to the
    // runtime, so the runtime outlives it.
    std::shared_ptr<TrayRuntime> runtime_;
    QueueSender<TrayCommand> commands_;
    QueueReceiver<ServerUpdate> updates_;
    std::thread thread_;
    std::optional<server_update::Status> last_shown_;
};

// One tray program per user session: a lock held for the process's life on
// a file in the user's runtime folder. True when another process holds it;
// any other failure (no runtime folder) lets the start go on unguarded.
bool another_instance_runs() {
    // The lock belongs to the open descriptor, and the kernel drops it when the process ends, even
    // by a crash. A lock file left behind therefore blocks nobody.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir) return false;
    const std::string path = std::string(runtime_dir) + "/TessalineServer.lock";
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the lock after the tray has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // kept open, and so locked, until the process ends
    // Read before close(), which may overwrite errno.
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

std::string status_line_text(const TrayStrings& strings, TrayStatus status) {
    return "Tessaline \u2014 " + std::string(strings[status_entry(status)]);
}

std::string status_line_text(const TrayStrings& strings, const server_update::Status& status) {
    if (status.job && status.status == TrayStatus::Running) {
        const auto& job = *status.job;
        // A total of 0 gives 0 and avoids the division. 512 of 2048 gives 51200 / 2048 = 25; 3000
        // of 2048 would give 146 and is held at 100.
        const auto percent = job.total == 0 ? 0 : std::min<std::uint64_t>(100, job.received * 100 / job.total);
        std::string text = "Tessaline \u2014 " + filled(strings[kTextRunningJob], std::to_string(percent));
        if (!job.name.empty()) text += ": " + to_valid_utf8(job.name);
        return text;
    }
    if (status.status != TrayStatus::Stopped || !status.reason) return status_line_text(strings, status.status);
    // With no unwritable folder the cause follows the status text after a colon. With one, the
    // table's own sentence replaces the status text and takes the path.
    const auto& reason = *status.reason;
    // A menu label must be UTF-8; a path need not be.
    if (reason.unwritable.empty()) return status_line_text(strings, status.status) + ": " + to_valid_utf8(reason.cause);
    std::string text(strings[kTextStoppedCannotWrite]);
    if (const auto at = text.find("{}"); at != std::string::npos)
        text.replace(at, 2, to_valid_utf8(reason.unwritable.string()));
    return "Tessaline \u2014 " + text;
}

// A window that did not open shows its failure. An open one without seconds has no time limit to
// name, and one with 120 seconds puts "120" into the text.
std::string pairing_window_text(const TrayStrings& strings, const server_update::PairingWindow& window) {
    if (!window.opened) return filled(strings[kTextPairingFailed], to_valid_utf8(window.failure));
    if (!window.seconds) return std::string(strings[kTextPairingOpenUntilPaired]);
    return filled(strings[kTextPairingOpenFor], std::to_string(*window.seconds));
}

// Restart and the pairing item begin disabled, and show() enables them once a status allows it.
// The logs and Quit work from the start, before the server has reported anything.
std::vector<MenuEntry> start_menu(const TrayStrings& strings, const std::optional<LoginItemState>& login) {
    std::vector<MenuEntry> menu{
        item(MenuItem::StatusLine, status_line_text(strings, TrayStatus::Starting), false),
        MenuEntry{MenuItem::Hint, "", false, false, false, false},
        MenuEntry{MenuItem::Address, "", false, false, false, false},
        item(MenuItem::Restart, strings[kTextRestart], false),
        separator(),
        item(MenuItem::OpenPairing, strings[kTextOpenPairing], false),
        item(MenuItem::ShowLogs, strings[kTextShowLogs], true),
    };
    if (login) {
        menu.push_back(separator());
        menu.push_back(MenuEntry{MenuItem::LoginItem, std::string(login->label), true, true, login->enabled});
    }
    menu.push_back(separator());
    menu.push_back(item(MenuItem::Quit, strings[kTextQuit], true));
    return menu;
}

Result<> desktop_event_loop(TrayToolkit& toolkit, DesktopHandOver hand_over) {
    // strings is null by default and is dereferenced here, so the caller must have set it. As a
    // local, the loop is destroyed on each way out, including a failed start.
    DesktopLoop loop(toolkit, *hand_over.strings, hand_over.log_file, std::move(hand_over.quit_event),
                     std::move(hand_over.login_arguments));
    if (auto started = loop.start(hand_over); !started) return started;
    return loop.run();
}

cli::CommandDef app_cli() {
    cli::CommandDef command;
    command.name = "tessaline-app";
    command.version = std::string(kVersion);
    command.about =
        "Tessaline Server on the desktop: the server, with its status icon in the desktop's tray (a "
        "StatusNotifierItem). Quitting it stops the server";
    return define_run_args(std::move(command));
}

// The order counts: the lock comes first, so a second instance leaves without touching folders or
// the log, and as its result is a success the program exits with 0.
Result<> run_desktop(RunArgs args, const ToolkitFactory& make_toolkit, const QuitEventFactory& make_quit_event) {
    if (another_instance_runs()) return {};
    // As the user gave them, before the defaults below are filled in.
    std::vector<std::string> login_words = login_arguments(args);
    const fs::path data = platform::program_data_dir() / "Tessaline";
    std::error_code ec;
    // The error code is not examined; the start goes on whether or not the folder could be made.
    fs::create_directories(data / "logs", ec);
    if (!args.config) args.config = data / ".cncrc";
    // From here on log_file holds a value, which the hand-over below relies on when it
    // dereferences it.
    if (!args.log_file) args.log_file = data / "logs" / "server.log";
    // Logging starts before the take-over so that its outcome can be logged.
    init_logging(args.verbose, args.log_file);
    if (const char* home = std::getenv("HOME")) log_take_over(take_over_earlier_install(home, data));
    const TrayStrings& strings = tray_strings_for_language(user_ui_language());
    QuitEventProbe quit_event = make_quit_event ? make_quit_event() : QuitEventProbe{};
    auto runtime = TrayRuntime::create();
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    auto toolkit = make_toolkit();
    if (!toolkit) return std::unexpected(std::move(toolkit.error()));
    // args is copied, not moved: the braced list is evaluated from left to right, and
    // *args.log_file is read from it two places later.
    DesktopHandOver hand_over{std::move(*runtime), args, std::nullopt, *args.log_file, &strings, quit_event, {},
                              std::move(login_words)};
    // The toolkit stays owned by this function and so outlives the loop that refers to it.
    return desktop_event_loop(**toolkit, std::move(hand_over));
}

// Exit statuses: 0 after a normal end or for a second instance, the parser's own code when it asks
// to exit, 101 after a Panic, 1 for an error.
int app_main(int argc, char** argv, const ToolkitFactory& toolkit, const QuitEventFactory& quit_event) {
    install_crash_hook(false);
    // Skips the program name; with argc 0 both ends of the range are argv and the list is empty.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = cli::parse(app_cli(), words, [](const char* name) { return std::getenv(name); });
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->code == 0 ? stdout : stderr);
        return exit->code;
    }
    auto args = run_args_from_matches(std::get<cli::Matches>(parsed));
    // A failure to read the options takes the same report and exit status as a failure of the run.
    Result<> result = args ? Result<>{} : Result<>(std::unexpected(args.error()));
    if (args) {
        try {
            result = run_desktop(std::move(*args), toolkit, quit_event);
        } catch (const Panic&) {
            return 101;
        }
    }
    std::fflush(stdout);
    if (!result) {
        std::fputs(format_error_report(result.error()).c_str(), stderr);
        // A loop that ended early may have left the server thread stopping
        // the server: the process ends without running the static
        // destructors that thread may still use.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return 0;
}

}  // namespace tessaline::tray
