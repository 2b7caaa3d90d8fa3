/*
 * Sends HTTP/1.1 requests to http and https URLs, directly or through a proxy, and hands the
 * answer's body on in pieces as it arrives. The blocking calls meet in Impl::perform, which parses
 * the URL, takes an idle connection or opens a new one, writes the request, then reads the head
 * and the body. A connection carries its own event loop, run on the calling thread for one
 * operation at a time, while the awaitable calls move that blocking work to the client's pool.
 * Time limits are points on the steady clock, set on the TCP stream before a phase starts. An
 * Exchanged value brings the outcome back, and the public calls turn it into their own error
 * types. Threads of one client share the idle list, guarded by its mutex, and a TLS context that
 * is built once.
 */
#include "http/https_client.hpp"

#include "http/auth.hpp"
#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "test_hooks.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace tessaline::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Threads of each client's own pool at most: enough for a fan-out to every
// paired device at once. They start with the fan-out and end when idle.
constexpr std::size_t kClientThreads = 16;
// A kept connection older than this is closed rather than used again.
constexpr auto kIdleLife = std::chrono::seconds(90);
// The most bytes an answer's head may take; the parser fails the read of a longer one.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Size of the body buffer on perform's stack, and so the largest piece a receiver's on_frame gets
// in one call.
constexpr std::size_t kFrame = 64 * 1024;

// An HTTP proxy that the environment names, as other programs on the
// computer read it.
struct Proxy {
    // Without brackets for an IPv6 address, as url_host gives it.
    std::string host;
    std::string port;
    std::string authorization;  // a Proxy-Authorization value, or empty
};

// A request's URL split into the forms that the later steps need: a bare host for the lookup and
// the certificate check, an encoded one for the Host field, and a path for the request line.
struct UrlTarget {
    bool tls = false;
    std::string host;  // as in the URL, without brackets
    std::string port;
    std::string path;  // path and query, never empty
    // Host and port still encoded as the URL has them, with brackets, and with a port only if the
    // URL names one.
    std::string host_field;
    std::optional<Proxy> proxy;
    // Connections with equal keys stand in for one another. The proxy and its credentials are part
    // of the key, so a connection made through one proxy is not used again after the environment
    // names another or none.
    std::string key() const {
        auto direct = fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
        return proxy ? fmt::format("{} via {}:{} {}", direct, proxy->host, proxy->port, proxy->authorization) : direct;
    }
    // Where the connection goes: the proxy, when there is one.
    const std::string& peer_host() const { return proxy ? proxy->host : host; }
    const std::string& peer_port() const { return proxy ? proxy->port : port; }
};

// A URL's host as a name or an address to connect to: decoded, an IPv6
// address without its brackets.
std::string url_host(const boost::urls::url_view& url) {
    // encoded_host would keep the brackets, which neither getaddrinfo nor make_address takes.
    if (url.host_type() == boost::urls::host_type::ipv6) return url.host_address();
    return url.encoded_host().decode();
}

// The first name that is set and not empty wins, so the order of the list is the precedence. A
// variable set to nothing counts as unset.
std::optional<std::string> environment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
    }
    return std::nullopt;
}

// no_proxy: names separated by commas, each the host itself or a domain it
// lies in (a leading dot or none), or "*" for every host.
bool bypasses_proxy(const std::string& host) {
    auto list = environment({"no_proxy", "NO_PROXY"});
    if (!list) return false;
    std::string_view name = host;
    std::string_view rest = *list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto domain = trim_white_space(rest.substr(0, comma));
        // After the last name there is no comma, and the empty rest ends the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (domain == "*") return true;
        if (domain.starts_with('.')) domain.remove_prefix(1);
        // An empty entry, as from ",," or a lone ".", would otherwise match a host written with a
        // trailing dot in the test below.
        if (domain.empty()) continue;
        // The size test comes first, so that the index cannot wrap below zero. With "example.com"
        // (11 characters), "api.example.com" (15) has a dot at index 15 - 11 - 1 = 3 and matches,
        // while "badexample.com" (14) has a "d" at index 2 and does not.
        if (iequals(name, domain) || (name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
                                      iequals(name.substr(name.size() - domain.size()), domain))) {
            return true;
        }
    }
    return false;
}

