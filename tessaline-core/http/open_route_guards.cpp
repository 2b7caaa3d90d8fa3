#include "http/open_route_guards.hpp"

#include "http/auth.hpp"
#include "http/log.hpp"
#include "http/main_router.hpp"
#include "state/app_state.hpp"
#include "state/host_names.hpp"
#include "utf8_text.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>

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

}  // namespace

bool own_host(std::string_view host, const HostNames* names) {
    host = trim_white_space(host);
    if (host.empty()) return true;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && port_text(rest.substr(1)))) return false;
        return ipv6_text(host.substr(1, close - 1));
    }
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(':') != colon) return ipv6_text(host);  // unbracketed
    if (colon != std::string_view::npos) {
        if (!port_text(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (ipv4_text(host)) return true;
    return names && names->contains(host);
}

std::optional<Response> foreign_host_refusal(const Request& request, const AppState& state) {
    for (auto host : request.headers.all("host")) {
        if (own_host(host, state.host_names.get())) continue;
        http_log().warn("refused a request for {} {} sent to the unknown host name {:?}", request.method,
                        request.path(), host);
        // a header may carry any byte; the answer is JSON text
        return json_error(421, fmt::format("unknown host name: {}", to_valid_utf8(host)));
    }
    return std::nullopt;
}

Handler for_own_host(const AppState& state, Handler handler) {
    return [state, handler = std::move(handler)](Request& request) -> Response {
        if (auto refused = foreign_host_refusal(request, state)) return std::move(*refused);
        return handler(request);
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
