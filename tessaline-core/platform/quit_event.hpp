#pragma once
// The machine-wide request that every tray program quit, set by the update
// step before it replaces the programs.
//
// It is a one-byte file ("0" or "1") that each tray program holds with a
// shared flock for its whole life. The lock, not the file, says whether
// anyone is listening: a file that no one holds is stale and the next tray
// program resets it. (A named semaphore would outlive its holders and make
// every later tray program quit at once.)

#include "error.hpp"

#include <filesystem>
#include <optional>

namespace tessaline::platform {

// /dev/shm/TessalineServerQuit; in a build with test hooks the folder
// TESSALINE_TEST_IPC_DIR names replaces /dev/shm.
std::filesystem::path quit_event_path();

class QuitEvent {
public:
    // Creates the event, or opens it with its present state when another
    // program holds it. None when the file cannot be opened, or when it is
    // stale and this account may not reset it: the tray then runs without
    // an event.
    static std::optional<QuitEvent> create_or_open();

    QuitEvent(QuitEvent&& other) noexcept;
    QuitEvent& operator=(QuitEvent&& other) noexcept;
    QuitEvent(const QuitEvent&) = delete;
    QuitEvent& operator=(const QuitEvent&) = delete;
    // Closing gives up the hold; the event is never reset by its holders.
    ~QuitEvent();

    // Reads the state anew on every call.
    bool is_set() const;

private:
    explicit QuitEvent(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

// Sets the event for every tray program that holds it. Fails when the file
// is missing, when no program holds it (no one would hear), or when this
// account may not write it (only its creator's account and root may).
Result<> open_and_set_quit_event();

}  // namespace tessaline::platform
