/*
 * Keeps a list of paths, each with its segments, its methods and a ready 405 handler, and picks
 * the handler for a request by comparing segments. Direct registration, nesting and merging end in
 * the same function, so a path and method added twice throws whichever way it came. Body policy
 * lookup and request handling share one matcher, so both settle on the same path entry. Layers
 * replace the stored handlers in place, so they go on after the last route.
 */
#include "http/router.hpp"

#include "pairing/state_file.hpp"

#include <stdexcept>

namespace tessaline::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; the leading "/" is not a segment
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        // A trailing slash leaves an empty last segment: "/a/" gives {"a", ""} and so does not
        // match a route for "/a".
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::vector<std::string> split_methods(std::string_view methods) {
    std::vector<std::string> out;
    while (!methods.empty()) {
        auto comma = methods.find(',');
        auto one = methods.substr(0, comma);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        // Blank entries are dropped, so "GET, POST," gives "GET" and "POST".
        if (!one.empty()) out.emplace_back(one);
        if (comma == std::string_view::npos) break;
        methods.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

Router::Router(Authenticator authenticate) : authenticate_(std::move(authenticate)) {}

// Finds the entry with exactly this path text or appends one, so "/{a}" and "/{b}" are two
// entries. The reference points into routes_ and holds only until another path is appended.
Router::PathRoute& Router::path_route(std::string_view path) {
    for (auto& r : routes_)
        if (r.path == path) return r;
    PathRoute r;
    r.path = std::string(path);
    for (auto seg : split_path(path)) {
        // The size test comes first because front() and back() must not be called on an empty
        // segment, such as the one "/" yields. "{id}" is stored as "id" with param set.
        bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
        r.segments.push_back({std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
    }
    routes_.push_back(std::move(r));
    return routes_.back();
}

Handler Router::method_not_allowed(std::string allow) {
    return [allow = std::move(allow)](Request&) {
        Response r = Response::empty(405);
        r.headers.add("allow", allow);
        return r;
    };
}

// Rebuilt after each registration so that the header lists the path's current methods: GET and
// POST give "GET,HEAD,POST", since the GET route also answers HEAD.
void Router::refresh_not_allowed(PathRoute& route) {
    std::string allow;
    for (const auto& m : route.methods) {
        if (!allow.empty()) allow += ",";
        allow += m.method;
        if (m.method == "GET") allow += ",HEAD";
    }
    route.not_allowed = method_not_allowed(std::move(allow));
}

Router& Router::route(std::string_view path, std::string_view methods, Handler handler, BodyPolicy policy) {
    auto& r = path_route(path);
    for (auto& method : split_methods(methods)) {
        for (const auto& existing : r.methods)
            if (existing.method == method)
                throw std::logic_error("route " + method + " " + std::string(path) + " is added twice");
        // Handler and policy are copied, not moved, because each further method in the list needs
        // them again.
        r.methods.push_back({method, handler, policy});
    }
    refresh_not_allowed(r);
    return *this;
}

Router& Router::route(std::string_view path, std::string_view methods, Access access, DeviceHandler handler,
                      BodyPolicy policy) {
    const auto where = std::string(methods) + " " + std::string(path);
    if (access != Access::paired_device)
        throw std::logic_error("route " + where + " takes the caller's device but lets anyone in");
    // Calling an empty std::function throws, so without this test the mistake would show only when
    // the first request arrives.
    if (!authenticate_)
        throw std::logic_error("route " + where + " needs a paired device but the router has no authenticator");
    // The guard goes inside the handler so that layers, nesting and merging
    // carry it with the route.
    Handler guarded = [authenticate = authenticate_, handler = std::move(handler)](Request& request) -> Response {
        auto caller = authenticate(request);
        if (!caller) return std::move(caller.error());
        return handler(request, *caller);
    };
    return route(path, methods, std::move(guarded), std::move(policy));
}

// Layers already applied to inner come along inside its handlers, while its fallback, body policy
// overrides and 405 answers stay behind. With the prefix "/api/pair/", the path "/" becomes
// "/api/pair" and "/status" becomes "/api/pair/status".
Router& Router::nest(std::string_view prefix, const Router& inner) {
    std::string_view p = prefix;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    for (const auto& r : inner.routes_) {
        std::string joined(p);
        // a relative path of "/" mounts at the prefix itself
        if (r.path != "/") joined += r.path;
        if (joined.empty()) joined = "/";
        for (const auto& m : r.methods) route(joined, m.method, m.handler, m.policy);
    }
    return *this;
}

Router& Router::merge(const Router& other) {
    for (const auto& r : other.routes_)
        for (const auto& m : r.methods) route(r.path, m.method, m.handler, m.policy);
    // This router's own fallback wins; the other one is taken only when there is none, and then
    // together with its body policy, so the two stay a pair.
    if (other.fallback_ && !fallback_) {
        fallback_ = other.fallback_;
        fallback_policy_ = other.fallback_policy_;
    }
    // Appended behind the existing overrides, and the first one that selects a path decides, so
    // this router's own come first.
    for (const auto& o : other.overrides_) overrides_.push_back(o);
    return *this;
}

Router& Router::fallback(Handler handler, BodyPolicy policy) {
    fallback_ = std::move(handler);
    fallback_policy_ = std::move(policy);
    return *this;
}

Router& Router::body_policy_where(std::function<bool(std::string_view path)> selects, BodyPolicy policy) {
    overrides_.push_back({std::move(selects), std::move(policy)});
    return *this;
}

// The result refers to a policy stored in this router, so it must not be kept across a later
// change to the router or beyond its lifetime.
const BodyPolicy& Router::body_policy(const Request& head) const {
    std::string path(head.path());
    if (path.empty()) path = "/";
    for (const auto& o : overrides_)
        if (o.selects(path)) return o.policy;
    // Null because only the policy is wanted here; the path parameters are set when the request is
    // handled.
    const auto* r = match(path, nullptr);
    if (!r) return fallback_policy_;
    for (const auto& m : r->methods)
        if (m.method == head.method) return m.policy;
    // Reached only when no method matched exactly, so a route registered for HEAD itself comes
    // before the GET route.
    if (head.method == "HEAD")
        for (const auto& m : r->methods)
            if (m.method == "GET") return m.policy;
    return default_policy_;
}

Router& Router::layer(const Layer& wrap) {
    for (auto& r : routes_) {
        for (auto& m : r.methods) m.handler = wrap(m.handler);
        r.not_allowed = wrap(r.not_allowed);
    }
    // Made explicit so that the layer also wraps the 404 for unmatched paths, which otherwise has
    // no handler.
    if (!fallback_) fallback_ = [](Request&) { return Response::empty(404); };
    fallback_ = wrap(fallback_);
    return *this;
}

// Looks at every entry and keeps the best fit, so a literal path wins whether it was added before
// or after a parameter path. Entries with literals and parameters in the same places tie, and the
// first added stays.
const Router::PathRoute* Router::match(std::string_view path, Request* fill) const {
    auto segments = split_path(path);
    const PathRoute* best = nullptr;
    for (const auto& r : routes_) {
        if (r.segments.size() != segments.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            const auto& s = r.segments[i];
            // Segments are compared before percent-decoding, so "%2F" stays inside its segment and
            // cannot split it. A parameter needs at least one character.
            ok = s.param ? !segments[i].empty() : s.text == segments[i];
        }
        if (!ok) continue;
        if (!best) {
            best = &r;
            continue;
        }
        // a literal segment beats a parameter at the first place they differ
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // For "/a/b", the routes "/a/{x}" and "/{y}/b" both fit; they differ at the first
            // segment, where "a" is literal, so "/a/{x}" wins and the second segment is not
            // compared.
            if (best->segments[i].param == r.segments[i].param) continue;
            if (!r.segments[i].param) best = &r;
            break;
        }
    }
    // Parameters are written only once the winner is known, so a candidate that lost leaves none
    // behind; without a match the request is untouched.
    if (best && fill) {
        fill->params.clear();
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (best->segments[i].param)
                fill->params.emplace_back(best->segments[i].text, to_valid_utf8(percent_decode(segments[i])));
    }
    return best;
}

Response Router::handle(Request& request) const {
    std::string path(request.path());
    if (path.empty()) path = "/";
    if (const auto* r = match(path, &request)) {
        for (const auto& m : r->methods)
            if (m.method == request.method) return m.handler(request);
        if (request.method == "HEAD")
            for (const auto& m : r->methods)
                if (m.method == "GET") return m.handler(request);
        return r->not_allowed(request);
    }
    if (fallback_) return fallback_(request);
    return Response::empty(404);
}

}  // namespace tessaline::http
