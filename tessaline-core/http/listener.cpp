#include "http/listener.hpp"

#include "http/content_length.hpp"
#include "http/deferred.hpp"
#include "http/http2.hpp"
#include "http/log.hpp"
#include "http/stream_adapter.hpp"
#include "runtime/heap_return.hpp"
#include "test_hooks.hpp"
#include "tls/server_config_asio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include <sys/socket.h>

namespace tessaline::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class Listener {
public:
    explicit Listener(tcp::acceptor acceptor) : acceptor(std::move(acceptor)) {}
    tcp::acceptor acceptor;
};

std::string BoundListener::to_string() const {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

Result<BoundListener> bind_listener(const asio::any_io_executor& executor, const std::string& host,
                                    std::uint16_t port) {
    auto context = fmt::format("cannot listen on {}:{}", host, port);
    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(Error(ec.message()).context(context));
    if (results.empty()) return std::unexpected(Error("could not resolve to any address").context(context));
    std::string last_error;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(executor);
        auto endpoint = entry.endpoint();
        boost::system::error_code step;
        acceptor.open(endpoint.protocol(), step);
        if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
        if (!step) acceptor.bind(endpoint, step);
        if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
        if (step) {
            last_error = step.message();
            // What to do next, for the one failure a user meets often.
            if (step == boost::system::errc::address_in_use)
                last_error += ": another program (maybe another Tessaline server) holds the port; stop it, or "
                              "choose another port with --port";
            continue;
        }
        auto local = acceptor.local_endpoint(step);
        if (step) return fail(step.message());
        return BoundListener{std::make_shared<Listener>(std::move(acceptor)), local.address(), local.port()};
    }
    return std::unexpected(Error(last_error).context(context));
}

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Pieces of a streamed request body are read into a buffer of this size.
constexpr std::size_t kBodyPiece = 64 * 1024;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

// How long a connection from the network may take over what it owes before
// it gets an answer. Without them a client that sends one byte every few
// seconds holds its descriptor for as long as it likes, and enough of them
// hold all the process has. Once a head is read nothing is timed: a long
// poll, a streamed body or an upgraded connection takes what it takes.
struct TimeLimits {
    Clock::duration head;  // from accept (TLS handshake included), or from a request's first byte, to its whole head
    Clock::duration idle;  // a kept-alive connection between one answer and the next request's first byte
};

TimeLimits connection_time_limits() {
    if (auto head = test_head_time_limit()) return {*head, *head * 4};
    return {30s, 120s};
}

// The time limits of one connection, paid once per connection: one timer,
// and a waiter that shuts the socket down once the time set last has
// passed. Setting a time is a store under an uncontended lock; the waiter
// wakes at least once per `recheck` (the shortest limit) and then looks
// at the time set last, so a time set that far ahead or more never moves
// the timer: on the normal path nothing is cancelled, nothing throws and
// no coroutine starts per request. The connection itself runs on no strand
// (each hop through one costs a lock and a queued handler per read and per
// write), so the waiter and the connection meet only under the lock.
//
// It shuts the descriptor down rather than closing the socket: the socket
// object moves from one layer to the next, its descriptor does not, and a
// read pending on it ends at once. Every frame that owns the socket calls
// `stop` (a StopDeadline) before the descriptor is closed, and the waiter
// shuts down under the lock only while not stopped, so it never touches a
// descriptor that has been given to another connection.
//
// Not Beast's stream expiry (beast::tcp_stream): that arms its timer again
// for every read and write, times single operations where these limits span
// several (a handshake and a head, or a body read in pieces), and would need
// a tcp_stream under TLS, the HTTP/2 adapter and every upgraded protocol.
class Deadline : public std::enable_shared_from_this<Deadline> {
public:
    Deadline(const asio::any_io_executor& executor, int fd, Clock::duration recheck)
        : timer_(executor), fd_(fd), recheck_(recheck) {}

