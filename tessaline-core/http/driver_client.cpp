#include "http/driver_client.hpp"

#include "http/log.hpp"
#include "http/stream_adapter.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <array>
#include <sys/socket.h>

namespace tessaline::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Answer body pieces are read into buffers of this size.
constexpr std::size_t kPiece = 64 * 1024;

using AnswerParser = bhttp::response_parser<bhttp::buffer_body>;
using Outcome = std::expected<DriverAnswer, DriverFailure>;

DriverFailure failure(std::string text) { return DriverFailure{false, std::move(text)}; }

}  // namespace

struct DriverClient::Connection {
    // Beast reads no more than the buffer has room for: room for a whole
    // piece, or a large answer comes in reads of a few hundred bytes.
    explicit Connection(tcp::socket s) : socket(std::move(s)) { buffer.reserve(kPiece); }
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point idle_since;

    // Whether the driver has closed (or sent something unasked) since the
    // connection went idle: such a connection is never reused.
    bool still_open() {
        if (!socket.is_open() || buffer.size() > 0) return false;
        char byte;
        auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

std::shared_ptr<DriverClient> new_driver_client() { return std::make_shared<DriverClient>(); }

namespace {

class TextBody final : public BodyReader {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    asio::awaitable<BodyPiece> read() override {
        if (!text_) co_return std::optional<std::string>();
        auto piece = std::move(*text_);
        text_.reset();
        if (piece.empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::move(piece));
    }
    bool used_up() const override { return !text_; }

private:
    std::optional<std::string> text_;
};

}  // namespace

std::shared_ptr<BodyReader> text_body_reader(std::string text) { return std::make_shared<TextBody>(std::move(text)); }

std::unique_ptr<DriverClient::Connection> DriverClient::take(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(port);
    if (found == idle_.end()) return nullptr;
    auto& idle = found->second;
    auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
        auto connection = std::move(idle.back());
        idle.pop_back();
        if (now - connection->idle_since < kIdleLimit && connection->still_open()) return connection;
    }
    return nullptr;
}

void DriverClient::give_back(std::uint16_t port, std::unique_ptr<Connection> connection) {
    if (!connection->still_open()) return;
    auto now = std::chrono::steady_clock::now();
    connection->idle_since = now;
    std::lock_guard lock(mutex_);
    // Whatever has idled past the limit goes now, on every port: the
    // connections of a driver that was restarted on another port too.
    for (auto it = idle_.begin(); it != idle_.end();) {
        std::erase_if(it->second, [&](const auto& c) { return now - c->idle_since >= kIdleLimit; });
        it = it->second.empty() && it->first != port ? idle_.erase(it) : std::next(it);
    }
    idle_[port].push_back(std::move(connection));
}

void DriverClient::close_idle() {
    std::map<std::uint16_t, std::vector<std::unique_ptr<Connection>>> idle;
    {
        std::lock_guard lock(mutex_);
        idle.swap(idle_);
    }
}

std::size_t DriverClient::idle_count(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(port);
    return found == idle_.end() ? 0 : found->second.size();
}

namespace {

// The answer body, read from the driver as the app takes it; the connection
// goes back to the pool once the body has ended and both sides meant to
// keep it.
class DriverBody final : public BodyStream {
public:
    DriverBody(std::weak_ptr<DriverClient> client, std::uint16_t port, std::unique_ptr<DriverClient::Connection> c,
               std::unique_ptr<AnswerParser> parser, bool reusable, bool upgrade)
        : client_(std::move(client)),
          port_(port),
          connection_(std::move(c)),
          parser_(std::move(parser)),
          reusable_(reusable),
          upgrade_(upgrade) {}

    asio::awaitable<BodyPiece> next() override {
        if (!connection_) co_return std::optional<std::string>();
        std::string piece(kPiece, '\0');
        for (;;) {
            if (parser_->is_done()) {
                finish();
                co_return std::optional<std::string>();
            }
            auto& body = parser_->get().body();
            body.data = piece.data();
            body.size = piece.size();
            auto [ec, n] = co_await bhttp::async_read_some(connection_->socket, connection_->buffer, *parser_,
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                connection_.reset();
                if (upgrade_)
                    proxy_log().debug("driver upgrade connection ended: {}", ec.message());
                else
                    proxy_log().warn("driver request failed: {}", ec.message());
                co_return fail(ec.message());
            }
            std::size_t got = piece.size() - parser_->get().body().size;
            if (got > 0) {
                piece.resize(got);
                co_return std::optional<std::string>(std::move(piece));
            }
        }
    }

private:
    void finish() {
        auto connection = std::move(connection_);
        if (!reusable_ || !parser_->keep_alive()) return;
        if (auto client = client_.lock()) client->give_back(port_, std::move(connection));
    }

