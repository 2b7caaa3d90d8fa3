#pragma once
// A real socket.io server whose connections post into a machine service
// inbox that the test reads, and an app that polls it over one HTTP
// connection.

#include "native/socket/app_events.hpp"
#include "pairing/state_file.hpp"

#include "tests/http/test_server.hpp"
#include "tests/socketio/test_clients.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::native::socket_testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace msg = native::message;
using namespace std::chrono_literals;

// A server whose middleware attaches a device to "?device" connections and
// nothing to the others.
struct Fixture {
    explicit Fixture(std::size_t max_waiting = InboxGate::kMaxWaiting) {
        auto [tx, rx] = native::service_inbox();
        inbox = std::move(rx);
        socketio::Namespace root{
            .middleware = [](const http::Request& first, socketio::Extensions& ext) -> std::expected<void, std::string> {
                if (first.target.find("device") != std::string::npos)
                    ext.set(pairing::PairedDevice{.device_id = "dev-1", .device_name = "Phone"});
                return {};
            },
            .on_connection = [tx, max_waiting](socketio::Socket& socket) {
                socket_connection_handler(tx, socket, max_waiting);
            },
        };
        test_server = std::make_unique<testing::TestServer>([&](const asio::any_io_executor& executor) {
            server = std::make_shared<socketio::Server>(executor, std::move(root));
            http::Router router;
            router.fallback([s = server](http::Request& r) { return s->handle(r); });
            return router;
        });
    }
    ~Fixture() {
        server->close_all();
        for (int i = 0; i < 500 && server->session_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    }

    native::ServiceMessage next() {
        auto message = inbox.recv_for(std::chrono::hours(1));
        if (!message) throw std::runtime_error("the inbox closed");
        return std::move(*message);
    }

    native::ServiceInboxReceiver inbox;
    std::unique_ptr<testing::TestServer> test_server;
    std::shared_ptr<socketio::Server> server;
};

// Polling as an app does it, on one connection.
struct HttpClient : testing::HttpClient {
    using testing::HttpClient::HttpClient;
    std::string get() { return send(bhttp::verb::get, target).body(); }
    std::string post(std::string body) { return send(bhttp::verb::post, target, std::move(body)).body(); }

    // Handshake and namespace connect; the connect answer is read.
    std::string connect(std::string_view query) {
        auto open = send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&" + std::string(query)).body();
        target = "/socket.io/?EIO=4&transport=polling&sid=" + open.substr(open.find("\"sid\":\"") + 7, 16);
        post("40");
        return get();
    }

    std::string target;
};

}  // namespace tessaline::native::socket_testing
