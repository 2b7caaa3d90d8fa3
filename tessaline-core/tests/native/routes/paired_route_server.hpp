#pragma once
// The pieces of a route test on a real loopback server: a runtime thread,
// the pairing state with one paired device and its token, and plain
// HTTP/1.1 requests that carry it.

#include "http/router.hpp"
#include "pairing/device_token.hpp"
#include "pairing/service.hpp"
#include "state/app_state.hpp"
#include "tests/http/test_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace tessaline::native::test {

inline constexpr std::int64_t kPairedAt = 1'767'225'600'000;

class PairedRouteServer {
public:
    // Starts the runtime and pairs the device "d1" ("Phone") in `state`.
    void pair(AppState& state, const std::filesystem::path& dir) {
        runtime_ = std::jthread([this] { io_.run(); });
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices.push_back(
            pairing::PairedDevice{"d1", "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}});
        token_ = pairing::issue_device_token(core.secret, "d1", "Phone", kPairedAt / 1000);
        state.pairing = pairing::start_pairing(std::move(core), dir / "tessaline-core.json",
                                               [] { return kPairedAt; }, io_.get_executor());
    }
    void serve(http::Router router) { server_.emplace(std::move(router)); }
    void stop() {
        server_.reset();
        work_.reset();
        io_.stop();
    }

    // The whole answer to a request with the device's token.
    std::string request(const std::string& method, const std::string& target, const std::string& body = "") {
        tessaline::testing::RawClient client(server_->port());
        client.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                    token_ + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.read_to_end();
    }
    static int status_of(const std::string& reply) { return std::stoi(reply.substr(9, 3)); }
    static std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
    // The first value of a header (names as the server writes them), or empty.
    static std::string header_of(const std::string& reply, const std::string& name) {
        const auto at = reply.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const auto start = at + name.size() + 4;
        return reply.substr(start, reply.find("\r\n", start) - start);
    }
    const std::string& token() const { return token_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::jthread runtime_;
    std::string token_;
    std::optional<tessaline::testing::TestServer> server_;
};

}  // namespace tessaline::native::test