    static std::shared_ptr<Deadline> start(const asio::any_io_executor& executor, int fd, Clock::duration recheck) {
        auto deadline = std::make_shared<Deadline>(executor, fd, recheck);
        const std::lock_guard lock(deadline->mutex_);
        deadline->timer_.expires_after(recheck);
        deadline->wait();
        return deadline;
    }

    void set(Clock::time_point at) {
        const std::lock_guard lock(mutex_);
        due_ = at;
        // the wait ends early, and the waiter waits again for this time
        if (!stopped_ && at < timer_.expiry()) timer_.expires_at(at);
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        due_ = Clock::time_point::max();
    }
    bool passed() const {
        const std::lock_guard lock(mutex_);
        return passed_;
    }
    void stop() {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        timer_.cancel();
    }

private:
    // Only the waiter waits, one wait at a time: called under the lock.
    void wait() {
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->woke(); });
    }

    void woke() {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        auto now = Clock::now();
        if (due_ <= now) {
            passed_ = true;
            ::shutdown(fd_, SHUT_RDWR);
            return;
        }
        timer_.expires_at(std::min(due_, now + recheck_));
        wait();
    }

    mutable std::mutex mutex_;
    asio::steady_timer timer_;
    int fd_;
    Clock::duration recheck_;
    Clock::time_point due_ = Clock::time_point::max();
    bool passed_ = false;
    bool stopped_ = false;
};

// Stops a connection's deadline when the frame that owns its socket ends,
// before the socket (a parameter, or a local made earlier) closes.
struct StopDeadline {
    Deadline* deadline;
    ~StopDeadline() {
        if (deadline) deadline->stop();
    }
};

// A connection from the network: its limits and the deadline that keeps them.
struct Timing {
    TimeLimits limits;
    Deadline* deadline;
};

// Reads the next bytes into `buffer`; timed out when the deadline passed.
template <typename Stream>
asio::awaitable<boost::system::error_code> read_more(Stream& stream, beast::flat_buffer& buffer,
                                                     Deadline* deadline) {
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    buffer.commit(got);
    if (ec && deadline && deadline->passed()) ec = asio::error::timed_out;
    co_return ec;
}

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated || ec == bhttp::error::partial_message;
}

// The request as the handlers see it, from its head; the body comes later.
Request to_request(const RequestParser::value_type& in, const PeerInfo& peer) {
    Request r;
    r.method = std::string(in.method_string());
    r.target = std::string(in.target());
    r.version = in.version();
    r.headers.reserve(static_cast<std::size_t>(std::distance(in.begin(), in.end())));
    for (const auto& field : in) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    r.peer = peer;
    return r;
}

