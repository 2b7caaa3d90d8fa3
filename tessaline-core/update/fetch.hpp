#pragma once
// What the updater needs of HTTP: a capped fetch of a small document held in
// memory and a resumable download streamed into a partial file, both from the
// update server, and the driver's health answer on the loopback address. The
// requests themselves are the transport's, made over the outgoing HTTP
// clients where the server is wired together.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaline::update {

struct FetchError {
    enum class Kind { Other, Status, TooLarge, Io };
    Kind kind = Kind::Other;
    std::string text;  // Other, Io; Status: the status's reason phrase, empty when it has none
    int status = 0;    // Status

    static FetchError other(std::string text) { return {Kind::Other, std::move(text), 0}; }
    static FetchError for_status(int status, std::string phrase) { return {Kind::Status, std::move(phrase), status}; }
    static FetchError too_large() { return {Kind::TooLarge, {}, 0}; }
    static FetchError io(std::string text) { return {Kind::Io, std::move(text), 0}; }

    // "the update server answered 404 Not Found", ...
    std::string message() const;
};

// The limits of one request to the update server.
struct FetchLimits {
    // from sending the request to the end of the answer's head
    std::chrono::milliseconds head{30'000};
    // between two body frames (an idle limit, not one for the whole body)
    std::chrono::milliseconds frame{60'000};
    // A small document (the manifest, its signature): from sending the
    // request to the end of its body, so that a server that trickles a byte
    // now and then cannot hold a check, and the app that asked for it.
    std::chrono::milliseconds whole{60'000};
    // A download, which may be large and slow: at least `progress_bytes`
    // (or the rest) within each `progress_within`. One that moves less ends
    // the attempt; the next resumes from what arrived.
    std::size_t progress_bytes = 64 * 1024;
    std::chrono::milliseconds progress_within{60'000};
};

struct UpdateTransport {
    // The whole body of a 200 answer of at most cap bytes. Blocking.
    using Fetch = std::function<std::expected<std::string, FetchError>(const std::string& url, std::uint64_t cap,
                                                                       FetchLimits limits)>;
    // Brings the partial file to exactly expected bytes from url, resuming
    // from its current length with a range request, flushed to disk. A
    // partial file that the server's answer cannot continue (416, a range
    // other than the one asked, too many bytes) is deleted so that the next
    // attempt starts afresh. Blocking.
    using Download = std::function<std::expected<void, FetchError>(
        const std::string& url, const std::filesystem::path& partial, std::uint64_t expected, FetchLimits limits)>;
    // The body of the driver's 2xx answer to GET /api/health on
    // 127.0.0.1:{port} within the deadline; none otherwise.
    using DriverHealth = std::function<boost::asio::awaitable<std::optional<std::string>>(
        std::uint16_t port, std::chrono::milliseconds deadline)>;

    Fetch fetch;
    Download download;
    DriverHealth driver_health;
};

// The transport's fetch on the blocking pool.
boost::asio::awaitable<std::expected<std::string, FetchError>> fetch_on_pool(UpdateTransport::Fetch fetch,
                                                                             std::string url, std::uint64_t cap,
                                                                             FetchLimits limits = {});

}  // namespace tessaline::update
