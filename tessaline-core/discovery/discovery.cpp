/*
 * Builds the mDNS record from the server's fixed facts and the current pairing and install state,
 * and keeps it published while the server runs. The task starts a responder, registers a first
 * record, then sleeps until pairing, install state or shutdown wakes it. Each wake for a change
 * builds the whole record anew, so no partial updates need tracking. On leaving the loop it
 * withdraws the record before it shuts the responder down.
 */
#include "discovery/discovery.hpp"

#include "utf8_text.hpp"
#include "logging/logging.hpp"
#include "pairing/service.hpp"
#include "platform/host_name.hpp"
#include "time_text.hpp"
#include "trim_trailing_dots.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace tessaline::discovery {

namespace {

const Logger& discovery_log() {
    static const Logger logger = log_target("tessaline_core::discovery");
    return logger;
}

constexpr std::string_view kPrefix = "Tessaline-";

}  // namespace

std::optional<std::string> check_txt(const TxtProperties& txt) {
    for (const auto& [key, value] : txt) {
        if (key.empty()) return std::string("a TXT property has an empty key");
        for (unsigned char c : key)
            if (c < 0x20 || c > 0x7e || c == '=') return fmt::format("the TXT key {:?} is not printable ASCII without \"=\"", key);
        // A TXT string is stored behind a one-byte length, and the "=" counts too: the key
        // "version" leaves 255 - 7 - 1 = 247 bytes for its value.
        if (key.size() + 1 + value.size() > 255) return fmt::format("the TXT property {} is longer than 255 bytes", key);
    }
    return std::nullopt;
}

// Properties without a value, such as the fingerprint under plain http, stay in the list with
// empty text; only "update" is left out altogether. The expiry is filled in only when the window
// is open and has a deadline.
TxtProperties txt_properties(const DiscoveryInfo& info, bool window_open, std::optional<std::int64_t> deadline,
                             std::size_t paired_count, const std::optional<std::string>& install_state) {
    const auto& server = info.server;
    TxtProperties txt{
        {"version", server.version},
        {"protocol", "cncjs-socketio"},
        {"controller", server.controller},
        {"server_id", info.server_id},
        {"pairing_open", window_open ? "true" : "false"},
        {"paired_count", std::to_string(paired_count)},
        {"pairing_window_expires_at", window_open && deadline ? format_timestamp_ms(*deadline) : std::string()},
        {"scheme", server.tls_fingerprint ? "https" : "http"},
        {"tls_fingerprint", server.tls_fingerprint ? "sha256:" + *server.tls_fingerprint : std::string()},
        {"platform", server.platform},
        {"pairing_at_boot", server.pairing_at_boot ? "true" : "false"},
    };
    if (install_state) txt.emplace_back("update", *install_state);
    return txt;
}

// The comparison is case-sensitive: "shop" becomes "Tessaline-shop", which is itself kept, but
// "tessaline-shop" gets the prefix as well.
std::string instance_name(std::string_view server_name) {
    if (server_name.starts_with(kPrefix)) return std::string(server_name);
    return std::string(kPrefix) + std::string(server_name);
}

std::string host_label(const std::optional<std::string>& computer_name, std::string_view server_name) {
    return trim_trailing_dots(computer_name ? std::string_view(*computer_name) : server_name);
}

ServiceRecord announce_service(const DiscoveryInfo& info, pairing::PairingService& pairing,
                               const std::optional<std::string>& install_state) {
    auto window = pairing.pairing_window_status();
    auto count = pairing.paired_devices().size();
    auto computer = platform::computer_host_name();
    std::optional<std::string> name;
    // The system's name may hold arbitrary bytes, so it is made valid UTF-8 before it enters the
    // record. Without a computer name, host_label falls back to the server's name.
    if (computer) name = to_valid_utf8(*computer);
    ServiceRecord record;
    record.instance_name = instance_name(info.server.host_name);
    record.host_name = host_label(name, info.server.host_name) + ".local.";
    record.port = info.port;
    record.txt = txt_properties(info, window.open, window.expires_at, count, install_state);
    return record;
}

// The parameters are taken by value because a coroutine keeps running after the call that made it
// returns; references could dangle.
asio::awaitable<void> discovery_task(DiscoveryInfo info, std::shared_ptr<pairing::PairingService> pairing,
                                     std::optional<InstallStateReceiver> install_state, ShutdownReceiver shutdown,
                                     ResponderFactory responder_factory,
                                     WatchSender<bool> advertising) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto& log = discovery_log();
    if (!responder_factory) responder_factory = start_avahi_responder;
    // Starting the responder may block, so it runs off the event loop. Capturing by reference
    // works because the coroutine's frame stays alive until the await finishes.
    auto started = co_await spawn_blocking([&] { return responder_factory(); });
    if (!started) {
        log->error("mDNS unavailable, the app will need the address typed in: {}", started.error().chain());
        co_return;
    }
    std::unique_ptr<MdnsResponder> responder = std::move(*started);
    // The callback holds its own shared pointer, as the responder may call it from another thread.
    if (info.host_names)
        responder->watch_host_name([names = info.host_names](std::string_view name) { names->set_published(name); });
    // Subscribed before the first registration, so that a pairing change during it still wakes the
    // loop.
    auto changes = pairing->subscribe_changes();
    // Without an updater the install state never changes; a sender kept
    // here stands in for it so that the wait below stays uniform.
    std::optional<WatchSender<std::optional<std::string>>> no_updater;
    if (!install_state) {
        auto [tx, rx] = watch_channel<std::optional<std::string>>(std::nullopt);
        no_updater.emplace(std::move(tx));
        install_state.emplace(std::move(rx));
    }
    std::optional<std::string> remembered;

    // Taking the install state also marks it as seen, so the same value does not wake the loop
    // again.
    auto register_step = [&]() -> asio::awaitable<void> {
        auto state = install_state->get_and_update();
        auto record = announce_service(info, *pairing, state);
        // A refused record changes nothing: an earlier one stays published, advertising keeps its
        // value, and the next change tries again.
        if (auto refusal = responder->check(record)) {
            log->error("invalid mDNS advertisement: {}", *refusal);
            co_return;
        }
        // Set before the attempt, so that the name is withdrawn at the end even if registration
        // reported a failure. One name is enough, because the server name it is built from does
        // not change here.
        remembered = record.full_name();
        auto failure = co_await spawn_blocking([&] { return responder->register_service(record); });
        if (failure) log->warn("mDNS announcement failed: {}", *failure);
        if (advertising) advertising.send_replace(!failure);
    };

    co_await register_step();
    for (;;) {
        // The shutdown is waited for as a level and looked at after the
        // wait: a change taken by a branch that lost the race is gone.
        auto woke = co_await (changes.changed() || install_state->changed() || wait_for_shutdown(shutdown));
        // The index names just one finished branch: 0 pairing, 1 install state, 2 shutdown.
        // Shutdown may have been requested at the same moment, so it is asked for separately.
        if (woke.index() == 2 || shutdown_requested(shutdown)) break;
        bool alive = woke.index() == 0 ? std::get<0>(woke) : std::get<1>(woke);
        // False means that the channel's sender is gone; waiting on it again would bring no more
        // changes, so the task winds down as for a shutdown.
        if (!alive) break;
        co_await register_step();
    }

    // Empty when no record ever passed the check, and then there is nothing to withdraw.
    if (remembered) responder->unregister_service(*remembered);
    if (advertising) advertising.send_replace(false);
    responder->shutdown();
}

}  // namespace tessaline::discovery
