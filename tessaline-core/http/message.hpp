#pragma once
// Requests and responses as the handlers see them: plain values, no socket.
// The connection (http/server.cpp) turns the wire form into these and back.

#include "http/body.hpp"
#include "utf8_text.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::http {

struct Header {
    std::string name;
    std::string value;
};

// Header fields in the order received; names compare without regard to case.
class Headers {
public:
    void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
    void reserve(std::size_t fields) { fields_.reserve(fields); }
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first field of that name.
    std::optional<std::string_view> find(std::string_view name) const;
    std::vector<std::string_view> all(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }

    const std::vector<Header>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Header> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Who is calling: the peer's socket address of the connection.
struct PeerInfo {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    // "127.0.0.1:5000", "[::1]:5000"
    std::string to_string() const;
};

struct Request {
    std::string method = "GET";
    std::string target = "/";  // path and query as sent
    int version = 11;          // 10 or 11 (HTTP/2 requests say 20)
    Headers headers;
    std::string body;  // the whole body, when the route's policy buffers it
    // The body, when the route's policy streams it (`body` stays empty).
    std::shared_ptr<BodyReader> body_reader;
    PeerInfo peer;
    // Path parameters of the matched route, percent-decoded.
    std::vector<std::pair<std::string, std::string>> params;

    std::string_view path() const;
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> param(std::string_view name) const;
};

// A response that is not ready when the handler returns (a long poll, work
// on the blocking pool). Made by `later()` in http/deferred.hpp.
struct Deferred;

// A connection handed over after a 101 answer (http/upgrade.hpp).
struct UpgradeHandler;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Sent in place of `body` when set; its length is the "content-length"
    // header when the handler gives one, else the body is sent chunked.
    std::shared_ptr<BodyStream> stream;
    std::shared_ptr<Deferred> deferred;
    std::shared_ptr<UpgradeHandler> upgrade;

    static Response empty(int status);
    static Response text(int status, std::string body, std::string content_type);
    static Response json_text(int status, std::string body);
};

// The standard reason phrase of a status code, empty when it has none.
std::string_view reason_phrase(int status);

// Percent-decodes `text`; a "%" not followed by two hexadecimal digits stays
// as it is. With `plus_as_space`, "+" reads as a space (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);


}  // namespace tessaline::http
