// Test fixture: the socket.io server behind the real listener, with a
// scripted namespace, for black-box tests with the npm client and raw
// sockets. It prints "port N" as its first line, then one line per
// disconnect handler run ("disconnect ID REASON"), and serves until its
// standard input closes.
//
//   tessaline-socket-harness [--tls] [--ping-interval MS] [--ping-timeout MS]
//       [--upgrade-timeout MS] [--connect-timeout MS] [--stranger-connect-timeout MS]
//       [--max-payload BYTES] [--max-sessions N] [--max-stranger-sessions N]
//       [--max-queued-packets N] [--max-queued-bytes BYTES] [--max-pending-acks N] [-v]
//
// The middleware admits the token "harness-token" (query "token" or cookie
// "auth_token"). Events of an admitted socket:
//   "echo" args...            acknowledges with its arguments
//   "echo-twice" args...      calls its acknowledgement twice
//   "hold" args...            keeps its acknowledgement unanswered
//   "emit" name count         emits `name` `count` times with {"n": i}
//   "flood" count bytes       emits "flood" `count` times with `bytes` characters
//   "broadcast" name args...  sends [name, args...] to every socket
//   "fanout" count bytes      broadcasts "tick" `count` times with `bytes` characters
//   "disconnect-me"           the server disconnects the socket
// On connection it emits "welcome" with the socket id.

#include "http/auth.hpp"
#include "http/listener.hpp"
#include "logging/logging.hpp"
#include "native/socket_layer.hpp"
#include "tls/certificate.hpp"
#include "tls/server_config.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessaline;
using json::Array;
using json::Value;

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: tessaline-socket-harness [--tls] [--ping-interval MS] [--ping-timeout MS] "
                         "[--upgrade-timeout MS] [--connect-timeout MS] [--stranger-connect-timeout MS] "
                         "[--max-payload BYTES] [--max-sessions N] [--max-stranger-sessions N] "
                         "[--max-queued-packets N] [--max-queued-bytes BYTES] [--max-pending-acks N] [-v]\n");
    std::exit(2);
}

std::uint64_t number_of(const Array& args, std::size_t i) {
    return i < args.size() ? args[i].as_u64().value_or(0) : 0;
}

std::string text_of(const Array& args, std::size_t i) {
    return i < args.size() && args[i].is_string() ? args[i].as_string() : std::string();
}

