#pragma once
// Guards of the routes that need no token, against what a web page in a
// browser can send them. Answers that the server gives without a token can
// be read by a page only when the browser takes the page's origin to be the
// server's own: a DNS-rebinding page, whose domain resolves to this computer
// and whose requests carry that domain as their Host. So those routes answer
// only requests sent to one of the server's own names or to an address.
//
// The routes for this computer's programs (the pairing window, the local
// update hand-over) trust the loopback peer. A browser on this computer is
// such a peer acting for any site, and a page need not read the answer of a
// "simple" cross-site request for it to take effect; so those routes also
// refuse what only browsers send: an Origin header, a Sec-Fetch-Site other
// than "none" (typed in by the user) or "same-origin", and a body (a form or
// text/plain post; the local programs send none).

#include "http/router.hpp"

#include <optional>
#include <string_view>

namespace tessaline {
struct AppState;
class HostNames;
}  // namespace tessaline

namespace tessaline::http {

// Whether one Host value (or HTTP/2 :authority) names this server: empty (no
// authority), an IP address (IPv4 in dotted form, IPv6 in brackets with or
// without a zone, any port or none), or a name of `names`. Any address
// passes: a rebinding page is reached under a name, never an address, and an
// address-only check would refuse the apps that reach the server through a
// port forward, a container's mapped port or an address gained after start.
bool own_host(std::string_view host, const HostNames* names);

// 421 {"error": "unknown host name: {}"} when a Host of the request names
// another site; none when every Host names this server.
std::optional<Response> foreign_host_refusal(const Request& request, const AppState& state);

// `handler`, for requests sent to the server's own names only.
Handler for_own_host(const AppState& state, Handler handler);

// 403 {"error": "requests from web pages are refused"} for a request that
// carries Origin or a Sec-Fetch-Site other than "none" and "same-origin".
std::optional<Response> web_page_refusal(const Request& request);

// The body policy of the routes for this computer's programs: any body byte
// is refused with 403 {"error": "a local request has no body"}, unread.
BodyPolicy no_body_policy(std::string_view route);

// `handler` as a route for this computer's programs: `for_own_host`, and
// `web_page_refusal` before it (the route's policy refuses a body).
Handler for_local_programs(const AppState& state, Handler handler);

}  // namespace tessaline::http
