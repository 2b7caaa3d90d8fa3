#pragma once
// The shared pairing state of a running server: the loaded `CoreState` and
// the pairing window behind the mutex named "pairing state lock", the wall
// clock, and the channels other tasks watch. The engine of pairing requests
// builds on this; here is what the run and the token checks need.

#include "pairing/state_file.hpp"
#include "runtime/channel.hpp"
#include "time_text.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline::pairing {

enum class WindowReason { FirstBoot = 0, WaitingRequest = 1, LocalRequest = 2, AtBoot = 3 };

struct PairingWindow {
    WindowReason reason = WindowReason::FirstBoot;
    std::optional<std::int64_t> deadline_ms;  // none: open until the first device pairs
    std::optional<std::string> fingerprint;   // only this requester may pair
};

struct PairingState {
    CoreState core;
    std::optional<PairingWindow> window;
};

// A newly paired device, told to the announcer.
struct PairingEvent {
    PairedDevice device;
};

class PairingService {
public:
    PairingService(std::filesystem::path state_path, WallClock clock, PairingState state);

    const std::filesystem::path& state_path() const { return state_path_; }
    const WallClock& clock() const { return clock_; }

    // The state under the "pairing state lock".
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    PairingState& state_locked() { return state_; }

    // Saves the state file; the caller holds the lock. A failure is logged
    // ("cannot save {}: {}") and the state in memory stays as it is.
    void save_locked();

    // Rises by one after every change, for the tasks that re-read the state.
    WatchReceiver<std::uint64_t> subscribe_changes() const { return changes_.subscribe(); }
    void note_change();

    BroadcastReceiver<PairingEvent> subscribe_events() const { return events_.subscribe(); }
    void publish(PairingEvent event) { events_.send(std::move(event)); }

private:
    std::filesystem::path state_path_;
    WallClock clock_;
    std::mutex mutex_;
    PairingState state_;
    WatchSender<std::uint64_t> changes_;
    BroadcastSender<PairingEvent> events_;
};

// Builds the shared pairing state from the loaded state; with no paired
// device the first-boot window is open without a deadline.
std::shared_ptr<PairingService> start_pairing(CoreState state, WallClock clock, std::filesystem::path state_path);

// Opens the pairing window (the caller holds the lock). With no paired device
// it has no deadline; otherwise it closes `seconds` after `now_ms`.
void open_pairing_window(PairingState& state, std::optional<std::string> fingerprint, WindowReason reason,
                         std::uint64_t seconds, std::int64_t now_ms);

// The paired device a token names, if the token verifies and the device is
// still paired.
std::optional<PairedDevice> authenticate_token(PairingService& pairing, std::string_view token);

std::string server_id(PairingService& pairing);

}  // namespace tessaline::pairing
