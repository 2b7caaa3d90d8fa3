#pragma once
// The parts of the service's messages that the hub's own records keep too:
// who sent a request (AppSocket, RequestingDevice), how it is answered
// (Acknowledgement, CreateJobAnswer) and the token that counts it against its
// socket while it waits (InboxToken). Each is owned by the message or record
// that holds it and moved with it from thread to thread.

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

namespace tessaline::native {

// The identity of one app socket connection.
struct AppSocket {
    std::string socket_id;  // the socket.io id; the service's key for the socket
    std::string device_id;  // the paired device's
    std::string device_name;

    friend bool operator==(const AppSocket&, const AppSocket&) = default;
};

// Answers the app event that caused a message, once, with the answer's
// arguments. It may be dropped uncalled: the app then gets no answer.
using Acknowledgement = std::move_only_function<void(json::Array)>;

// Held by a socket's message while it waits in the inbox; the socket
// endpoint counts a socket's waiting messages with it and stops reading a
// socket that has too many. Released with the message, applied or dropped.
class InboxToken {
public:
    InboxToken() = default;
    explicit InboxToken(std::move_only_function<void()> release) : release_(std::move(release)) {}
    InboxToken(InboxToken&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    InboxToken& operator=(InboxToken&& other) noexcept {
        if (this != &other) {
            reset();
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    ~InboxToken() { reset(); }

    void reset() {
        if (auto release = std::exchange(release_, nullptr)) release();
    }

private:
    std::move_only_function<void()> release_;
};

// The device a job creation came from.
struct RequestingDevice {
    std::string id;
    std::string name;
    friend bool operator==(const RequestingDevice&, const RequestingDevice&) = default;
};

// The HTTP answer to a job creation: the success body, or a refusal the
// route turns into its error answer.
struct HttpRefusal {
    std::uint16_t status = 500;
    std::string message;
    friend bool operator==(const HttpRefusal&, const HttpRefusal&) = default;
};
using CreateJobAnswer = std::expected<json::Value, HttpRefusal>;

}  // namespace tessaline::native
