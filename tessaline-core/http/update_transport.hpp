#pragma once
// The updater's requests over the outgoing clients: GETs to the update server
// over the HTTPS client, and the driver's health over a plain client of the
// loopback address.

#include "http/https_client.hpp"
#include "update/fetch.hpp"

#include <memory>
#include <string_view>

namespace tessaline::http {

std::expected<std::string, update::FetchError> update_fetch(HttpClient& client, const std::string& url,
                                                            std::uint64_t cap, update::FetchLimits limits = {});
std::expected<void, update::FetchError> download_resumable(HttpClient& client, const std::string& url,
                                                           const std::filesystem::path& partial, std::uint64_t expected,
                                                           update::FetchLimits limits = {});
// On a plain client of its own per request.
boost::asio::awaitable<std::optional<std::string>> driver_health_body(std::uint16_t port,
                                                                      std::chrono::milliseconds deadline);

// The update server over `client` (the updater's own HTTPS client, with the
// settings of the server's), the driver as driver_health_body does.
update::UpdateTransport update_transport(std::shared_ptr<HttpClient> client);

}  // namespace tessaline::http