socketio::Namespace scripted_namespace(std::shared_ptr<std::shared_ptr<socketio::Server>> server) {
    socketio::Namespace root;
    root.middleware = [](const http::Request& first, socketio::Extensions&) -> std::expected<void, std::string> {
        auto token = http::token_from_socket_request(first.target, first.headers);
        if (!token || *token != "harness-token") return std::unexpected("Unauthorized");
        return {};
    };
    root.on_connection = [server](socketio::Socket& socket) {
        auto handle = socket.handle();
        auto held = std::make_shared<std::vector<socketio::Ack>>();
        socket.on("echo", [](Array args, socketio::Ack ack) {
            if (ack) ack(std::move(args));
        });
        socket.on("echo-twice", [](Array args, socketio::Ack ack) {
            if (!ack) return;
            ack(args);
            ack(std::move(args));
        });
        socket.on("hold", [held](Array, socketio::Ack ack) { held->push_back(std::move(ack)); });
        socket.on("emit", [handle](Array args, socketio::Ack) {
            auto name = text_of(args, 0);
            auto count = number_of(args, 1);
            for (std::uint64_t i = 0; i < count; ++i) {
                json::Object item;
                item.emplace("n", Value(i));
                handle.emit(name, {Value(std::move(item))});
            }
        });
        socket.on("flood", [handle](Array args, socketio::Ack) {
            std::string filler(number_of(args, 1), 'x');
            for (std::uint64_t i = 0, count = number_of(args, 0); i < count; ++i) handle.emit("flood", {Value(filler)});
        });
        socket.on("broadcast", [server](Array args, socketio::Ack) {
            auto name = text_of(args, 0);
            if (!args.empty()) args.erase(args.begin());
            (*server)->broadcast(name, std::move(args));
        });
        socket.on("fanout", [server](Array args, socketio::Ack ack) {
            Value payload(std::string(number_of(args, 1), 'x'));
            for (std::uint64_t i = 0, count = number_of(args, 0); i < count; ++i) (*server)->broadcast("tick", {payload});
            if (ack) ack({});
        });
        socket.on("disconnect-me", [handle](Array, socketio::Ack) { handle.disconnect(); });
        socket.on_disconnect([id = socket.id(), held](std::string_view reason) {
            held->clear();
            say("disconnect " + id + " " + std::string(reason));
        });
        handle.emit("welcome", {Value(socket.id())});
    };
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    socketio::Settings settings;
    bool tls = false;
    std::uint8_t verbosity = 0;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&]() -> std::uint64_t {
            if (i + 1 >= argc) usage();
            return std::strtoull(argv[++i], nullptr, 10);
        };
        auto ms = [&] { return std::chrono::milliseconds(value()); };
        if (argument == "--tls") tls = true;
        else if (argument == "-v") ++verbosity;
        else if (argument == "--ping-interval") settings.ping_interval = ms();
        else if (argument == "--ping-timeout") settings.ping_timeout = ms();
        else if (argument == "--upgrade-timeout") settings.upgrade_timeout = ms();
        else if (argument == "--connect-timeout") settings.connect_timeout = ms();
        else if (argument == "--stranger-connect-timeout") settings.stranger_connect_timeout = ms();
        else if (argument == "--max-payload") settings.max_payload = value();
        else if (argument == "--max-sessions") settings.max_sessions = value();
        else if (argument == "--max-stranger-sessions") settings.max_stranger_sessions = value();
        else if (argument == "--max-queued-packets") settings.max_queued_packets = value();
        else if (argument == "--max-queued-bytes") settings.max_queued_bytes = value();
        else if (argument == "--max-pending-acks") settings.max_pending_acks = value();
        else usage();
    }
    init_logging(verbosity, std::nullopt);

    boost::asio::io_context io(2);
    std::shared_ptr<tls::TlsServerConfig> tls_config;
    tessaline::testing::TempDir certificate_dir;
    if (tls) {
        auto identity = tls::load_or_generate_certificate(tls::tls_file_paths(certificate_dir.path()), "harness",
                                                          {boost::asio::ip::make_address("127.0.0.1")});
        if (!identity) {
            std::fprintf(stderr, "tessaline-socket-harness: %s\n", identity.error().chain().c_str());
            return 2;
        }
        auto config = tls::tls_server_config(*identity);
        if (!config) return 2;
        tls_config = *config;
    }

    auto signal = make_shutdown_signal();
    auto server_slot = std::make_shared<std::shared_ptr<socketio::Server>>();
    auto service = register_socket_namespace(io.get_executor(), scripted_namespace(server_slot), signal.receiver,
                                             settings);
    *server_slot = service->server;

    http::Router router;
    router.fallback([](http::Request&) { return http::Response::empty(404); });
    router.layer([service](http::Handler inner) { return native_socket_layer(service, std::move(inner)); });
    router.body_policy_where(socketio::Server::serves, socketio::Server::body_policy());

    auto bound = http::bind_listener(io.get_executor(), "127.0.0.1", 0);
    if (!bound) {
        std::fprintf(stderr, "tessaline-socket-harness: %s\n", bound.error().chain().c_str());
        return 2;
    }
    auto accept = spawn_task(io.get_executor(), "accept",
                             http::http_accept_loop(bound->listener, std::make_shared<const http::Router>(std::move(router)),
                                                    signal.receiver, tls_config));
    say("port " + std::to_string(bound->port));

    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    signal.sender.send(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
    return 0;
}