// The body of one HTTP/1.1 request, read from the connection only when
// asked: while the handler reads it the connection task waits for the
// answer, so the two never use the stream at once. Cut off once the answer
// is given.
template <typename Stream>
class Http1Body final : public BodyReader {
public:
    Http1Body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expects_continue)
        : stream_(&stream), buffer_(&buffer), parser_(&parser), expects_continue_(expects_continue) {}

    asio::awaitable<BodyPiece> read() override {
        if (!parser_) co_return fail("the request has been answered");
        if (!failure_.empty()) co_return fail(failure_);
        if (parser_->is_done()) {
            end_time_limit();
            co_return std::optional<std::string>();
        }
        if (expects_continue_) {
            expects_continue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) co_return fail(failure_ = ec.message());
        }
        // Beast reads no more than the buffer has room for: room for a whole
        // piece, or a large body comes in reads of a few hundred bytes.
        buffer_->reserve(kBodyPiece);
        std::string piece(kBodyPiece, '\0');
        for (;;) {
            auto& body = parser_->get().body();
            body.data = piece.data();
            body.size = piece.size();
            auto [ec, n] = co_await bhttp::async_read_some(*stream_, *buffer_, *parser_,
                                                           asio::as_tuple(asio::use_awaitable));
            if (!parser_) co_return fail("the request has been answered");
            if (ec == bhttp::error::need_buffer) ec = {};
            // A reader that gave up (the answer came first) has failed nothing:
            // the answer still goes out, and the unread rest closes the connection.
            if (ec == asio::error::operation_aborted) co_return fail(ec.message());
            if (ec) {
                if (deadline_ && deadline_->passed()) ec = asio::error::timed_out;
                failure_ = is_quiet_end(ec) ? "the client went away" : ec.message();
                co_return fail(failure_);
            }
            if (parser_->is_done()) end_time_limit();
            std::size_t got = piece.size() - parser_->get().body().size;
            if (got > 0) {
                piece.resize(got);
                co_return std::optional<std::string>(std::move(piece));
            }
            if (parser_->is_done()) co_return std::optional<std::string>();
        }
    }

    // The whole body is due by `at` (BodyPolicy::timed): past it the
    // connection's deadline shuts the connection and the read fails.
    void time_limit(Deadline* deadline, Clock::time_point at) {
        deadline_ = deadline;
        deadline_->set(at);
    }
    void end_time_limit() {
        if (deadline_) std::exchange(deadline_, nullptr)->clear();
    }

    bool used_up() const override { return !parser_ || parser_->is_done() || !failure_.empty(); }
    bool failed() const { return !failure_.empty(); }

    // The answer is given: later reads fail, whoever still holds the reader.
    void cut_off() {
        stream_ = nullptr;
        buffer_ = nullptr;
        parser_ = nullptr;
    }

private:
    Stream* stream_;
    beast::flat_buffer* buffer_;
    RequestParser* parser_;
    bool expects_continue_;
    std::string failure_;
    Deadline* deadline_ = nullptr;
};

// The "content-length" of a head, when it has one that reads as a number.
std::optional<std::uint64_t> announced_length(const RequestParser& parser) {
    if (parser.chunked()) return std::nullopt;
    auto length = parser.content_length();
    if (!length) return std::nullopt;
    return *length;
}

// Reads a whole body under the policy's limit: none when it is larger.
template <typename Stream>
asio::awaitable<std::optional<Result<std::string>>> read_whole_body(Http1Body<Stream>& reader,
                                                                    std::uint64_t limit) {
    std::string body;
    for (;;) {
        auto piece = co_await reader.read();
        if (!piece) co_return std::optional<Result<std::string>>(std::unexpected(std::move(piece.error())));
        if (!*piece) co_return std::optional<Result<std::string>>(std::move(body));
        if (body.size() + (*piece)->size() > limit) co_return std::nullopt;
        body += **piece;
    }
}

// Gives the connection, with the bytes already read past the request, to
// the protocol it was upgraded to.
template <typename Stream>
asio::awaitable<void> hand_over(Stream stream, const beast::flat_buffer& buffer, UpgradeHandler& upgrade) {
    auto data = buffer.data();
    std::string leftover(static_cast<const char*>(data.data()), data.size());
    auto adapter = std::make_unique<StreamAdapter<Stream>>(std::move(stream), std::move(leftover));
    // The new protocol may read and write at once: it gets a strand.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(executor), upgrade.run(std::move(adapter)), asio::use_awaitable);
}

// After an answer that left the body unread and our side of the connection
// shut: takes what the client still sends, for a while, so that closing
// with unread bytes does not reset the connection before the client has
// read the answer. A connection from the network ends the drain by its
// deadline; another races the reads against a timer.
template <typename Stream>
asio::awaitable<void> drain_briefly(Stream& stream, Deadline* deadline) {
    constexpr auto kDrainTime = 5s;
    auto& socket = beast::get_lowest_layer(stream);
    auto drain = [](decltype(socket) s) -> asio::awaitable<void> {
        std::array<char, 16384> discard;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    };
    if (deadline) {
        deadline->set(Clock::now() + kDrainTime);
        co_await drain(socket);
        co_return;
    }
    co_await (drain(socket) || sleep_for(kDrainTime));
}

