#pragma once
// An in-process server on a loopback port: the real listener and router, on a
// runtime of its own, for tests of clients and connections.
#include "http/listener.hpp"
#include "tls/server_config.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <thread>

namespace tessaline::testing {

class TestServer {
public:
    TestServer(http::Router router, std::shared_ptr<tls::TlsServerConfig> tls = nullptr)
        : TestServer([&router](const boost::asio::any_io_executor&) { return std::move(router); }, std::move(tls)) {}

    // The router made on the server's own runtime, for handlers that run
    // tasks of their own there.
    TestServer(const std::function<http::Router(const boost::asio::any_io_executor&)>& make_router,
               std::shared_ptr<tls::TlsServerConfig> tls = nullptr)
        : io_(2) {
        auto router = make_router(io_.get_executor());
        auto bound = http::bind_listener(io_.get_executor(), "127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error().chain());
        port_ = bound->port;
        signal_ = make_shutdown_signal();
        task_ = spawn_task(io_.get_executor(), "accept",
                           http::http_accept_loop(bound->listener, std::make_shared<const http::Router>(std::move(router)),
                                                  signal_.receiver, std::move(tls)));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestServer() {
        signal_.sender.send(true);
        io_.stop();
        threads_.clear();
    }
    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    ShutdownSignal signal_;
    TaskHandle task_;
    std::vector<std::jthread> threads_;
};

}  // namespace tessaline::testing
