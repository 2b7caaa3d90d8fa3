#pragma once
// The tray's UI loop and its entry: the menu and the status icon, the
// server thread, and a pass at least every 200 ms that watches the quit
// event, dispatches the menu's clicks and shows what the server thread
// reports.

#include "options/command_line.hpp"
#include "options/run_args.hpp"
#include "error.hpp"
#include "tray/server_thread.hpp"
#include "tray/texts.hpp"
#include "tray/toolkit.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::tray {

// Whether the quit event is set; empty when there is no event.
using QuitEventProbe = std::function<bool()>;

// What the entry hands to the UI loop, all moved.
struct DesktopHandOver {
    std::unique_ptr<TrayRuntime> runtime;
    RunArgs args;
    std::optional<RunningServer> running;  // empty; filled on the server thread
    std::filesystem::path log_file;
    const TrayStrings* strings = nullptr;
    QuitEventProbe quit_event;
    TrayStartStep start;  // empty: the in-process server's own start
    std::vector<std::string> login_arguments;  // what "Open at login" starts the program with
};

// "Tessaline — <status text>".
std::string status_line_text(const TrayStrings& strings, TrayStatus status);
// The same with the reason of a Stopped status when there is one: the
// table's own text for a folder that cannot be written, else the status text
// and the start's error as the log gives it (in English).
std::string status_line_text(const TrayStrings& strings, const server_update::Status& status);

// What "Open pairing window" shows of its outcome.
std::string pairing_window_text(const TrayStrings& strings, const server_update::PairingWindow& window);

// The menu at start: the open-at-login item and its separator only when the
// login state is known; the hint and address lines hidden.
std::vector<MenuEntry> start_menu(const TrayStrings& strings, const std::optional<LoginItemState>& login);

// Returns once the server thread has reported Finished and has been joined,
// or with the error of a menu or icon that could not be made.
[[nodiscard]] Result<> desktop_event_loop(TrayToolkit& toolkit, DesktopHandOver hand_over);

// The command line of tessaline-app: its about text and version, exactly the
// run options, no subcommands.
cli::CommandDef app_cli();

// Makes the toolkit once the entry has got so far; an error (no display)
// ends the program with status 1.
using ToolkitFactory = std::function<Result<std::unique_ptr<TrayToolkit>>()>;

// The tray program's steps from the single-instance guard to the UI loop's
// return.
// Made after the guard, the logging and the language; an empty probe when
// the event cannot be made.
using QuitEventFactory = std::function<QuitEventProbe()>;

[[nodiscard]] Result<> run_desktop(RunArgs args, const ToolkitFactory& toolkit, const QuitEventFactory& quit_event);

// The program's main: parse, run_desktop, the exit status.
int app_main(int argc, char** argv, const ToolkitFactory& toolkit, const QuitEventFactory& quit_event);

}  // namespace tessaline::tray