// Why a streamed answer stopped early.
enum class StreamOutcome { Whole, Cut, WriteFailed };

// The head, then the stream's pieces: with the handler's "content-length"
// as they come, else chunked (HTTP/1.0: up to the close). A failure of the
// stream, or a length that comes out other than announced, leaves the body
// visibly cut: no final chunk, or short of its length.
template <typename Stream>
asio::awaitable<StreamOutcome> write_streamed(Stream& stream, Response& response, unsigned version,
                                              bool& keep_alive, bool head_request) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
    for (const auto& h : response.headers.fields()) out.insert(h.name, h.value);
    auto length = content_length(response.headers);
    bool chunked = !length && version == 11;
    if (!length && !chunked) keep_alive = false;
    if (chunked && !head_request) out.chunked(true);
    out.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return StreamOutcome::WriteFailed;
    if (head_request) co_return StreamOutcome::Whole;

    std::uint64_t sent = 0;
    auto source = std::move(response.stream);
    for (;;) {
        auto piece = co_await source->next();
        if (!piece) co_return StreamOutcome::Cut;
        if (!*piece) break;
        const std::string& bytes = **piece;
        if (length && bytes.size() > *length - sent) co_return StreamOutcome::Cut;
        sent += bytes.size();
        boost::system::error_code wec;
        if (chunked) {
            auto size_line = fmt::format("{:x}\r\n", bytes.size());
            std::array<asio::const_buffer, 3> parts{asio::buffer(size_line), asio::buffer(bytes),
                                                    asio::buffer(std::string_view("\r\n"))};
            auto [e, n] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
            wec = e;
        } else {
            auto [e, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
            wec = e;
        }
        if (wec) co_return StreamOutcome::WriteFailed;
    }
    if (length && sent != *length) co_return StreamOutcome::Cut;
    if (chunked) {
        auto [e, n] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                                 asio::as_tuple(asio::use_awaitable));
        if (e) co_return StreamOutcome::WriteFailed;
    }
    co_return StreamOutcome::Whole;
}

// A head already in the buffer, as the bytes that ended the wait for it
// usually hold, parsed without a read: Beast's read would find the head at
// hand and post its completion, a trip through the scheduler (and often a
// wake-up of another thread) per request. None when more bytes are needed.
std::optional<boost::system::error_code> parse_buffered_head(RequestParser& parser, beast::flat_buffer& buffer) {
    if (buffer.size() == 0) return std::nullopt;
    boost::system::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) return std::nullopt;
    return ec;
}

void log_end(const PeerInfo& peer, const boost::system::error_code& ec) {
    if (!is_quiet_end(ec)) http_log().debug("connection with {} ended: {}", peer.to_string(), ec.message());
}

// Reads the next request's head into `parser`: on a kept-alive connection
// from the network, first waits up to its idle time for the request's first
// byte, then gives the head its time. False when the connection ended
// (its time ran out, the client went or sent no HTTP).
template <typename Stream>
asio::awaitable<bool> next_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                const Timing* between, Deadline* deadline, const PeerInfo& peer) {
    if (between) {
        if (buffer.size() == 0) {
            deadline->set(Clock::now() + between->limits.idle);
            auto ec = co_await read_more(stream, buffer, deadline);
            if (ec == asio::error::timed_out) co_return false;  // idle long enough: a quiet end
            if (ec) {
                log_end(peer, ec);
                co_return false;
            }
        }
        deadline->set(Clock::now() + between->limits.head);
    }
    auto ec = parse_buffered_head(parser, buffer);
    if (!ec) {
        auto [read_ec, n] =
            co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        ec = read_ec;
    }
    if (*ec && deadline && deadline->passed()) ec = asio::error::timed_out;
    if (*ec) {
        log_end(peer, *ec);
        co_return false;
    }
    if (deadline) deadline->clear();
    co_return true;
}

// What the head of a request says about its answer.
struct Exchange {
    unsigned version;
    bool keep_alive;
    bool head_request;
    bool body_left = false;  // answered before the whole body was read
};

