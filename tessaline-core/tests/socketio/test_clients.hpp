#pragma once
// Blocking loopback clients of a test's socket.io server: one HTTP/1.1
// connection for polling, and a WebSocket of the engine's own transport.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <string>

namespace tessaline::testing {

struct HttpClient {
    explicit HttpClient(std::uint16_t port) {
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    boost::beast::http::response<boost::beast::http::string_body> send(boost::beast::http::verb method,
                                                                        std::string target, std::string body = {}) {
        namespace bhttp = boost::beast::http;
        bhttp::request<bhttp::string_body> request{method, target, 11};
        request.set(bhttp::field::host, "127.0.0.1");
        request.body() = std::move(body);
        request.prepare_payload();
        bhttp::write(socket, request);
        bhttp::response<bhttp::string_body> response;
        bhttp::read(socket, buffer, response);
        return response;
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
};

// Connects and opens a WebSocket session with the query's extra members.
inline void open_websocket(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws, std::uint16_t port,
                           const std::string& query) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket&" + query);
}

}  // namespace tessaline::testing