// https_proxy for HTTPS, http_proxy (lower case only, as a CGI program's
// HTTP_PROXY comes from a request) for HTTP, all_proxy for both.
std::expected<std::optional<Proxy>, std::string> proxy_for(bool tls, const std::string& host) {
    auto named = tls ? environment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                     : environment({"http_proxy", "all_proxy", "ALL_PROXY"});
    // An empty optional means a direct connection; an error, further down, fails the request
    // instead of going past a proxy that was asked for.
    if (!named || bypasses_proxy(host)) return std::nullopt;
    // Without this, "proxy.lan:3128" would be read as a URL whose scheme is "proxy.lan".
    auto text = named->find("://") == std::string::npos ? "http://" + *named : *named;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || parsed->encoded_host().empty()) return std::unexpected(std::string("the proxy the environment names is not a URL"));
    // perform and open_tunnel speak plain HTTP to the proxy, so a proxy that expects TLS or SOCKS
    // cannot be used.
    if (parsed->scheme_id() != boost::urls::scheme::http) {
        return std::unexpected(fmt::format("unsupported proxy \"{}\" (only http:// proxies)", std::string(parsed->scheme())));
    }
    Proxy proxy;
    proxy.host = url_host(*parsed);
    // A proxy URL without a port gets 1080, not the 80 that an http URL would otherwise mean.
    proxy.port = parsed->has_port() ? std::string(parsed->port()) : "1080";
    if (parsed->has_userinfo()) {
        // user() and password() are percent-decoded, as Basic credentials are encoded from the
        // plain text. A URL with no password gives "user:".
        auto credentials = parsed->user() + ":" + parsed->password();
        // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL that
        // its returned length leaves out. "user:pass" has 9 bytes: 4 * (11 / 3) + 1 = 13 are
        // reserved, 12 is returned, and the resize drops the NUL.
        std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
        auto length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(credentials.data()),
                                      static_cast<int>(credentials.size()));
        encoded.resize(static_cast<std::size_t>(length));
        proxy.authorization = "Basic " + encoded;
    }
    return proxy;
}

// Fails on a URL that does not parse, has another scheme or has no host, and also when the proxy
// setting that applies to it is unusable. A fragment is dropped, since just the path and query are
// copied.
std::expected<UrlTarget, std::string> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(fmt::format("bad URL: {}", parsed.error().message()));
    UrlTarget target;
    auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::https) {
        target.tls = true;
    } else if (scheme != boost::urls::scheme::http) {
        return std::unexpected(fmt::format("unsupported protocol \"{}\"", std::string(parsed->scheme())));
    }
    target.host = url_host(*parsed);
    if (target.host.empty()) return std::unexpected(std::string("bad URL: no host"));
    target.port = parsed->has_port() ? std::string(parsed->port()) : std::string(target.tls ? "443" : "80");
    target.path = std::string(parsed->encoded_path());
    if (target.path.empty()) target.path = "/";
    if (parsed->has_query()) target.path += "?" + std::string(parsed->encoded_query());
    target.host_field = std::string(parsed->encoded_host_and_port());
    auto proxy = proxy_for(target.tls, target.host);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    target.proxy = std::move(*proxy);
    return target;
}

// Tells connect whether the certificate must name an address or a host; no lookup is made.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Blocks for as long as the system's resolver takes. AI_NUMERICSERV makes the port plain digits,
// so no service name is looked up, and SOCK_STREAM keeps the list from repeating an address for
// other socket types.
std::expected<asio::ip::tcp::resolver::results_type, std::string> look_up_now(const std::string& host,
                                                                              const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // getaddrinfo returns codes of its own, not errno values, so they need their own category to
    // give the right text.
    if (int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); code != 0) {
        auto error = boost::system::error_code(code, asio::error::get_addrinfo_category());
        return std::unexpected(fmt::format("cannot find {}: {}", host, error.message()));
    }
    // The results hold copies of the addresses, so the system's list can be freed before they are
    // returned.
    auto results = asio::ip::tcp::resolver::results_type::create(found, host, port);
    ::freeaddrinfo(found);
    return results;
}

// With a time limit the lookup runs on a thread of its own, so that one that
// hangs does not outlast the exchange; an abandoned lookup ends by itself.
// An empty error: the time ran out.
std::expected<asio::ip::tcp::resolver::results_type, std::string> look_up(const std::string& host,
                                                                          const std::string& port,
                                                                          std::optional<Clock::time_point> until) {
    if (!until) return look_up_now(host, port);
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_changed;
        std::optional<std::expected<asio::ip::tcp::resolver::results_type, std::string>> found;
    };
    // Shared with the thread, so that the one that finishes last frees it: after a timeout the
    // thread still stores its result here. It takes copies of host and port for the same reason,
    // since the caller's strings may be gone by then.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        auto found = look_up_now(host, port);
        std::lock_guard lock(lookup->mutex);
        lookup->found = std::move(found);
        lookup->done_changed.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    // The predicate covers a result stored before the wait began, as well as a wakeup without
    // cause.
    if (!lookup->done_changed.wait_until(lock, *until, [&] { return lookup->found.has_value(); })) {
        return std::unexpected(std::string());
    }
    return std::move(*lookup->found);
}

