/*
 * Decides what happens to a request meant for the machine driver and carries it there. The path's
 * class settles whether a token is demanded, merely looked up or ignored; then the driver's status
 * is checked, the headers are rebuilt and the work is put off into a coroutine, either an ordinary
 * exchange or an upgrade. Refusals are answered at once, before the driver is contacted. After a
 * 101 the driver's connection waits in a shared holder until the app's connection is handed over,
 * and then two copy loops relay bytes until both directions have ended.
 */
#include "http/driver_proxy.hpp"

#include "http/auth.hpp"
#include "http/content_length.hpp"
#include "http/deferred.hpp"
#include "http/driver_client.hpp"
#include "http/log.hpp"
#include "http/main_router.hpp"
#include "http/upgrade.hpp"
#include "pairing/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tessaline {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

// Calls `each` with every trimmed piece of the visible-ASCII "connection" values.
template <typename Each>
void for_each_connection_piece(const http::Headers& headers, Each each) {
    // "keep-alive, , Upgrade" gives the pieces "keep-alive" and "Upgrade", in their original case.
    // A value with a byte outside visible ASCII is skipped whole and names nothing.
    for (auto value : headers.all("connection")) {
        if (!http::visible_ascii(value)) continue;
        while (!value.empty()) {
            auto comma = value.find(',');
            auto piece = http::trim_white_space(value.substr(0, comma));
            if (!piece.empty()) each(piece);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
}

// Names only the hop to the driver means, dropped from requests.
constexpr std::array<std::string_view, 8> kHopByHop = {"te",
                                                       "trailer",
                                                       "connection",
                                                       "keep-alive",
                                                       "proxy-connection",
                                                       "transfer-encoding",
                                                       "proxy-authenticate",
                                                       "proxy-authorization"};

// Compares exactly, so the caller has to lower the name first.
bool is_hop_by_hop(std::string_view lower_name) { return std::ranges::find(kHopByHop, lower_name) != kHopByHop.end(); }

// A segment that a server resolving dot segments would climb by, "%2e%2E"
// and an encoded slash inside a segment included.
bool has_dot_segment(std::string_view path) {
    // Decoding comes before splitting, so "/api/%2e%2e/x" is seen as "/api/../x" and its third
    // segment matches. A backslash counts as a slash. Names that merely begin with dots, such as
    // "..x", pass.
    std::string decoded = http::percent_decode(path);
    std::ranges::replace(decoded, '\\', '/');
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// Control characters other than tab would break or split a header line. Bytes from 0x80 up are
// accepted, which is why the parameter is an unsigned char: as a signed one they would compare as
// below 0x20.
bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// "/api" and "/api/x" match the prefix "/api", but "/apix" does not.
bool starts_with_segment(std::string_view path, std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

http::Response from_answer(http::DriverAnswer answer, http::Headers headers) {
    http::Response response;
    response.status = answer.status;
    response.headers = std::move(headers);
    response.stream = std::move(answer.body);
    return response;
}

// The driver's side of an accepted upgrade until the app's connection is
// handed over; dropped unused when the 101 never reached the app.
struct UpgradePair {
    std::unique_ptr<http::UpgradedStream> driver;
    UpgradePair(const UpgradePair&) = delete;
    UpgradePair& operator=(const UpgradePair&) = delete;
    explicit UpgradePair(std::unique_ptr<http::UpgradedStream> d) : driver(std::move(d)) {}
    ~UpgradePair() {
        // Running the upgrade moves `driver` out, so a pointer still set here means that the relay
        // was not started.
        if (driver) http::proxy_log().debug("upgrade not completed: {}", "the app's connection was not handed over");
    }
};

// One direction of a relay. Its end half-closes the other side; the
// direction that ends last closes it as a TLS peer expects (close_notify),
// which needs a read of its own and so waits until no other read is going.
asio::awaitable<void> copy_until_end(http::UpgradedStream& from, http::UpgradedStream& to, std::vector<char>& buffer,
                                     bool& other_ended) {
    for (;;) {
        // The next read waits for the write to finish, so a slow receiver holds back the sender
        // and at most one buffer is in flight per direction.
        auto n = co_await from.read_some(asio::buffer(buffer));
        if (n == 0) break;
        co_await to.write(asio::buffer(buffer.data(), n));
    }
    // `other_ended` is shared by both directions: the first to finish sets it and only half-closes
    // its target, leaving the opposite direction able to go on; the second finds it set and does
    // the full shutdown.
    if (other_ended) {
        co_await to.shutdown();
    } else {
        other_ended = true;
        co_await to.shutdown_send();
    }
}

asio::awaitable<http::Response> forward_upgrade(AppState state, std::uint16_t port, http::DriverRequest out) {
    auto answer = co_await state.http_client->upgrade(port, std::move(out));
    if (!answer) {
        http::proxy_log().warn("upgrade to the driver failed: {}", answer.error().text);
        co_return driver_unavailable();
    }
    auto upgraded = std::move(answer->upgraded);
    // Copied before the answer is moved away, and left unfiltered: the app needs the "connection"
    // header of a 101, which driver_answer_headers would drop. An answer other than 101 goes back
    // as an ordinary response with these same headers.
    auto headers = answer->headers;
    auto response = from_answer(std::move(*answer), std::move(headers));
    if (response.status == 101 && upgraded) {
        auto pair = std::make_shared<UpgradePair>(std::move(upgraded));
        response.upgrade = std::make_shared<http::UpgradeHandler>();
        // The holder is shared so that the handler can be copied although the stream inside
        // cannot. A second run finds the stream gone and returns at once.
        response.upgrade->run = [pair](std::unique_ptr<http::UpgradedStream> app) -> asio::awaitable<void> {
            if (!pair->driver) co_return;
            co_await relay_driver_upgrade_task(std::move(app), std::move(pair->driver));
        };
    }
    co_return response;
}

asio::awaitable<http::Response> forward(AppState state, std::uint16_t port, http::DriverRequest out) {
    auto answer = co_await state.http_client->send(port, std::move(out));
    if (!answer) {
        // Only a request body past its limit is the app's doing and gets 413; other failures are
        // logged and answered as 503.
        if (answer.error().too_large) co_return http::Response::empty(413);
        http::proxy_log().warn("driver request failed: {}", answer.error().text);
        co_return driver_unavailable();
    }
    auto headers = driver_answer_headers(answer->headers);
    co_return from_answer(std::move(*answer), std::move(headers));
}

}  // namespace

// The query is cut off before the checks, so dots in it do no harm, and "?a=1" counts as "/".
// Prefixes are compared with the path as written, not decoded: "/%61pi" is None, not Api.
ProxyPathClass classify_proxy_path(std::string_view target) {
    if (!target.starts_with('/')) {
        if (!target.starts_with('?')) return ProxyPathClass::None;
        target = "/";
    }
    auto path = target.substr(0, target.find('?'));
    if (has_dot_segment(path)) return ProxyPathClass::None;
    if (path == "/") return ProxyPathClass::Root;
    if (starts_with_segment(path, "/api")) return ProxyPathClass::Api;
    if (starts_with_segment(path, "/socket.io")) return ProxyPathClass::Socket;
    return ProxyPathClass::None;
}

bool is_upgrade_request(const http::Headers& headers) {
    bool listed = false;
    for_each_connection_piece(headers, [&](std::string_view piece) { listed = listed || http::iequals(piece, "upgrade"); });
    return listed && headers.contains("upgrade");
}

http::Headers build_driver_request(const http::Headers& app, bool upgrade, const pairing::PairedDevice* device,
                                   std::string_view core_key, const http::PeerInfo& peer, bool https) {
    std::vector<std::string> listed;
    for_each_connection_piece(app, [&](std::string_view piece) {
        auto name = lower(piece);
        // "upgrade" is kept off the list because an upgrade request names it in "connection" and
        // still needs its "upgrade" header passed on. Without an upgrade, the loop below drops
        // that header by itself.
        if (name != "upgrade") listed.push_back(std::move(name));
    });

    // Grouped by each name's first appearance, the values of a name in order.
    std::vector<std::pair<std::string, std::vector<std::string_view>>> groups;
    for (const auto& field : app.fields()) {
        auto name = lower(field.name);
        // An app's own "x-tessaline-" and "x-forwarded-" headers are dropped here, before the
        // proxy's are added, so the driver cannot take a caller's claim about its identity or
        // origin for the proxy's.
        if (is_hop_by_hop(name) || std::ranges::find(listed, name) != listed.end() ||
            name.starts_with("x-tessaline-") || name.starts_with("x-forwarded-") || (name == "upgrade" && !upgrade))
            continue;
        // With fields a: 1, b: 2, A: 3 the result is a: 1, a: 3, b: 2. The groups hold views into
        // `app`, and the values are copied only when added to `out`.
        auto group = std::ranges::find(groups, name, &decltype(groups)::value_type::first);
        if (group == groups.end()) {
            groups.emplace_back(std::move(name), std::vector<std::string_view>{field.value});
        } else {
            group->second.push_back(field.value);
        }
    }
    http::Headers out;
    for (auto& [name, values] : groups)
        for (auto value : values) out.add(name, std::string(value));

    if (upgrade) out.add("connection", "upgrade");
    out.add("x-tessaline-core-key", std::string(core_key));
    if (device) {
        // An id that cannot stand in a header is left out while the name is still sent; the name
        // needs no such check, since its encoding leaves only letters, digits and percent signs.
        if (valid_header_value(device->device_id)) out.add("x-tessaline-device-id", device->device_id);
        out.add("x-tessaline-device-name", encode_device_name(device->device_name));
    }
    auto address = peer.address;
    out.add("x-forwarded-for", address.is_v6() ? address.to_v6().to_string() : address.to_string());
    out.add("x-forwarded-proto", https ? "https" : "http");
    return out;
}

http::Headers driver_answer_headers(const http::Headers& driver) {
    http::Headers out;
    for (const auto& field : driver.fields()) {
        if (is_hop_by_hop(lower(field.name))) continue;
        out.add(field.name, field.value);
    }
    return out;
}

std::string encode_device_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9". The unsigned type keeps bytes
    // from 0x80 up from being formatted as negative numbers.
    for (unsigned char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

http::Response driver_unavailable() { return http::json_error(503, "machine driver unavailable"); }

asio::awaitable<void> relay_driver_upgrade_task(std::unique_ptr<http::UpgradedStream> app,
                                                std::unique_ptr<http::UpgradedStream> driver) {
    try {
        // What each side sent past the handshake goes first.
        if (auto early = app->take_leftover(); !early.empty()) co_await driver->write(asio::buffer(early));
        if (auto early = driver->take_leftover(); !early.empty()) co_await app->write(asio::buffer(early));
        std::vector<char> up(8192);
        std::vector<char> down(8192);
        bool one_ended = false;  // both directions run on the relay's strand
        // Both directions run at once and the relay waits for the two of them. If one throws, the
        // other is cancelled, and control reaches the two closes below through the catch.
        co_await (copy_until_end(*app, *driver, up, one_ended) && copy_until_end(*driver, *app, down, one_ended));
    } catch (const std::exception&) {
        // an I/O error ends the relay; both connections close with it
    }
    app->close();
    driver->close();
}

http::Response proxy_to_driver(const AppState& state, http::Request& request) {
    auto kind = classify_proxy_path(request.target);
    if (kind == ProxyPathClass::None) return http::Response::empty(404);

    std::optional<pairing::PairedDevice> device;
    // Authentication comes before the driver's status, so an Api call without a valid token gets
    // 401 even while the driver is down.
    if (kind == ProxyPathClass::Api) {
        auto token = http::token_from_request(request.headers);
        if (!token || !state.pairing) return http::unauthorized();
        device = pairing::authenticate_token(*state.pairing, *token);
        if (!device) return http::unauthorized();
    } else if (kind == ProxyPathClass::Socket) {
        auto token = http::token_from_socket_request(request.target, request.headers);
        // A missing or unknown token does not stop a Socket request: it goes on without the device
        // headers. A Root request is forwarded without looking for a token.
        if (token && state.pairing) device = pairing::authenticate_token(*state.pairing, *token);
    }

    // The status is copied once, so the code checked here and the port used further down belong to
    // the same snapshot.
    auto status = state.driver.driver_status.get();
    if (status.code != 1 && status.code != 2) return driver_unavailable();
    if (!state.http_client) return driver_unavailable();

    bool upgrade = is_upgrade_request(request.headers);
    // Taken from the server's own setup, not from the request: a TLS fingerprint means the app is
    // reported to the driver as calling over https.
    bool https = state.server_info && state.server_info->tls_fingerprint.has_value();
    static const std::string kNoKey;
    const std::string& core_key = state.driver.core_key ? *state.driver.core_key : kNoKey;

    http::DriverRequest out;
    out.method = request.method;
    // A target that is only a query gets the slash that classify_proxy_path assumed: "?a=1" goes
    // out as "/?a=1".
    out.target = request.target.starts_with('/') ? request.target : "/" + request.target;
    out.headers = build_driver_request(request.headers, upgrade, device ? &*device : nullptr, core_key, request.peer,
                                       https);
    // Parsing the full URL rejects targets with characters a URI may not hold, such as a space,
    // before they reach the request line.
    if (!boost::urls::parse_uri(fmt::format("http://127.0.0.1:{}{}", status.port, out.target)))
        return http::Response::empty(400);

    if (request.version == 20) {
        // The link to the driver is HTTP/1.1 and cannot carry the request's version.
        http::proxy_log().warn("driver request failed: {}", "an HTTP/2 request cannot go to the driver over HTTP/1.1");
        return driver_unavailable();
    }
    if (upgrade) {
        // an upgrade carries no body to the driver
        return http::later([state, port = status.port, out = std::move(out)]() mutable {
            return forward_upgrade(std::move(state), port, std::move(out));
        });
    }
    // "transfer-encoding" is looked at first and leaves `length` unset, so the client sends the
    // body chunked. A "content-length" of 0 attaches no reader, and the request goes out without a
    // body.
    if (request.headers.contains("transfer-encoding")) {
        out.body = request.body_reader;
    } else if (auto length = http::content_length(request.headers); length && *length > 0) {
        out.body = request.body_reader;
        out.length = length;
    }
    // Counted while the body is being forwarded, so a body of unknown length can fail partway;
    // forward() then turns that into the 413.
    out.body_limit = kDriverBodyLimit;
    return http::later([state, port = status.port, out = std::move(out)]() mutable {
        return forward(std::move(state), port, std::move(out));
    });
}

}  // namespace tessaline