enum class BodyTaken { Ready, TooLarge, Failed };

// Reads a body whole into the request before any handler runs, as the
// route's policy says: at most its limit, and taken before anyone knows
// whether the caller holds a token, so it is due like a head (a client
// dribbling the body of a route open to all holds its descriptor no longer
// than one dribbling its head).
template <typename Stream>
asio::awaitable<BodyTaken> read_body_first(Request& request, Http1Body<Stream>& body, const RequestParser& parser,
                                           const BodyPolicy& policy, const Timing* timing, const PeerInfo& peer) {
    auto announced = announced_length(parser);
    if (announced && *announced > policy.limit) co_return BodyTaken::TooLarge;
    Deadline* deadline = timing ? timing->deadline : nullptr;
    if (deadline) deadline->set(Clock::now() + timing->limits.head);
    auto whole = co_await read_whole_body(body, policy.limit);
    if (deadline) deadline->clear();
    if (!whole) co_return BodyTaken::TooLarge;
    if (!*whole) {
        if (!body.failed()) co_return BodyTaken::Ready;  // the reader gave up: the answer still goes
        http_log().debug("connection with {} ended: {}", peer.to_string(),
                         deadline && deadline->passed() ? asio::error::make_error_code(asio::error::timed_out).message()
                                                        : whole->error().message());
        co_return BodyTaken::Failed;
    }
    request.body = std::move(**whole);
    co_return BodyTaken::Ready;
}

// The answer a handler deferred, once its work is done (which may defer again).
asio::awaitable<Response> finish_deferred(Response response) {
    while (response.deferred) {
        // deferred work may wait on several things at once: on a strand
        auto deferred = std::move(response.deferred);
        auto executor = co_await asio::this_coro::executor;
        response = co_await asio::co_spawn(asio::make_strand(executor), deferred->work(), asio::use_awaitable);
    }
    co_return response;
}

// The head of a whole answer, written into `out` as Beast would write it
// (its reason phrases, its "Content-Length" after the handler's fields and
// its "Connection" after that), without building Beast's fields: an
// allocation per field and a serializer per answer. Only for answers Beast
// would not rewrite: no field of the handler's that it sets itself, a
// status that takes a body, values with nothing for it to trim. False for
// the rest, which go through Beast.
bool plain_head(std::string& out, const Response& response, const Exchange& exchange) {
    const int status = response.status;
    if (status < 200 || status > 999 || status == 204 || status == 304) return false;
    auto trimmed = [](std::string_view v) {
        return !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t');
    };
    // the three names by their length first: most fields are none of them
    auto set_by_beast = [](std::string_view name) {
        switch (name.size()) {
            case 10: return iequals(name, "connection");
            case 14: return iequals(name, "content-length");
            case 17: return iequals(name, "transfer-encoding");
            default: return false;
        }
    };
    for (const auto& h : response.headers.fields()) {
        if (set_by_beast(h.name) || h.name.size() > 4096 || h.value.size() > 60000 || trimmed(h.value)) return false;
    }
    out.clear();
    out += "HTTP/";
    out += static_cast<char>('0' + exchange.version / 10);
    out += '.';
    out += static_cast<char>('0' + exchange.version % 10);
    out += ' ';
    const std::array<char, 3> code{static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                                   static_cast<char>('0' + status % 10)};
    out.append(code.data(), code.size());
    out += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& h : response.headers.fields()) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    std::array<char, 24> digits;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), response.body.size());
    out += "Content-Length: ";
    out.append(digits.data(), end);
    out += "\r\n";
    if (exchange.version >= 11 && !exchange.keep_alive) out += "Connection: close\r\n";
    if (exchange.version < 11 && exchange.keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return true;
}

