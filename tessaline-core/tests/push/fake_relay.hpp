#pragma once
// A relay transport for tests of what is sent: it records every post in the
// order made and answers per ticket, after a delay per ticket.

#include "push/relay_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tessaline/json/reader.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tessaline::push::testing {

struct FakeRelay {
    struct Post {
        std::string url;
        std::string body;
        std::string ticket;
    };
    std::mutex mutex;
    std::vector<Post> started;   // in the order the requests were made
    std::vector<Post> answered;  // in the order their answers came
    std::map<std::string, RelayReply> replies;                   // by ticket; 200 otherwise
    std::map<std::string, std::chrono::milliseconds> delays;     // by ticket
    std::set<std::string> held;  // tickets whose requests wait until release_held()
    std::vector<std::shared_ptr<boost::asio::steady_timer>> holding;

    // Lets every held request answer; call it on the requests' runtime.
    void release_held() {
        std::lock_guard lock(mutex);
        held.clear();
        for (auto& timer : holding) timer->cancel();
    }

    RelayTransport transport() {
        return [this](RelayPost post) -> boost::asio::awaitable<RelayReply> {
            auto ticket = json::parse(post.body)->as_object().at("ticket").as_string();
            RelayReply reply{200, ""};
            std::chrono::milliseconds delay{0};
            std::shared_ptr<boost::asio::steady_timer> hold;
            {
                std::lock_guard lock(mutex);
                started.push_back({post.url, post.body, ticket});
                if (auto it = replies.find(ticket); it != replies.end()) reply = it->second;
                if (auto it = delays.find(ticket); it != delays.end()) delay = it->second;
                if (held.contains(ticket)) {
                    hold = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                       boost::asio::steady_timer::time_point::max());
                    holding.push_back(hold);
                }
            }
            if (hold) {
                co_await hold->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                // The timer must not outlive the runtime it belongs to.
                std::lock_guard lock(mutex);
                std::erase(holding, hold);
            }
            if (delay.count() > 0) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            {
                std::lock_guard lock(mutex);
                answered.push_back({post.url, post.body, ticket});
            }
            co_return reply;
        };
    }
};

}  // namespace tessaline::push::testing
