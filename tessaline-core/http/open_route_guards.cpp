#include "http/open_route_guards.hpp"

#include "http/auth.hpp"
#include "http/deferred.hpp"
#include "http/log.hpp"
#include "http/main_router.hpp"
#include "state/app_state.hpp"
#include "runtime/task.hpp"
#include "state/host_names.hpp"
#include "utf8_text.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessaline::http {

namespace {

bool port_text(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool ipv4_text(std::string_view text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(text), ec);
    return !ec;
}

bool ipv6_text(std::string_view text) {
    // The zone ("%25eth0" as a URL writes it, or "%eth0") names an interface
    // of the client, not a host.
    text = text.substr(0, text.find('%'));
    if (text.empty()) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(text), ec);
    return !ec;
}

// What a Host value names: an address (own whatever it is), a name without
// its port, or nothing sound (never own).
struct HostPart {
    enum class Kind : std::uint8_t { Address, Name, Bad };
    Kind kind = Kind::Bad;
    std::string_view name;
};

HostPart host_part(std::string_view host) {
    host = trim_white_space(host);
    if (host.empty()) return {HostPart::Kind::Address, {}};
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        auto rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && port_text(rest.substr(1)))) return {};
        return {ipv6_text(host.substr(1, close - 1)) ? HostPart::Kind::Address : HostPart::Kind::Bad, {}};
    }
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(':') != colon) {  // unbracketed
        return {ipv6_text(host) ? HostPart::Kind::Address : HostPart::Kind::Bad, {}};
    }
    if (colon != std::string_view::npos) {
        if (!port_text(host.substr(colon + 1))) return {};
        host = host.substr(0, colon);
    }
    if (ipv4_text(host)) return {HostPart::Kind::Address, {}};
    return {HostPart::Kind::Name, host};
}

// The first Host of the request that names another site, if any.
std::optional<std::string_view> foreign_host(const Request& request, const HostNames* names) {
    for (auto host : request.headers.all("host")) {
        if (!own_host(host, names)) return host;
    }
    return std::nullopt;
}

// The names of the request's Hosts that ask for a lookup before they can be
// told apart, none when any Host is foreign for good.
std::vector<std::string> names_to_look_up(const Request& request, const HostNames& names) {
    std::vector<std::string> wanted;
    for (auto host : request.headers.all("host")) {
        auto part = host_part(host);
        if (part.kind == HostPart::Kind::Address) continue;
        if (part.kind == HostPart::Kind::Bad) return {};
        if (names.contains(part.name)) continue;
        if (!names.wants_lookup(part.name)) return {};
        wanted.emplace_back(part.name);
    }
    return wanted;
}

// Awaitables are made in statements of their own: g++ 12 destroys argument
// temporaries that span a suspension twice.
boost::asio::awaitable<Response> answer_after_lookup(AppState state, Handler handler, std::shared_ptr<HostNames> names,
                                                     std::vector<std::string> wanted, std::shared_ptr<Request> request) {
    auto asking = spawn_blocking([names, wanted] {
        for (const auto& name : wanted) names->look_up(name);
        names->end_lookups(wanted.size());
    });
    co_await std::move(asking);
    if (auto refused = foreign_host_refusal(*request, state)) co_return std::move(*refused);
    co_return handler(*request);
}

}  // namespace

bool own_host(std::string_view host, const HostNames* names) {
    auto part = host_part(host);
    if (part.kind != HostPart::Kind::Name) return part.kind == HostPart::Kind::Address;
    return names && names->contains(part.name);
}

std::optional<Response> foreign_host_refusal(const Request& request, const AppState& state) {
    auto host = foreign_host(request, state.host_names.get());
    if (!host) return std::nullopt;
    http_log().warn("refused a request for {} {} sent to the unknown host name {:?}", request.method, request.path(),
                    *host);
    // a header may carry any byte; the answer is JSON text
    return json_error(421, fmt::format("unknown host name: {}", to_valid_utf8(*host)));
}

Handler for_own_host(const AppState& state, Handler handler) {
    return [state, handler = std::move(handler)](Request& request) -> Response {
        auto names = state.host_names;
        if (!foreign_host(request, names.get())) return handler(request);
        // A name not yet asked about is looked up on the blocking pool, the
        // request held meanwhile; with too many lookups under way it is
        // refused as foreign is, unasked.
        auto wanted = names ? names_to_look_up(request, *names) : std::vector<std::string>{};
        if (wanted.empty() || !names->begin_lookups(wanted.size())) return std::move(*foreign_host_refusal(request, state));
        return later([state, handler, names, wanted = std::move(wanted), request = std::make_shared<Request>(request)] {
            return answer_after_lookup(state, handler, names, wanted, request);
        });
    };
}

std::optional<Response> web_page_refusal(const Request& request) {
    bool from_page = request.headers.contains("origin");
    for (auto site : request.headers.all("sec-fetch-site")) {
        site = trim_white_space(site);
        if (!iequals(site, "none") && !iequals(site, "same-origin")) from_page = true;
    }
    if (!from_page) return std::nullopt;
    http_log().warn("refused a request from a web page to {} {}", request.method, request.path());
    return json_error(403, "requests from web pages are refused");
}

BodyPolicy no_body_policy(std::string_view route) {
    return BodyPolicy::buffered(0, [route = std::string(route)] {
        http_log().warn("refused a request with a body to {}", route);
        return json_error(403, "a local request has no body");
    });
}

Handler for_local_programs(const AppState& state, Handler handler) {
    return for_own_host(state, [handler = std::move(handler)](Request& request) -> Response {
        if (auto refused = web_page_refusal(request)) return std::move(*refused);
        return handler(request);
    });
}

}  // namespace tessaline::http