// A whole answer that plain_head does not write, or its head alone for
// HEAD, as Beast writes it. An answer that says to close (its own
// "connection: close") clears `keep_alive`.
template <typename Stream>
asio::awaitable<boost::system::error_code> write_through_beast(Stream& stream, Response& response,
                                                               Exchange& exchange) {
    if (exchange.head_request) {
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), exchange.version};
        for (const auto& h : response.headers.fields()) out.insert(h.name, h.value);
        if (!out.has_content_length() && response.status >= 200 && response.status != 204 && response.status != 304)
            out.content_length(response.body.size());
        out.keep_alive(exchange.keep_alive);
        bhttp::response_serializer<bhttp::empty_body> sr{out};
        sr.split(true);
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), exchange.version};
    for (const auto& h : response.headers.fields()) out.insert(h.name, h.value);
    out.body() = std::move(response.body);
    if (response.status != 101) out.prepare_payload();
    out.keep_alive(exchange.keep_alive || (response.status == 101 && !exchange.body_left));
    auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    exchange.keep_alive = out.keep_alive();
    co_return ec;
}

enum class AfterAnswer { NextRequest, End };

// Sends the answer, whole, streamed or by the protocol it upgrades to, and
// says whether the connection takes another request. `head` is the
// connection's room for the text of a head.
template <typename Stream>
asio::awaitable<AfterAnswer> send_answer(Stream& stream, const beast::flat_buffer& buffer, Response& response,
                                         Exchange& exchange, std::string& head, Deadline* deadline,
                                         const PeerInfo& peer) {
    const bool upgrades = response.upgrade && !exchange.body_left;
    if (upgrades && response.upgrade->writes_answer && exchange.version == 11) {
        if (deadline) deadline->stop();  // an upgraded connection is not timed
        co_await hand_over(std::move(stream), buffer, *response.upgrade);
        co_return AfterAnswer::End;
    }
    if (response.stream) {
        auto outcome = co_await write_streamed(stream, response, exchange.version, exchange.keep_alive,
                                               exchange.head_request);
        if (outcome != StreamOutcome::Whole) {
            if (deadline) deadline->stop();
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream).close(ignored);
            co_return AfterAnswer::End;
        }
    } else {
        boost::system::error_code ec;
        if (plain_head(head, response, exchange)) {
            // head and body in one write: one segment on the wire, one TLS record when small
            std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(response.body)};
            if (exchange.head_request) parts[1] = asio::const_buffer();
            auto [wec, n] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
            ec = wec;
        } else {
            ec = co_await write_through_beast(stream, response, exchange);
        }
        if (ec) {
            log_end(peer, ec);
            co_return AfterAnswer::End;
        }
    }
    if (upgrades && response.status == 101) {
        if (deadline) deadline->stop();
        co_await hand_over(std::move(stream), buffer, *response.upgrade);
        co_return AfterAnswer::End;
    }
    if (!exchange.keep_alive) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ignored);
        if (exchange.body_left) co_await drain_briefly(stream, deadline);
        co_return AfterAnswer::End;
    }
    co_return AfterAnswer::NextRequest;
}

