#pragma once
// An in-process server on a loopback port: the real listener and router, on a
// runtime of its own, for tests of clients and connections.
#include "http/listener.hpp"
#include "tls/server_config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] {
                io_.run();
                std::lock_guard lock(mutex_);
                ++finished_;
                ended_.notify_all();
            });
        }
    }
    // Lets the connections that their clients have closed end on their own
    // before the runtime stops: a coroutine left suspended on a channel when
    // it stops is never freed. (The limit is for a connection still open.)
    ~TestServer() {
        if (threads_.empty()) return;  // stopped already
        signal_.sender.send(true);
        {
            std::unique_lock lock(mutex_);
            ended_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_ == threads_.size(); });
        }
        io_.stop();
        threads_.clear();
    }
    // Stops the runtime as a server's end does, once the accept loop has
    // ended: what still waits on it (a timer) is dropped with it when it goes.
    void stop_now() {
        signal_.sender.send(true);
        while (!task_.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t finished_ = 0;
};

// A blocking client for one raw exchange.
struct RawClient {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    explicit RawClient(std::uint16_t port) { socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
    void send(std::string_view bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
    std::string read_until(std::string_view marker) {
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(data), std::string(marker));
        return data;
    }
    std::string read_to_end() {
        boost::system::error_code ec;
        boost::asio::read(socket, boost::asio::dynamic_buffer(data), ec);
        return data;
    }
    std::string data;
};

}  // namespace tessaline::testing
