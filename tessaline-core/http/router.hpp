#pragma once
// A small router: exact paths with {parameter} segments, several methods per
// path, nesting under a prefix, merging, a fallback for unmatched paths, and
// layers that wrap every route. HEAD is answered by the GET route; a routed
// path asked with another method gets 405 with an Allow header.
//
// Handlers are plain functions from request to response, so a router is
// exercised in tests by `handle()` without a network.
//
// Each route carries its body policy (http/body.hpp); the connection asks
// `body_policy` with the request's head before it reads any body byte.
//
// A route may be registered for paired devices only: the router then asks
// its authenticator (http/auth.hpp) who the caller is before the handler
// runs, answers a refusal itself and hands the handler the caller's device,
// so no handler can forget the check. The check comes after the path and
// method are matched and the body is read, as in a handler.

#include "http/message.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::pairing {
struct PairedDevice;
}

namespace tessaline::http {

using Handler = std::function<Response(Request&)>;
using Layer = std::function<Handler(Handler)>;

// Who reaches a route's handler.
enum class Access {
    anyone,         // the handler checks whatever it needs itself
    paired_device,  // only a caller the router's authenticator knows
};

// The handler of a paired-device route: the request and the caller's device.
using DeviceHandler = std::function<Response(Request&, const pairing::PairedDevice&)>;

// The caller's paired device, or the whole answer to send instead.
using Authenticator = std::function<std::expected<pairing::PairedDevice, Response>(const Request&)>;

class Router {
public:
    Router() = default;
    // A router whose paired-device routes ask `authenticate` who the caller is.
    explicit Router(Authenticator authenticate);

    // Adds `handler` for each method of `methods` ("GET", or "GET,POST") on
    // `path`. A path and method routed twice is a programming error.
    Router& route(std::string_view path, std::string_view methods, Handler handler,
                  BodyPolicy policy = default_body_policy());
    Router& get(std::string_view path, Handler h) { return route(path, "GET", std::move(h)); }
    Router& post(std::string_view path, Handler h) { return route(path, "POST", std::move(h)); }
    Router& put(std::string_view path, Handler h) { return route(path, "PUT", std::move(h)); }
    Router& patch(std::string_view path, Handler h) { return route(path, "PATCH", std::move(h)); }
    Router& del(std::string_view path, Handler h) { return route(path, "DELETE", std::move(h)); }

    // Adds a route that `access` guards. A paired-device route runs `handler`
    // with the caller's device once the router's authenticator has found it,
    // and sends the authenticator's refusal without running it otherwise. A
    // device handler on an open route, or a paired-device route on a router
    // without an authenticator, is a programming error.
    Router& route(std::string_view path, std::string_view methods, Access access, DeviceHandler handler,
                  BodyPolicy policy = default_body_policy());
    Router& get(std::string_view path, Access a, DeviceHandler h) { return route(path, "GET", a, std::move(h)); }
    Router& post(std::string_view path, Access a, DeviceHandler h) { return route(path, "POST", a, std::move(h)); }
    Router& put(std::string_view path, Access a, DeviceHandler h) { return route(path, "PUT", a, std::move(h)); }
    Router& patch(std::string_view path, Access a, DeviceHandler h) { return route(path, "PATCH", a, std::move(h)); }
    Router& del(std::string_view path, Access a, DeviceHandler h) { return route(path, "DELETE", a, std::move(h)); }

    // Takes every route of `inner` with `prefix` put in front of its path.
    Router& nest(std::string_view prefix, const Router& inner);
    // Takes every route of `other`.
    Router& merge(const Router& other);
    Router& fallback(Handler handler, BodyPolicy policy = default_body_policy());
    // Paths that `selects` takes are read by `policy` whatever route they
    // reach (an entry in front of the routes, such as a layer's).
    Router& body_policy_where(std::function<bool(std::string_view path)> selects, BodyPolicy policy);
    // Wraps every route, the 405 answers and the fallback as they are now.
    Router& layer(const Layer& wrap);

    // Routes one request: sets its path parameters and calls the handler.
    // Unmatched paths go to the fallback (404 with an empty body without one).
    Response handle(Request& request) const;

    // How the body of the request with this head is taken: by the override
    // that selects its path, else by the route of its path and method (HEAD
    // as GET), else the default (a path that answers 405), else the fallback's.
    const BodyPolicy& body_policy(const Request& head) const;

private:
    struct Segment {
        std::string text;
        bool param = false;
    };
    struct MethodRoute {
        std::string method;
        Handler handler;
        BodyPolicy policy;
    };
    struct PolicyOverride {
        std::function<bool(std::string_view)> selects;
        BodyPolicy policy;
    };
    struct PathRoute {
        std::string path;
        std::vector<Segment> segments;
        std::vector<MethodRoute> methods;
        Handler not_allowed;  // the 405 answer, wrapped by layers like the rest
    };

    PathRoute& path_route(std::string_view path);
    const PathRoute* match(std::string_view path, Request* fill) const;
    static Handler method_not_allowed(std::string allow);
    void refresh_not_allowed(PathRoute& route);

    Authenticator authenticate_;  // none on a router of open routes only
    std::vector<PathRoute> routes_;
    Handler fallback_;
    BodyPolicy fallback_policy_ = default_body_policy();
    BodyPolicy default_policy_ = default_body_policy();
    std::vector<PolicyOverride> overrides_;
};

}  // namespace tessaline::http