    std::weak_ptr<DriverClient> client_;
    std::uint16_t port_;
    std::unique_ptr<DriverClient::Connection> connection_;
    std::unique_ptr<AnswerParser> parser_;
    bool reusable_;
    bool upgrade_;
};

std::string request_head(const DriverRequest& request, bool chunked) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
    for (const auto& h : request.headers.fields()) {
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    if (chunked) head += "transfer-encoding: chunked\r\n";
    head += "\r\n";
    return head;
}

// Writes the app's body to the driver as it is read; fails when reading,
// writing or the limit fails.
asio::awaitable<std::expected<void, DriverFailure>> pump_body(tcp::socket& socket, const DriverRequest& request,
                                                              bool chunked) {
    std::uint64_t sent = 0;
    for (;;) {
        auto piece = co_await request.body->read();
        if (!piece) co_return std::unexpected(failure("the request body was not read: " + piece.error().message()));
        if (!*piece) break;
        const std::string& bytes = **piece;
        sent += bytes.size();
        if (sent > request.body_limit) co_return std::unexpected(DriverFailure{true, "the request body is too large"});
        boost::system::error_code ec;
        if (chunked) {
            auto size_line = fmt::format("{:x}\r\n", bytes.size());
            std::array<asio::const_buffer, 3> parts{asio::buffer(size_line), asio::buffer(bytes),
                                                    asio::buffer(std::string_view("\r\n"))};
            std::tie(ec, std::ignore) = co_await asio::async_write(socket, parts, asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        }
        if (ec) co_return std::unexpected(failure(ec.message()));
    }
    if (request.length && sent != *request.length)
        co_return std::unexpected(failure("the request body ended short of its length"));
    if (chunked) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(failure(ec.message()));
    }
    co_return std::expected<void, DriverFailure>();
}

// The pump, then nothing until the answer's head cancels it: the head is
// what ends the pair.
asio::awaitable<std::expected<void, DriverFailure>> pump_then_wait(tcp::socket& socket, const DriverRequest& request,
                                                                   bool chunked, bool& done) {
    auto pumped = co_await pump_body(socket, request, chunked);
    if (!pumped) co_return pumped;
    done = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    // Only a cancellation ends the wait: the answer's head came (and this
    // result is dropped), or the whole exchange was cut off, in which case
    // this branch may finish first and must not pass for an answer.
    co_return std::unexpected(failure(ec.message()));
}

// The final answer's head; interim 1xx answers are passed over (a 101 is
// final to an upgrade).
asio::awaitable<Result<std::unique_ptr<AnswerParser>>> read_answer_head(DriverClient::Connection& c, bool head_request,
                                                                        bool upgrade) {
    for (;;) {
        auto parser = std::make_unique<AnswerParser>();
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->header_limit(64 * 1024);
        if (head_request) parser->skip(true);
        auto [ec, n] =
            co_await bhttp::async_read_header(c.socket, c.buffer, *parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ec.message());
        int status = parser->get().result_int();
        if (status >= 100 && status < 200 && !(upgrade && status == 101)) continue;
        co_return parser;
    }
}

}  // namespace

asio::awaitable<Outcome> DriverClient::send(std::uint16_t port, DriverRequest request) {
    co_return co_await exchange(port, std::move(request), false);
}

asio::awaitable<Outcome> DriverClient::upgrade(std::uint16_t port, DriverRequest request) {
    co_return co_await exchange(port, std::move(request), true);
}

asio::awaitable<Outcome> DriverClient::exchange(std::uint16_t port, DriverRequest request, bool upgrade) {
    auto limit = request.head_limit;
    if (!limit) co_return co_await exchange_to_head(port, std::move(request), upgrade);
    // The exchange returns once the head is in, so racing all of it against
    // the timer bounds just the part up to the head; the loser is cancelled
    // and an exchange cut off closes its connection.
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto raced =
        co_await (exchange_to_head(port, std::move(request), upgrade) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::unexpected(failure("deadline has elapsed"));
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<Outcome> DriverClient::exchange_to_head(std::uint16_t port, DriverRequest request, bool upgrade) {
    auto executor = co_await asio::this_coro::executor;
    bool has_body = request.body && (!request.length || *request.length > 0);
    bool chunked = has_body && !request.length;
    if (request.length && *request.length > request.body_limit)
        co_return std::unexpected(DriverFailure{true, "the request body is too large"});
    std::string head = request_head(request, chunked);
    bool head_request = request.method == "HEAD";

    for (int attempt = 0;; ++attempt) {
        auto connection = upgrade ? nullptr : take(port);
        bool reused = connection != nullptr;
        if (!connection) {
            tcp::socket socket(executor);
            auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(failure(ec.message()));
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            connection = std::make_unique<Connection>(std::move(socket));
        }
        auto [wec, wn] =
            co_await asio::async_write(connection->socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        // A pooled connection the driver closed just now: once more on a new
        // one, as long as nothing of the body was taken from the app.
        if (wec && reused && attempt == 0) continue;
        if (wec) co_return std::unexpected(failure(wec.message()));

        Result<std::unique_ptr<AnswerParser>> answer_head = fail("no answer");
        bool body_done = !has_body;
        if (has_body) {
            auto raced = co_await (read_answer_head(*connection, head_request, upgrade) ||
                                   pump_then_wait(connection->socket, request, chunked, body_done));
            if (raced.index() == 1) co_return std::unexpected(std::move(std::get<1>(raced).error()));
            answer_head = std::move(std::get<0>(raced));
        } else {
            answer_head = co_await read_answer_head(*connection, head_request, upgrade);
            if (!answer_head && reused && attempt == 0 && connection->buffer.size() == 0) continue;
        }
        if (!answer_head) co_return std::unexpected(failure(answer_head.error().message()));
        auto parser = std::move(*answer_head);

        DriverAnswer answer;
        const auto& message = parser->get();
        answer.status = message.result_int();
        for (const auto& field : message)
            answer.headers.add(std::string(field.name_string()), std::string(field.value()));
        if (upgrade && answer.status == 101) {
            auto data = connection->buffer.data();
            std::string leftover(static_cast<const char*>(data.data()), data.size());
            answer.upgraded = std::make_unique<StreamAdapter<tcp::socket>>(std::move(connection->socket),
                                                                            std::move(leftover));
            co_return answer;
        }
        // An answer given before the whole body was sent leaves the
        // connection in no state to carry another request.
        bool reusable = !upgrade && body_done;
        if (parser->is_done()) {
            if (reusable && parser->keep_alive()) give_back(port, std::move(connection));
        } else {
            answer.body = std::make_shared<DriverBody>(weak_from_this(), port, std::move(connection), std::move(parser),
                                                       reusable, upgrade);
        }
        co_return answer;
    }
}

}  // namespace tessaline::http
