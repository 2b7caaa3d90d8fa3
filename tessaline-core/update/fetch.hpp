#pragma once
// Requests to the update server: a capped fetch of a small document held in
// memory, and a resumable download streamed into a partial file.

#include "http/https_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tessaline::update {

struct FetchError {
    enum class Kind { Other, Status, TooLarge, Io };
    Kind kind = Kind::Other;
    std::string text;  // Other, Io
    int status = 0;    // Status

    static FetchError other(std::string text) { return {Kind::Other, std::move(text), 0}; }
    static FetchError for_status(int status) { return {Kind::Status, {}, status}; }
    static FetchError too_large() { return {Kind::TooLarge, {}, 0}; }
    static FetchError io(std::string text) { return {Kind::Io, std::move(text), 0}; }

    // "the update server answered 404 Not Found", ...
    std::string message() const;
};

inline constexpr std::string_view kUserAgent = "tessaline-core/0.6.0";

// The whole body of a 200 answer of at most cap bytes. Blocking.
std::expected<std::string, FetchError> update_fetch(http::HttpClient& client, const std::string& url, std::uint64_t cap,
                                                    http::StreamLimits limits = {});

// Brings the partial file to exactly expected bytes from url, resuming from
// its current length with a range request, flushed to disk. A partial file
// that the server's answer cannot continue (416, a range other than the one
// asked, too many bytes) is deleted so that the next attempt starts afresh.
// Blocking.
std::expected<void, FetchError> download_resumable(http::HttpClient& client, const std::string& url,
                                                   const std::filesystem::path& partial, std::uint64_t expected,
                                                   http::StreamLimits limits = {});

// The same on the blocking pool.
boost::asio::awaitable<std::expected<std::string, FetchError>> fetch_on_pool(std::shared_ptr<http::HttpClient> client,
                                                                             std::string url, std::uint64_t cap,
                                                                             http::StreamLimits limits = {});

}  // namespace tessaline::update
