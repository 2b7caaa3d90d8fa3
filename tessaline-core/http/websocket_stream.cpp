#include "http/websocket_stream.hpp"

#include <boost/asio/error.hpp>

#include <cstring>

namespace tessaline::http {

boost::asio::awaitable<UpgradedAsyncStream::Outcome> UpgradedAsyncStream::read(boost::asio::mutable_buffer buffer) {
    if (leftover_used_ < leftover_.size()) {
        std::size_t n = std::min(buffer.size(), leftover_.size() - leftover_used_);
        std::memcpy(buffer.data(), leftover_.data() + leftover_used_, n);
        leftover_used_ += n;
        if (leftover_used_ == leftover_.size()) std::string().swap(leftover_);
        co_return Outcome{{}, n};
    }
    try {
        std::size_t n = co_await stream_->read_some(buffer);
        if (n == 0 && buffer.size() > 0) co_return Outcome{boost::asio::error::eof, 0};
        co_return Outcome{{}, n};
    } catch (const boost::system::system_error& e) {
        co_return Outcome{e.code(), 0};
    }
}

boost::asio::awaitable<UpgradedAsyncStream::Outcome> UpgradedAsyncStream::write(boost::asio::const_buffer buffer) {
    try {
        co_await stream_->write(buffer);
        co_return Outcome{{}, buffer.size()};
    } catch (const boost::system::system_error& e) {
        co_return Outcome{e.code(), 0};
    }
}

void beast_close_socket(UpgradedAsyncStream& stream) { stream.close(); }

void teardown(boost::beast::role_type, UpgradedAsyncStream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}

boost::beast::http::request<boost::beast::http::empty_body> to_beast_request(const Request& request) {
    boost::beast::http::request<boost::beast::http::empty_body> out;
    out.method_string(request.method);
    out.target(request.target);
    out.version(request.version);
    for (const auto& h : request.headers.fields()) out.insert(h.name, h.value);
    return out;
}

}  // namespace tessaline::http
