#pragma once
// Driver mode: everything no route matches goes to the machine driver's own
// server on 127.0.0.1, at the port the supervisor publishes. The proxy sorts
// a request by its path, authenticates it as that class demands, sets the
// headers only it may set (the core key, the caller's device, where the call
// came from) and forwards it with both bodies streamed; an upgrade goes over
// a connection of its own that is spliced to the app's after the driver's 101.

#include "http/message.hpp"
#include "http/upgrade.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace tessaline::pairing {
struct PairedDevice;
}

namespace tessaline {

// Request bodies forwarded to the driver stop here: past it 413.
inline constexpr std::uint64_t kDriverBodyLimit = 512ull * 1024 * 1024;

enum class ProxyPathClass { None, Root, Api, Socket };

// The class of a request target by its path (without the query). A target
// that is not a path ("*", "host:443") and a path with a "." or ".."
// segment, plain or percent-encoded, class as none: the driver may resolve
// them to a path of another class.
ProxyPathClass classify_proxy_path(std::string_view target);

// Whether a request asks for a protocol upgrade: a "connection" piece
// "upgrade" and an "upgrade" header.
bool is_upgrade_request(const http::Headers& headers);

// The headers for the driver: the app's, less the hop-by-hop ones, those it
// lists in "connection", and those only the proxy may set; then the proxy's.
http::Headers build_driver_request(const http::Headers& app, bool upgrade, const pairing::PairedDevice* device,
                                   std::string_view core_key, const http::PeerInfo& peer, bool https);

// The driver's answer headers as the app gets them: without the hop-by-hop
// names, "upgrade" and the names its "connection" lists kept.
http::Headers driver_answer_headers(const http::Headers& driver);

// "Shop tablet #2" -> "Shop%20tablet%20%232": letters and digits kept.
std::string encode_device_name(std::string_view name);

http::Response driver_unavailable();

// Copies both ways between an upgraded app connection and the driver's until
// both ends are done; one side's end shuts the other's sending half.
boost::asio::awaitable<void> relay_driver_upgrade_task(std::unique_ptr<http::UpgradedStream> app,
                                                       std::unique_ptr<http::UpgradedStream> driver);

// The router's fallback in driver mode; never fails.
http::Response proxy_to_driver(const AppState& state, http::Request& request);

}  // namespace tessaline
