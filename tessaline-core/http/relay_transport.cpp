/*
 * Adapts the outgoing HTTP client to the push code's transport type, making one exchange of each
 * post. A failed exchange comes back as status 0 with a text, which no HTTP status can be mistaken
 * for.
 */
#include "http/relay_transport.hpp"

#include "build_version.hpp"

namespace tessaline::http {

push::RelayTransport relay_transport(std::shared_ptr<HttpClient> client, std::chrono::milliseconds deadline) {
    // The callable has to outlive the awaitables it makes, because the coroutine reads client and
    // deadline from the closure, not from its own frame.
    return [client = std::move(client), deadline](push::RelayPost post) -> boost::asio::awaitable<push::RelayReply> {
        ClientRequest request;
        request.method = "POST";
        request.url = std::move(post.url);
        request.headers.add("Content-Type", "application/json");
        request.headers.add("User-Agent", std::string(kUserAgent));
        request.body = std::move(post.body);
        request.deadline = deadline;
        request.due = std::chrono::steady_clock::now() + deadline;
        request.body_limit = kRelayAnswerLimit;
        auto answer = co_await client->exchange(std::move(request));
        if (!answer) {
            if (answer.error().kind == ClientError::Kind::TimedOut)
                co_return push::RelayReply{0, std::string(push::kRelayTimeout)};
            co_return push::RelayReply{0, std::move(answer.error().text)};
        }
        auto status = static_cast<std::uint16_t>(answer->status);
        // A cut body is not searched for a reason, since its end is missing.
        co_return push::RelayReply{status, answer->body_cut ? std::string() : push::relay_reason(answer->body)};
    };
}

}  // namespace tessaline::http