// One connection, with the event loop its operations run on: an exchange runs
// that loop on its own thread, so a connection kept for later holds no thread.
struct ClientConnection {
    explicit ClientConnection(std::string key) : key(std::move(key)) {}
    std::string key;
    // Declared before the stream, so that it is destroyed after it: the stream's socket and timers
    // belong to this context.
    asio::io_context io{1};
    // Empty until connect picks plain TCP or TLS. Before that, tcp() and with_stream() throw
    // std::bad_variant_access.
    std::variant<std::monostate, beast::tcp_stream, asio::ssl::stream<beast::tcp_stream>> stream;
    // Holds bytes read from the peer but not yet parsed. It has to carry over from the head to the
    // body, as one read may bring parts of both.
    beast::flat_buffer buffer;
    Clock::time_point idle_since;

    // The TCP layer under either kind of stream. An expiry set on it also bounds TLS operations,
    // which read and write through it.
    beast::tcp_stream& tcp() {
        if (auto* tls = std::get_if<asio::ssl::stream<beast::tcp_stream>>(&stream)) return tls->next_layer();
        return std::get<beast::tcp_stream>(stream);
    }
    // The callable is compiled for both stream types and must return the same type for each.
    template <class F>
    auto with_stream(F&& f) {
        if (auto* tls = std::get_if<asio::ssl::stream<beast::tcp_stream>>(&stream)) return f(*tls);
        return f(std::get<beast::tcp_stream>(stream));
    }
    // Runs one asynchronous operation to its end on the calling thread.
    template <class Start>
    boost::system::error_code run(Start start, std::size_t* bytes = nullptr) {
        boost::system::error_code result;
        std::size_t moved = 0;
        // The handler refers to locals of this call. That holds because io.run() returns once no
        // work is left, which is after the handler has run.
        start([&result, &moved](boost::system::error_code ec, auto&&... rest) {
            result = ec;
            // Reads and writes also report a byte count, while a handshake or a connect gives the
            // error alone and leaves moved at 0.
            if constexpr (sizeof...(rest) == 1) moved = (static_cast<std::size_t>(rest), ...);
        });
        // A context whose run() has returned stays stopped; without the restart, the next run()
        // would return at once with its operation unfinished.
        io.restart();
        io.run();
        if (bytes) *bytes = moved;
        return result;
    }
    // A kept connection that the peer closed, or on which it sent anything
    // unasked, is not used again.
    bool still_open() {
        // With a timeout of 0, poll returns at once, and 0 means nothing to report. Data, an end
        // of stream or a socket error makes it positive, and a failed poll gives -1; both count as
        // not open.
        pollfd poll{tcp().socket().native_handle(), POLLIN, 0};
        return ::poll(&poll, 1, 0) == 0;
    }
};

// When the phases of an exchange must end; the earliest applicable one counts.
struct ExchangeLimits {
    std::optional<Clock::time_point> whole;  // the request's own deadline
    std::optional<Clock::time_point> head;   // until the answer's head (streams)
    std::optional<std::chrono::milliseconds> frame;  // between body frames (streams)
    std::optional<BodyProgress> progress;            // the least the body moves (streams)
};

// How an exchange or one step of it ended. connect and open_tunnel do not know the phases and
// report any timeout as WholeDeadline; perform then works out which limit it was.
enum class ExchangeEnd { Done, WholeDeadline, HeadDeadline, FrameDeadline, TooSlow, Failed };

// A default value means success, which is why the steps of connecting return {}.
struct Exchanged {
    ExchangeEnd ran = ExchangeEnd::Done;
    std::string text;
    // Stays 0 until an answer's head is read, and is kept when the body fails afterwards.
    int status = 0;
    // Set when a receiver's callback refused the head or a frame; text is empty then.
    std::optional<Error> handler_error;
};

Exchanged ended(ExchangeEnd end, std::string text, int status = 0) { return {end, std::move(text), status, std::nullopt}; }

}  // namespace

struct HttpClient::Impl {
    Options options;
    std::once_flag tls_once;
    // Empty until the first HTTPS request, and for good if the roots could not be loaded;
    // tls_problem then says why. After the call_once both are just read, so they need no lock.
    std::optional<asio::ssl::context> tls;
    std::string tls_problem;
    std::mutex idle_mutex;
    std::vector<std::unique_ptr<ClientConnection>> idle;
    // Counts TCP connections, so one whose tunnel or TLS handshake fails afterwards is included.
    std::atomic<long> opened{0};
    BlockingPool pool{kClientThreads};