// Serves requests one after another until the connection ends or moves to
// another protocol. With `timing`, the first request's head is already due
// by its deadline. The steps that need no waiting (a body already read, an
// answer not deferred) are taken here, not in coroutines of their own: a
// frame per step per request is what a busy connection pays for most.
template <typename Stream>
asio::awaitable<void> serve_http1(Stream stream, beast::flat_buffer buffer, PeerInfo peer,
                                  std::shared_ptr<const Router> router, const Timing* timing) {
    Deadline* deadline = timing ? timing->deadline : nullptr;
    const StopDeadline stop{deadline};
    std::string head;
    for (bool first = true;; first = false) {
        RequestParser parser;
        // the route's policy holds bodies to their size, not the parser
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.header_limit(64 * 1024);
        if (!co_await next_head(stream, buffer, parser, first ? nullptr : timing, deadline, peer)) co_return;

        const auto& in = parser.get();
        Exchange exchange{in.version(), in.keep_alive(), in.method() == bhttp::verb::head};
        bool expects_continue = false;
        if (auto expect = in.find(bhttp::field::expect); expect != in.end())
            expects_continue = iequals(expect->value(), "100-continue") && exchange.version == 11;
        Request request = to_request(in, peer);
        const BodyPolicy& policy = router->body_policy(request);
        auto body = std::make_shared<Http1Body<Stream>>(stream, buffer, parser, expects_continue && !parser.is_done());

        auto taken = BodyTaken::Ready;
        if (policy.streamed) {
            request.body_reader = body;
            if (policy.timed && deadline && !parser.is_done()) body->time_limit(deadline, Clock::now() + timing->limits.head);
        } else if (!parser.is_done())
            taken = co_await read_body_first(request, *body, parser, policy, timing, peer);
        if (taken == BodyTaken::Failed) co_return;
        Response response = taken == BodyTaken::TooLarge ? policy.too_large() : router->handle(request);
        if (response.deferred) response = co_await finish_deferred(std::move(response));
        body->end_time_limit();
        body->cut_off();
        request.body_reader.reset();
        // An answer before the whole body: what is left of it is never read
        // as the next request.
        exchange.body_left = !parser.is_done();
        if (exchange.body_left) exchange.keep_alive = false;
        if (body->failed()) co_return;

        if (co_await send_answer(stream, buffer, response, exchange, head, deadline, peer) == AfterAnswer::End)
            co_return;
    }
}

// Reads until the first bytes tell the HTTP/2 preface from anything else.
// With `timing` (a connection from the network), the first request's head
// is due by its deadline.
template <typename Stream>
asio::awaitable<void> serve_connection(Stream stream, PeerInfo peer, std::shared_ptr<const Router> router,
                                       const Timing* timing) {
    const StopDeadline stop{timing ? timing->deadline : nullptr};
    beast::flat_buffer buffer;
    for (;;) {
        auto data = buffer.data();
        std::string_view seen(static_cast<const char*>(data.data()), data.size());
        std::size_t n = std::min(seen.size(), kPreface.size());
        if (seen.substr(0, n) != kPreface.substr(0, n)) break;
        if (n == kPreface.size()) {
            std::optional<Http2Limits> limits;
            if (timing) {
                // HTTP/2 keeps its own time: per frame and per stream
                timing->deadline->stop();
                limits = Http2Limits{timing->limits.head, timing->limits.idle};
            }
            std::string leftover(seen);
            auto adapter = std::make_unique<StreamAdapter<Stream>>(std::move(stream), std::move(leftover));
            // HTTP/2 reads while it writes and answers streams side by side:
            // all of that on one strand.
            auto executor = co_await asio::this_coro::executor;
            co_await asio::co_spawn(asio::make_strand(executor), serve_http2(std::move(adapter), peer, router, limits),
                                    asio::use_awaitable);
            co_return;
        }
        auto ec = co_await read_more(stream, buffer, timing ? timing->deadline : nullptr);
        if (ec) {
            if (!is_quiet_end(ec)) http_log().debug("connection with {} ended: {}", peer.to_string(), ec.message());
            co_return;
        }
    }
    co_await serve_http1(std::move(stream), std::move(buffer), peer, router, timing);
}

}  // namespace

template <typename Stream>
asio::awaitable<void> serve(Stream stream, PeerInfo peer, std::shared_ptr<const Router> router) {
    co_await serve_connection(std::move(stream), peer, std::move(router), nullptr);
}

template asio::awaitable<void> serve(tcp::socket, PeerInfo, std::shared_ptr<const Router>);
template asio::awaitable<void> serve(asio::ssl::stream<tcp::socket>, PeerInfo, std::shared_ptr<const Router>);
template asio::awaitable<void> serve(asio::local::stream_protocol::socket, PeerInfo, std::shared_ptr<const Router>);

