#include "pairing/service.hpp"

#include "http/auth.hpp"
#include "logging.hpp"

namespace tessaline::pairing {

namespace {
const Logger& pairing_log() {
    static const Logger logger = log_target("tessaline_core::pairing");
    return logger;
}

std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }
}  // namespace

PairingService::PairingService(std::filesystem::path state_path, WallClock clock, PairingState state)
    : state_path_(std::move(state_path)), clock_(std::move(clock)), state_(std::move(state)) {
    auto [changes, changes_rx] = watch_channel<std::uint64_t>(0);
    changes_ = std::move(changes);
    auto [events, events_rx] = broadcast_channel<PairingEvent>(16);
    events_ = std::move(events);
}

void PairingService::save_locked() {
    if (auto saved = save_pairing_state(state_path_, state_.core); !saved)
        pairing_log()->error("cannot save {}: {}", state_path_.string(), saved.error().chain());
}

void PairingService::note_change() { changes_.send_replace(changes_.get() + 1); }

std::shared_ptr<PairingService> start_pairing(CoreState state, WallClock clock, std::filesystem::path state_path) {
    PairingState pairing{std::move(state), std::nullopt};
    if (pairing.core.paired_devices.empty()) {
        open_pairing_window(pairing, std::nullopt, WindowReason::FirstBoot, 0, clock());
    }
    return std::make_shared<PairingService>(std::move(state_path), std::move(clock), std::move(pairing));
}

void open_pairing_window(PairingState& state, std::optional<std::string> fingerprint, WindowReason reason,
                         std::uint64_t seconds, std::int64_t now_ms) {
    PairingWindow window{reason, std::nullopt, std::move(fingerprint)};
    if (state.core.paired_devices.empty()) {
        pairing_log()->info("pairing window opened until the first device pairs");
    } else {
        window.deadline_ms = now_ms + static_cast<std::int64_t>(seconds) * 1000;
        pairing_log()->info("pairing window opened; expires in {}s", seconds);
    }
    state.window = std::move(window);
}

std::optional<PairedDevice> authenticate_token(PairingService& pairing, std::string_view token) {
    std::int64_t now = floor_seconds(pairing.clock()());
    auto lock = pairing.lock();
    const auto& core = pairing.state_locked().core;
    auto device_id = http::verify_device_token(core.secret, token, now);
    if (!device_id) return std::nullopt;
    for (const auto& device : core.paired_devices)
        if (device.device_id == *device_id) return device;
    return std::nullopt;
}

std::string server_id(PairingService& pairing) {
    auto lock = pairing.lock();
    return pairing.state_locked().core.server_id;
}

}  // namespace tessaline::pairing