    // The roots are read at the first HTTPS request, not before: a server
    // that never reaches out holds none of them.
    asio::ssl::context* tls_context() {
        // A failure is kept as well: the lambda returns normally, so call_once counts it as done,
        // and later HTTPS requests of this client fail with the same tls_problem without loading
        // the roots again.
        std::call_once(tls_once, [this] {
            asio::ssl::context context(asio::ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_3_VERSION);
            // This checks the certificate's chain against the roots; the name it must carry
            // differs by server and is set for each connection in connect.
            context.set_verify_mode(asio::ssl::verify_peer);
            boost::system::error_code ec;
            if (options.verify_with_builtin_roots) {
                context.add_certificate_authority(asio::buffer(builtin_root_certificates()), ec);
            }
            // An extra root is added to the built-in ones, where those are loaded, and does not
            // replace them.
            if (!ec && !options.extra_root_pem.empty()) {
                context.add_certificate_authority(asio::buffer(options.extra_root_pem), ec);
            }
            if (ec) {
                tls_problem = fmt::format("cannot load the trusted roots: {}", ec.message());
                return;
            }
            // Stored after the roots have loaded, so a context that lacks some of them is not
            // handed out.
            tls.emplace(std::move(context));
        });
        return tls ? &*tls : nullptr;
    }