namespace {

// The first byte of a TLS connection is a handshake record's type (22);
// a request line starts with a method's capital letter.
bool plain_http_opening(char first) { return first >= 'A' && first <= 'Z'; }

// A browser sent to http:// on the HTTPS port would show "connection reset":
// it gets a short answer that says what to type instead.
asio::awaitable<void> refuse_plain_http(tcp::socket& socket, const PeerInfo& peer, Deadline* deadline) {
    static constexpr std::string_view kBody =
        "This port speaks HTTPS only: use an address that starts with https:// (not http://).\n";
    const std::string answer = fmt::format(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        kBody.size(), kBody);
    http_log().debug("plain HTTP from {} on the HTTPS port: answered 400", peer.to_string());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    // the request is unread: closing now would reset the connection under the answer
    co_await drain_briefly(socket, deadline);
}

// Runs on no strand: one step of the connection at a time, and its
// deadline's waiter beside it under the deadline's lock.
asio::awaitable<void> http_connection_task(tcp::socket socket, PeerInfo peer, std::shared_ptr<const Router> router,
                                           std::shared_ptr<tls::TlsServerConfig> tls, TimeLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    auto deadline = Deadline::start(executor, socket.native_handle(), limits.head);
    const StopDeadline stop{deadline.get()};
    deadline->set(Clock::now() + limits.head);
    const Timing timing{limits, deadline.get()};
    if (!tls) {
        co_await serve_connection(std::move(socket), peer, std::move(router), &timing);
        co_return;
    }
    char first = 0;
    auto [pec, peeked] = co_await socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                       asio::as_tuple(asio::use_awaitable));
    if (pec || peeked == 0) {
        if (pec && !is_quiet_end(pec))
            http_log().debug("TLS handshake with {} failed: {}", peer.to_string(),
                             deadline->passed() ? "Connection timed out" : pec.message());
        co_return;
    }
    if (plain_http_opening(first)) {
        co_await refuse_plain_http(socket, peer, deadline.get());
        co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls->context);
    const StopDeadline stop_before_close{deadline.get()};
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec && deadline->passed()) ec = asio::error::timed_out;
    if (ec) {
        http_log().debug("TLS handshake with {} failed: {}", peer.to_string(), ec.message());
        co_return;
    }
    co_await serve_connection(std::move(stream), peer, std::move(router), &timing);
}

}  // namespace

asio::awaitable<void> http_accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> router,
                                       ShutdownReceiver shutdown, std::shared_ptr<tls::TlsServerConfig> tls) {
    auto& acceptor = listener->acceptor;
    const TimeLimits limits = connection_time_limits();
    auto backoff = 0ms;
    for (;;) {
        auto outcome = co_await (wait_for_shutdown(shutdown) ||
                                 acceptor.async_accept(acceptor.get_executor(),
                                                       asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 0) break;
        auto [ec, socket] = std::move(std::get<1>(outcome));
        if (ec) {
            http_log().warn("accept failed: {}", ec.message());
            // Running out of file descriptors fails every accept at once: pause,
            // longer each time, instead of spinning.
            backoff = backoff == 0ms ? 50ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
            auto slept = co_await (wait_for_shutdown(shutdown) || sleep_for(backoff));
            if (slept.index() == 0) break;
            continue;
        }
        backoff = 0ms;
        // Answers go out in small writes (an HTTP/2 HEADERS frame, then
        // DATA; a TLS session ticket, then the answer): without this, Nagle's
        // rule holds each second write until the client's delayed ACK.
        boost::system::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        boost::system::error_code pec;
        auto remote = socket.remote_endpoint(pec);
        if (pec) continue;  // the peer is already gone
        PeerInfo peer{remote.address(), remote.port()};
        auto executor = socket.get_executor();
        asio::co_spawn(executor, http_connection_task(std::move(socket), peer, router, tls, limits),
                       [peer, executor](std::exception_ptr failure) {
                           connection_closed(executor);
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               http_log().debug("connection with {} ended: {}", peer.to_string(), e.what());
                           } catch (...) {
                           }
                       });
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

}  // namespace tessaline::http
