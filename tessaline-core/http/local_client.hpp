#pragma once
// Requests to the server running on this computer, over the loopback address:
// one request to 127.0.0.1, over TLS when the server serves HTTPS and plain
// HTTP otherwise, with a 3-second limit. No credentials are sent.

#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaline {

struct LocalAnswer {
    int status = 0;
    std::string body;
};

struct LocalJsonAnswer {
    int status = 0;
    json::Value body;  // null when the body is not JSON
};

// Whom the TLS side trusts: the server's own certificate when its file could
// be read (so that nothing else on the port is believed), else any.
struct LocalTrust {
    std::optional<std::string> pinned_certificate_pem;
};
// The trust for the server whose data folder is `data_dir`.
LocalTrust local_trust(const std::filesystem::path& data_dir);

boost::asio::awaitable<Result<LocalAnswer>> local_request(std::uint16_t port, std::string method, std::string path,
                                                          LocalTrust trust = {});
// local_request under a 3-second deadline: "the server did not answer".
boost::asio::awaitable<Result<LocalJsonAnswer>> local_request_with_timeout(std::uint16_t port, std::string method,
                                                                           std::string path, LocalTrust trust = {});

// The pair subcommand: opens a pairing window on the server listening on
// 127.0.0.1 at port, trusting the certificate kept in data_dir when there is one.
[[nodiscard]] Result<> pair_command(std::uint16_t port, const std::filesystem::path& data_dir);

// The request of the pair subcommand as one step: POST
// "/api/pair/window/open" under the 3-second limit, its confirmation line on
// standard output for a 2xx answer, "the server refused: ..." otherwise.
boost::asio::awaitable<Result<>> pair_window_request(std::uint16_t port, const std::filesystem::path& data_dir);

// What the pair subcommand prints for a 2xx answer body.
std::string pair_window_text(const json::Value& body);

}  // namespace tessaline