    // Returns the first match that is not too old, or null. The walk goes on after a match, so
    // that expired connections to other servers are closed too; with no timer for it, they
    // otherwise stay until the next request.
    std::unique_ptr<ClientConnection> take_idle(const std::string& key) {
        std::lock_guard lock(idle_mutex);
        auto now = Clock::now();
        std::unique_ptr<ClientConnection> found;
        for (auto it = idle.begin(); it != idle.end();) {
            bool expired = now - (*it)->idle_since > kIdleLife;
            if (!expired && !found && (*it)->key == key) {
                found = std::move(*it);
                it = idle.erase(it);
            } else if (expired) {
                it = idle.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }
    // The connection must have its last answer read to the end and an empty buffer, as the next
    // exchange starts reading at whatever comes first.
    void keep(std::unique_ptr<ClientConnection> connection) {
        connection->idle_since = Clock::now();
        std::lock_guard lock(idle_mutex);
        idle.push_back(std::move(connection));
    }

    Exchanged perform(const ClientRequest& request, const StreamHandlers& receiver, ExchangeLimits limits);
    Exchanged connect(ClientConnection& connection, const UrlTarget& target, std::optional<Clock::time_point> until);
};

namespace {

// An unset limit means no limit, so it yields to a set one; two unset ones give an unset result.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Which limit an operation that ran out of time met.
ExchangeEnd expired(const ExchangeLimits& limits, std::optional<Clock::time_point> phase, ExchangeEnd phase_kind) {
    // A tie goes to the whole deadline. With whole at 10 s and the phase at 30 s the answer is
    // WholeDeadline; with the two swapped it is phase_kind.
    if (limits.whole && (!phase || *limits.whole <= *phase)) return ExchangeEnd::WholeDeadline;
    return phase_kind;
}

// An expiry stays on the stream for later operations until it is changed, so a missing limit has
// to clear the earlier one.
void set_expiry(beast::tcp_stream& tcp, std::optional<Clock::time_point> until) {
    if (until) {
        tcp.expires_at(*until);
    } else {
        tcp.expires_never();
    }
}

// HTTPS through a proxy: a CONNECT tunnel to the server, then TLS with the
// server itself inside it.
Exchanged open_tunnel(ClientConnection& connection, const UrlTarget& target) {
    // The TCP layer, not the TLS stream above it: these messages go to the proxy in plain HTTP.
    // The expiry that connect set still applies.
    auto& tcp = connection.tcp();
    // An IPv6 address gets back the brackets that url_host took off: host "::1" and port 443 give
    // "[::1]:443".
    auto authority = target.host.find(':') == std::string::npos ? fmt::format("{}:{}", target.host, target.port)
                                                                : fmt::format("[{}]:{}", target.host, target.port);
    bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, authority, 11};
    connect.set(bhttp::field::host, authority);
    if (!target.proxy->authorization.empty()) connect.set(bhttp::field::proxy_authorization, target.proxy->authorization);
    auto ec = connection.run([&](auto handler) { bhttp::async_write(tcp, connect, std::move(handler)); });
    bhttp::response_parser<bhttp::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body: the tunnel follows its head
    if (!ec) {
        ec = connection.run([&](auto handler) { bhttp::async_read_header(tcp, connection.buffer, answer, std::move(handler)); });
    }
    if (ec == beast::error::timeout) return ended(ExchangeEnd::WholeDeadline, "the proxy took longer than the time limit");
    if (ec) return ended(ExchangeEnd::Failed, fmt::format("the proxy {}:{} failed: {}", target.proxy->host, target.proxy->port, ec.message()));
    // The server sends nothing before the client's TLS hello, so bytes after the head do not
    // belong in a tunnel. The handshake reads from the socket, not from this buffer, and would
    // miss them.
    if (answer.get().result_int() != 200 || connection.buffer.size() != 0) {
        return ended(ExchangeEnd::Failed, fmt::format("the proxy {}:{} refused a tunnel to {}: {} {}", target.proxy->host,
                                                      target.proxy->port, authority, answer.get().result_int(),
                                                      std::string(answer.get().reason())));
    }
    return {};
}

}  // namespace

Exchanged HttpClient::Impl::connect(ClientConnection& connection, const UrlTarget& target, std::optional<Clock::time_point> until) {
    // Behind a proxy it is the proxy's name that is looked up; the server's name goes to the proxy
    // unresolved.
    auto found = look_up(target.peer_host(), target.peer_port(), until);
    if (!found) {
        if (found.error().empty()) return ended(ExchangeEnd::WholeDeadline, "the name lookup took longer than the time limit");
        return ended(ExchangeEnd::Failed, std::move(found.error()));
    }
    asio::ssl::context* context = nullptr;
    if (target.tls) {
        context = tls_context();
        if (!context) return ended(ExchangeEnd::Failed, tls_problem);
        connection.stream.emplace<asio::ssl::stream<beast::tcp_stream>>(beast::tcp_stream(connection.io), *context);
    } else {
        connection.stream.emplace<beast::tcp_stream>(connection.io);
    }
    auto& tcp = connection.tcp();
    // One point in time bounds the attempts on all addresses, the tunnel and the handshake
    // together, so a slow first address leaves less for the rest.
    set_expiry(tcp, until);
    // If the lookup gave no address, the loop does not run and this value makes the call fail.
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& entry : *found) {
        auto endpoint = entry.endpoint();
        // Opened here, not by the stream, so that no child the server starts
        // meanwhile inherits it.
        int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            continue;
        }
        boost::system::error_code assigned;
        tcp.socket().assign(endpoint.protocol(), fd, assigned);
        // A failed assign leaves the descriptor with this function, which must close it.
        if (assigned) {
            ::close(fd);
            ec = assigned;
            continue;
        }
        ec = connection.run([&](auto handler) { tcp.async_connect(endpoint, std::move(handler)); });
        // After a timeout no time is left for the other addresses either.
        if (!ec || ec == beast::error::timeout) break;
        // assign refuses a socket that is already open, so the next address needs this one closed.
        tcp.close();
    }
    if (ec == beast::error::timeout) return ended(ExchangeEnd::WholeDeadline, "connecting took longer than the time limit");
    if (ec) {
        return ended(ExchangeEnd::Failed, fmt::format("cannot connect to {}{}:{}: {}", target.proxy ? "the proxy " : "",
                                                      target.peer_host(), target.peer_port(), ec.message()));
    }
    ++opened;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // Plain HTTP needs no tunnel even through a proxy: perform puts the full URL in the request
    // line instead.
    if (!target.tls) return {};
    if (target.proxy) {
        if (auto tunnel = open_tunnel(connection, target); tunnel.ran != ExchangeEnd::Done) return tunnel;
    }

    auto& stream = std::get<asio::ssl::stream<beast::tcp_stream>>(connection.stream);
    SSL* ssl = stream.native_handle();
    // The identity must be set before the handshake, which checks it, and it is the server's even
    // when a proxy is between. An address is compared with the certificate's IP entries and sent
    // in no SNI field, since SNI carries host names.
    if (is_ip_literal(target.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        // A certificate for "*.example.com" still matches, but one for "w*.example.com" does not.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, target.host.c_str());
    }
    ec = connection.run([&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, std::move(handler)); });
    if (ec == beast::error::timeout) return ended(ExchangeEnd::WholeDeadline, "the TLS handshake took longer than the time limit");
    if (ec) {
        auto text = ec.message();
        // The handshake's own error just says that verification failed; this adds the cause, such
        // as an expired certificate.
        if (auto verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
            text = fmt::format("{}: {}", text, X509_verify_cert_error_string(verify));
        }
        return ended(ExchangeEnd::Failed, fmt::format("TLS with {} failed: {}", target.host, text));
    }
    return {};
}

