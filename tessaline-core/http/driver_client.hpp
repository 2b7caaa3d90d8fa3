#pragma once
// The plain HTTP/1.1 client of the machine driver's server on 127.0.0.1.
// Bodies go both ways as they come: the request body is read from the app's
// connection while it is written to the driver, and the answer body is read
// from the driver only as fast as the app takes it. Idle connections are kept
// per port for reuse; an upgrade takes a fresh connection that is never
// pooled and comes back, after a 101, as the raw stream to relay. The proxy
// forwards the apps' requests with it, and the registry push sends its
// document with it, under a limit up to the answer's head.
//
// The blocking client (http/https_client.hpp) stays for HTTPS to the outside:
// it holds a blocking-pool thread per exchange, and an engine.io long poll
// through the proxy lasts some 25 seconds.

#include "error.hpp"
#include "http/body.hpp"
#include "http/message.hpp"
#include "http/upgrade.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::http {

// One request to the driver, its head as it goes out.
struct DriverRequest {
    std::string method = "GET";
    std::string target = "/";  // path and query
    // In the order they are written; the client adds "transfer-encoding:
    // chunked" for a body of unknown length and nothing else.
    Headers headers;
    // The body, read as it is written; none: no body.
    std::shared_ptr<BodyReader> body;
    // The body's announced length; none with a body: sent chunked.
    std::optional<std::uint64_t> length;
    // A body that comes out longer fails the exchange as too large and
    // closes the driver connection.
    std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
    // The time the exchange may take up to the end of the answer's head
    // (connecting, the request and its body included); past it the exchange
    // fails as "deadline has elapsed" and its connection is closed. None: no
    // limit, as an app's request has (an engine.io long poll waits ~25 s).
    std::optional<std::chrono::milliseconds> head_limit;
};

struct DriverAnswer {
    int status = 0;
    Headers headers;  // as the driver sent them
    // The body as the driver sends it; none when the answer has none (HEAD,
    // 204, 304, an empty length). A failure reading it is logged as the
    // exchange's failure and cuts the body. Dropped before its end, it closes
    // the connection, which then never goes back to the pool.
    std::shared_ptr<BodyStream> body;
    // After a 101 to an upgrade: the driver connection, with the bytes the
    // driver sent past its answer as leftover.
    std::unique_ptr<UpgradedStream> upgraded;
};

struct DriverFailure {
    bool too_large = false;  // the request body went past its limit
    std::string text;        // the client's description, never the request
};

class DriverClient : public std::enable_shared_from_this<DriverClient> {
public:
    static constexpr std::chrono::seconds kIdleLimit{90};

    // An ordinary exchange on a pooled connection (or a new one).
    boost::asio::awaitable<std::expected<DriverAnswer, DriverFailure>> send(std::uint16_t port,
                                                                            DriverRequest request);
    // An upgrade request on a fresh connection of its own, never pooled and
    // without time limits but the request's own head limit.
    boost::asio::awaitable<std::expected<DriverAnswer, DriverFailure>> upgrade(std::uint16_t port,
                                                                               DriverRequest request);

    // Idle connections kept for a port.
    std::size_t idle_count(std::uint16_t port);
    // Closes every idle connection (before the runtime they belong to stops).
    void close_idle();

    struct Connection;

    // Puts a connection whose exchange ended cleanly back for reuse.
    void give_back(std::uint16_t port, std::unique_ptr<Connection> connection);

private:
    boost::asio::awaitable<std::expected<DriverAnswer, DriverFailure>> exchange(std::uint16_t port,
                                                                                DriverRequest request, bool upgrade);
    boost::asio::awaitable<std::expected<DriverAnswer, DriverFailure>> exchange_to_head(std::uint16_t port,
                                                                                        DriverRequest request,
                                                                                        bool upgrade);
    std::unique_ptr<Connection> take(std::uint16_t port);

    std::mutex mutex_;
    std::map<std::uint16_t, std::vector<std::unique_ptr<Connection>>> idle_;
};

std::shared_ptr<DriverClient> new_driver_client();

// A body the server makes itself (a document it sends the driver), as a
// `DriverRequest` takes it; give its size as the request's length.
std::shared_ptr<BodyReader> text_body_reader(std::string text);

}  // namespace tessaline::http
