#pragma once
// A plain HTTP server on 127.0.0.1 for the updater's tests: every request is
// answered with the bytes a script gives for its head.

#include "http/update_transport.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaline::update {

// A listening socket on 127.0.0.1 at a port the system picks.
inline int listen_on_loopback(std::uint16_t& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Answers each request with what the
// script gives for the request's head, then closes the connection (or, for a
// stall, holds it until the server ends).
class ScriptedServer {
public:
    struct Answer {
        std::string bytes;
        bool stall = false;
    };
    using Script = std::function<Answer(const std::string& head)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (int fd : held_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/file") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && (head.empty() || head.front() != '\x16')) {
                auto n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            // A client that tries TLS first is closed on, so that it falls
            // back to plain HTTP.
            if (!head.empty() && head.front() == '\x16') {
                ::close(fd);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            auto answer = script_(head);
            std::string_view rest = answer.bytes;
            while (!rest.empty()) {
                auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            if (answer.stall) {
                held_.push_back(fd);
            } else {
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            }
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<int> held_;
};

inline std::string answer(int status, std::string_view reason, std::string_view body, std::string extra = {}) {
    return fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\nconnection: close\r\n{}\r\n{}", status, reason, body.size(),
                       extra, body);
}

// The server's own transport, as the updater's tests reach their servers.
inline UpdateTransport http_transport() { return http::update_transport(http::new_https_client()); }

}  // namespace tessaline::update