// Blocks the calling thread until the exchange ends. The receiver's callbacks run on that thread
// between reads, and the time they take counts against the limits.
Exchanged HttpClient::Impl::perform(const ClientRequest& request, const StreamHandlers& receiver, ExchangeLimits limits) {
    auto target = parse_target(request.url);
    if (!target) return ended(ExchangeEnd::Failed, std::move(target.error()));

    bhttp::request<bhttp::string_body> out;
    out.version(11);
    if (auto verb = bhttp::string_to_verb(request.method); verb != bhttp::verb::unknown) {
        out.method(verb);
    } else {
        out.method_string(request.method);
    }
    if (target->proxy && !target->tls) {
        out.target(fmt::format("http://{}{}", target->host_field, target->path));
        if (!target->proxy->authorization.empty()) out.set(bhttp::field::proxy_authorization, target->proxy->authorization);
    } else {
        out.target(target->path);
    }
    out.set(bhttp::field::host, target->host_field);
    // insert, unlike set, keeps fields of the same name side by side.
    for (const auto& h : request.headers.fields()) out.insert(h.name, h.value);
    // A POST with an empty body still states a length of 0, so that the server does not wait for
    // one; an empty GET or DELETE says nothing about a body.
    bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (with_body) {
        out.body() = request.body;
        out.prepare_payload();
    }

    // One limit for everything up to the answer's head: lookup, connecting, sending and the wait
    // for the answer.
    auto head_until = earliest(limits.whole, limits.head);
    std::unique_ptr<ClientConnection> connection = take_idle(target->key());
    if (connection && !connection->still_open()) connection.reset();
    bool fresh = false;
    boost::system::error_code ec;
    for (;;) {
        if (!connection) {
            connection = std::make_unique<ClientConnection>(target->key());
            fresh = true;
            if (auto connected = connect(*connection, *target, head_until); connected.ran != ExchangeEnd::Done) {
                // Names the limit that was really met, for instance HeadDeadline when there is no
                // whole deadline.
                if (connected.ran == ExchangeEnd::WholeDeadline) connected.ran = expired(limits, limits.head, ExchangeEnd::HeadDeadline);
                return connected;
            }
        }
        // A kept connection still carries the expiry of its last exchange, which may already be
        // past.
        set_expiry(connection->tcp(), head_until);
        std::size_t written = 0;
        ec = connection->with_stream([&](auto& stream) {
            return connection->run([&](auto handler) { bhttp::async_write(stream, out, std::move(handler)); }, &written);
        });
        // A kept connection that took not one byte: the request goes out
        // again on a new one, which the peer cannot have acted on twice.
        if (ec && !fresh && written == 0 && ec != beast::error::timeout) {
            // The next pass connects anew and sets fresh, so the request is repeated once at most.
            // A timeout does not come here, since the same limit would have passed for the new
            // connection too.
            connection.reset();
            continue;
        }
        break;
    }
    auto& tcp = connection->tcp();
    if (ec == beast::error::timeout) return ended(expired(limits, limits.head, ExchangeEnd::HeadDeadline), "sending took longer than the time limit");
    if (ec) return ended(ExchangeEnd::Failed, fmt::format("cannot send the request: {}", ec.message()));

    // The head, after any interim 1xx heads.
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    for (;;) {
        // A parser reads a single message, so each head needs a new one; bytes already read stay
        // in the connection's buffer. The expiry is not renewed, so a run of interim heads cannot
        // stretch the wait.
        parser.emplace();
        parser->header_limit(kHeadLimit);
        // Beast's default limit would fail long answers. A caller that wants a limit applies it in
        // on_frame.
        parser->body_limit(boost::none);
        // An answer to HEAD may state a length but has no body; without the skip the loop below
        // would wait for it.
        if (request.method == "HEAD") parser->skip(true);
        ec = connection->with_stream([&](auto& stream) {
            return connection->run(
                [&](auto handler) { bhttp::async_read_header(stream, connection->buffer, *parser, std::move(handler)); });
        });
        if (ec == beast::error::timeout) return ended(expired(limits, limits.head, ExchangeEnd::HeadDeadline), "no answer in time");
        if (ec) {
            // A kept connection the peer closed as the request went out: the
            // request is not sent again, since the peer may have acted on it.
            if (!fresh && (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                           ec == asio::error::connection_reset)) {
                return ended(ExchangeEnd::Failed, "the connection closed after the request was sent, before any answer");
            }
            return ended(ExchangeEnd::Failed, fmt::format("cannot read the answer: {}", ec.message()));
        }
        // After a 103 the loop reads on, and a 200 ends it. A 101 ends it too, as no further HTTP
        // head follows one.
        if (parser->get().result_int() >= 200 || parser->get().result_int() == 101) break;
    }
    auto& head = parser->get();
    Exchanged outcome;
    outcome.status = static_cast<int>(head.result_int());
    Headers headers;
    for (const auto& field : head) headers.add(std::string(field.name_string()), std::string(field.value()));
    // A refusal returns with the body unread, so the connection is closed with this scope instead
    // of being kept.
    if (auto accepted = receiver.on_head(outcome.status, headers); !accepted) {
        return {ExchangeEnd::Failed, "", outcome.status, std::move(accepted.error())};
    }

    std::array<char, kFrame> frame;
    std::optional<Clock::time_point> progress_until;
    std::size_t progress_moved = 0;
    // The first window opens once the head is accepted, so the wait for the answer does not count
    // against it.
    if (limits.progress) progress_until = Clock::now() + limits.progress->within;
    while (!parser->is_done()) {
        // The parser moves data and size as it fills the buffer, so both are set again before each
        // read.
        head.body().data = frame.data();
        head.body().size = frame.size();
        std::optional<Clock::time_point> frame_until;
        if (limits.frame) frame_until = Clock::now() + *limits.frame;
        // The frame limit starts anew with each read; the whole deadline and the progress window
        // run on.
        set_expiry(tcp, earliest(earliest(limits.whole, frame_until), progress_until));
        ec = connection->with_stream([&](auto& stream) {
            return connection->run(
                [&](auto handler) { bhttp::async_read_some(stream, connection->buffer, *parser, std::move(handler)); });
        });
        // The buffer is full, which is no failure: the next pass offers it again, empty.
        if (ec == bhttp::error::need_buffer) ec = {};
        // size now holds the room left over: 65536 - 60000 gives 5536 bytes. It can be 0, as when
        // a read brought nothing but chunk framing. The bytes are handed on before ec is looked
        // at, so those that came with an error still reach the receiver.
        std::size_t got = frame.size() - head.body().size;
        if (got > 0) {
            if (auto taken = receiver.on_frame(std::string_view(frame.data(), got)); !taken) {
                return {ExchangeEnd::Failed, "", outcome.status, std::move(taken.error())};
            }
            progress_moved += got;
            // With 1000 bytes in 10 s, frames of 600 and 500 reach 1100: the count goes back to 0
            // and a new 10 s begins. The 100 bytes over are not carried along.
            if (limits.progress && progress_moved >= limits.progress->bytes) {
                progress_moved = 0;
                progress_until = Clock::now() + limits.progress->within;
            }
        }
        if (ec == beast::error::timeout) {
            // TooSlow is reported when the progress window ended strictly first; a tie goes to the
            // frame limit or the whole deadline.
            if (progress_until && (!frame_until || *progress_until < *frame_until) &&
                (!limits.whole || *progress_until < *limits.whole)) {
                return ended(ExchangeEnd::TooSlow,
                             fmt::format("the answer moved less than {} bytes in {} s", limits.progress->bytes,
                                         limits.progress->within.count() / 1000.0),
                             outcome.status);
            }
            return ended(expired(limits, frame_until, ExchangeEnd::FrameDeadline), "the answer stalled past the time limit",
                    outcome.status);
        }
        if (ec) return ended(ExchangeEnd::Failed, fmt::format("cannot read the answer: {}", ec.message()), outcome.status);
    }
    // Bytes past the end of this answer would be taken for the start of the next one, so such a
    // connection is closed, as is one the server does not mean to keep open.
    if (parser->keep_alive() && connection->buffer.size() == 0) keep(std::move(connection));
    return outcome;
}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

