#pragma once
// What the tray's UI thread and its server thread say to each other.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tessaline::tray {

enum class TrayStatus : std::uint8_t { Stopped = 0, Starting = 1, Running = 2, NotResponding = 3 };

// Stop: the program was asked to end by a signal (a terminal's Ctrl-C, a
// logout's SIGTERM): the server stops as the console's does, job or not.
enum class TrayCommand : std::uint8_t { OpenPairingWindow = 0, Restart = 1, Quit = 2, Stop = 3 };

// The job the in-process server's machine runs, as the menu tells it.
struct RunningJob {
    std::string name;           // may be empty
    std::uint64_t received = 0;  // lines answered
    std::uint64_t total = 0;     // lines of the program
    friend bool operator==(const RunningJob&, const RunningJob&) = default;
};

// Why this program does not run the server: its last start failed. Started
// from the desktop or at login, the tray has no standard error that anyone
// reads, and a log file it cannot write keeps nothing either: the menu is
// the one place the user sees the reason.
struct StopReason {
    // A folder the server needs that this user cannot write (the data
    // folder, the log file's folder); empty when the start failed otherwise.
    std::filesystem::path unwritable;
    std::string cause;  // the start's error with its causes
    // Not empty when the folder is the shared data folder (or its logs
    // folder), which setup makes for the group "users": the name of this
    // user, whom that group must take in.
    std::string group_user{};
    friend bool operator==(const StopReason&, const StopReason&) = default;
};

namespace server_update {
// The result of one status poll; in_process: this program runs the server.
// reason: only with Stopped, when this program's own start failed.
struct Status {
    bool in_process = false;
    TrayStatus status = TrayStatus::Stopped;
    std::optional<StopReason> reason;
    // Where the apps reach the server ("192.168.1.20:8000"), when they must
    // be told: the server answers, but the network does not announce it.
    std::optional<std::string> address{};
    // The job this program's server runs; Restart and Quit would cut it short.
    std::optional<RunningJob> job{};
    friend bool operator==(const Status&, const Status&) = default;
};
// What "Open pairing window" came to: opened, with the seconds the window has
// (none: until a device pairs), or not, and why.
struct PairingWindow {
    bool opened = false;
    std::optional<std::int64_t> seconds{};
    std::string failure{};
    friend bool operator==(const PairingWindow&, const PairingWindow&) = default;
};
// A Restart or Quit was refused because a job is active.
struct JobRunning {
    friend bool operator==(const JobRunning&, const JobRunning&) = default;
};
// The server is stopped and the server thread is about to end; always last.
struct Finished {
    friend bool operator==(const Finished&, const Finished&) = default;
};
}  // namespace server_update

using ServerUpdate = std::variant<server_update::Status, server_update::JobRunning, server_update::Finished,
                                  server_update::PairingWindow>;

}  // namespace tessaline::tray
