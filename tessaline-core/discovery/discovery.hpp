#pragma once
// The mDNS advertisement of the server: one "_tessaline._tcp.local." service
// whose TXT properties tell an app, before any request, which server this
// is, what it speaks, whether pairing is open and until when, how many
// devices are paired, its TLS identity and whether an update installs. The
// task registers the record again after every pairing or install-state
// change and withdraws it at shutdown.

#include "error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"
#include "state/host_names.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::pairing {
class PairingService;
}

namespace tessaline::discovery {

inline constexpr std::string_view kServiceType = "_tessaline._tcp.local.";

using TxtProperties = std::vector<std::pair<std::string, std::string>>;

// What the advertisement is made of besides the pairing state.
struct DiscoveryInfo {
    ServerInfo server;
    std::string server_id;
    std::uint16_t port = 0;
    // Told the host name that the responder publishes, which apps that
    // found the server then send requests to.
    std::shared_ptr<HostNames> host_names;
};

struct ServiceRecord {
    std::string instance_name;
    std::string host_name;  // "{label}.local."
    std::uint16_t port = 0;
    TxtProperties txt;
    std::string full_name() const { return instance_name + "." + std::string(kServiceType); }
};

// The platform's mDNS responder, as the task uses it.
class MdnsResponder {
public:
    virtual ~MdnsResponder() = default;
    // Checks a record before it is handed over: a refusal's text, or none.
    virtual std::optional<std::string> check(const ServiceRecord& record) = 0;
    // Publishes the record, replacing one of the same full name.
    virtual std::optional<std::string> register_service(const ServiceRecord& record) = 0;
    virtual void unregister_service(const std::string& full_name) = 0;
    virtual void shutdown() = 0;
    // Calls `seen` with the host name that the responder publishes for this
    // computer (the SRV record's target, "shop-pc.local"), now when known and
    // whenever it changes; from any thread, never after `shutdown`.
    virtual void watch_host_name(std::function<void(std::string_view)> seen) { (void)seen; }
};

// Starts the system's responder (avahi-daemon through its client library):
// the responder, or the reason it cannot be reached.
Result<std::unique_ptr<MdnsResponder>> start_avahi_responder();

// A TXT string must have an ASCII key without "=" and fit 255 bytes.
std::optional<std::string> check_txt(const TxtProperties& txt);

TxtProperties txt_properties(const DiscoveryInfo& info, bool window_open, std::optional<std::int64_t> deadline,
                             std::size_t paired_count, const std::optional<std::string>& install_state);

// "Tessaline-{name}" unless the name already starts with exactly that.
std::string instance_name(std::string_view server_name);
// The host label: the computer's name without trailing dots and ".local".
std::string host_label(const std::optional<std::string>& computer_name, std::string_view server_name);

ServiceRecord announce_service(const DiscoveryInfo& info, pairing::PairingService& pairing,
                               const std::optional<std::string>& install_state);

using InstallStateReceiver = WatchReceiver<std::optional<std::string>>;
// Starts the responder that publishes the record; an empty one starts Avahi's.
using ResponderFactory = std::function<Result<std::unique_ptr<MdnsResponder>>()>;

// The long-lived task. `responder_factory` starts the responder (the Avahi
// one when empty); without an install-state receiver no "update" is shown.
// `advertising`, when given, is true while the record is published: where
// it is not, an app cannot find the server and its address must be typed in.
asio::awaitable<void> discovery_task(DiscoveryInfo info, std::shared_ptr<pairing::PairingService> pairing,
                                     std::optional<InstallStateReceiver> install_state, ShutdownReceiver shutdown,
                                     ResponderFactory responder_factory = {},
                                     WatchSender<bool> advertising = {});

}  // namespace tessaline::discovery