HttpClient::~HttpClient() {
    // No exchange may still use the connections.
    impl_->pool.join();
}

long HttpClient::connections_opened() const { return impl_->opened.load(); }

// Blocks the calling thread, unlike exchange and request, which use the pool. A callback that
// returns an error ends the exchange.
std::expected<void, StreamError> HttpClient::stream(const ClientRequest& request, const StreamHandlers& handlers,
                                                    StreamLimits limits) {
    auto start = Clock::now();
    ExchangeLimits phases;
    if (request.deadline) phases.whole = start + *request.deadline;
    // deadline is a span from now and due a point in time; with 30 s for the one and 10 s left
    // until the other, the exchange gets 10 s.
    if (request.due) phases.whole = earliest(phases.whole, request.due);
    phases.head = start + limits.head;
    phases.frame = limits.frame;
    phases.progress = limits.progress;
    auto outcome = impl_->perform(request, handlers, phases);
    switch (outcome.ran) {
        case ExchangeEnd::Done: return {};
        case ExchangeEnd::HeadDeadline: return std::unexpected(StreamError{StreamError::Kind::NoAnswer, Error("no answer")});
        case ExchangeEnd::FrameDeadline:
            return std::unexpected(StreamError{StreamError::Kind::FrameDeadline, Error("deadline has elapsed")});
        case ExchangeEnd::WholeDeadline:
            return std::unexpected(StreamError{StreamError::Kind::Deadline, Error(std::move(outcome.text))});
        case ExchangeEnd::TooSlow:
            return std::unexpected(StreamError{StreamError::Kind::TooSlow, Error(std::move(outcome.text))});
        case ExchangeEnd::Failed: break;
    }
    // Tells the caller its own callback's refusal apart from a failure of the network or the URL.
    if (outcome.handler_error) return std::unexpected(StreamError{StreamError::Kind::Handler, std::move(*outcome.handler_error)});
    return std::unexpected(StreamError{StreamError::Kind::Transport, Error(std::move(outcome.text))});
}

