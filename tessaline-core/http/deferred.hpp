#pragma once
// Responses that are not ready when the handler returns: the handler gives
// `later(work)` and the connection awaits the work before it answers.

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tessaline::http {

struct Deferred {
    std::function<boost::asio::awaitable<Response>()> work;
};

inline Response later(std::function<boost::asio::awaitable<Response>()> work) {
    Response r;
    r.deferred = std::make_shared<Deferred>(Deferred{std::move(work)});
    return r;
}

}  // namespace tessaline::http