// Gathers the whole answer in memory. It sets no head, frame or progress limit, so a request with
// neither deadline nor due can wait without end.
std::expected<ClientResponse, ClientError> HttpClient::exchange_blocking(const ClientRequest& request) {
    ExchangeLimits phases;
    if (request.deadline) phases.whole = Clock::now() + *request.deadline;
    if (request.due) {
        // Checked before perform, so that nothing is looked up, connected or sent for a request
        // that is already late.
        if (*request.due <= Clock::now()) {
            return std::unexpected(ClientError{ClientError::Kind::TimedOut, "the request's time ran out before it was sent"});
        }
        phases.whole = earliest(phases.whole, request.due);
    }
    ClientResponse response;
    auto outcome = impl_->perform(
        request,
        StreamHandlers{[&](int, const Headers& headers) -> Result<> {
                     response.headers = headers;
                     return {};
                 },
                 [&](std::string_view frame) -> Result<> {
                     // With a limit of 100 and 80 bytes held, a frame of 20 fits and one of 30 is
                     // refused whole. The error stops perform, and body_cut turns that failure
                     // back into a response below.
                     if (request.body_limit && response.body.size() + frame.size() > *request.body_limit) {
                         // Nothing more of a body past the limit is read.
                         response.body_cut = true;
                         // Swapping with an empty string gives the memory back, where clear()
                         // could keep it.
                         std::string().swap(response.body);
                         return fail("the answer's body is longer than its limit");
                     }
                     response.body.append(frame);
                     return {};
                 }},
        phases);
    response.status = outcome.status;
    // A body cut at the limit still has its answer's status.
    if (outcome.ran == ExchangeEnd::Done || response.body_cut) return response;
    // Without a head or frame limit, a timeout can arrive here as nothing but WholeDeadline.
    if (outcome.ran == ExchangeEnd::WholeDeadline) return std::unexpected(ClientError{ClientError::Kind::TimedOut, std::move(outcome.text)});
    if (outcome.handler_error) return std::unexpected(ClientError{ClientError::Kind::Failed, outcome.handler_error->message()});
    return std::unexpected(ClientError{ClientError::Kind::Failed, std::move(outcome.text)});
}

// Drops the error's kind: a timeout and a failure differ in their text alone. A body cut at its
// limit is still a success here, so callers that set one need to look at body_cut.
Result<ClientResponse> HttpClient::send(const ClientRequest& request) {
    auto answer = exchange_blocking(request);
    if (!answer) return fail(std::move(answer.error().text));
    return std::move(*answer);
}

// Not coroutines themselves: g++ 12 frees a "co_return co_await" operand's
// moved-from coroutine parameters twice.
boost::asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::exchange(ClientRequest request) {
    // The request moves into the task, which may run after the caller's copy is gone. The task
    // also uses this client, whose destructor waits for the pool before the connections go.
    return spawn_blocking_on(impl_->pool, [this, request = std::move(request)] { return exchange_blocking(request); });
}

boost::asio::awaitable<Result<ClientResponse>> HttpClient::request(ClientRequest request) {
    return spawn_blocking_on(impl_->pool, [this, request = std::move(request)] { return send(request); });
}

std::shared_ptr<HttpClient> new_https_client() {
    HttpClient::Options options;
    // Test builds reach their own HTTPS servers; an installable build reads no
    // root from its environment.
    auto test_root = test_trust_root_pem();
    // An error is logged and the client is made without the extra root; an empty value means there
    // is none to add.
    if (!test_root) {
        log_target("tessaline_core::http::client")->warn("{}", test_root.error().chain());
    } else if (*test_root) {
        options.extra_root_pem = std::move(**test_root);
    }
    return std::make_shared<HttpClient>(std::move(options));
}

std::shared_ptr<HttpClient> new_https_client_with_root(std::string root_pem) {
    // Options is filled by position here, so a change in the order of its members changes what
    // this sets.
    return std::make_shared<HttpClient>(HttpClient::Options{true, std::move(root_pem)});
}

std::shared_ptr<HttpClient> new_http_client() { return std::make_shared<HttpClient>(HttpClient::Options{}); }

}  // namespace tessaline::http
