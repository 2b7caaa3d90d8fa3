/*
 * Sends one request to the session that is current at the call and waits for its answer, the
 * deadline or the loss of the session. The request leaves a one-shot slot under its id in the
 * session's pending table, then queues its line; the session's reader finds the slot by the id in
 * the response and fills it. A broadcast takes the same path with a fixed command and deadline.
 */
#include "driver/channel/requests.hpp"

#include "driver/channel/wire.hpp"
#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace tessaline {

using namespace asio::experimental::awaitable_operators;

namespace {

using Outcome = std::expected<json::Value, DriverRequestError>;

Outcome failure(auto kind) { return std::unexpected(DriverRequestError{std::move(kind)}); }

asio::awaitable<Outcome> exchange(QueueSender<std::string> outbound, std::string line,
                                  OneshotReceiver<DriverAnswer>& answer) {
    if (!co_await outbound.send(std::move(line))) co_return failure(driver_request_error::Gone{});
    auto got = co_await answer.recv();
    // Nothing received means the slot was dropped unanswered, as the reader does with all waiting
    // slots when the driver's output ends.
    if (!got) co_return failure(driver_request_error::Gone{});
    if (auto* error = std::get_if<RemoteError>(&*got)) co_return failure(driver_request_error::Refused{std::move(*error)});
    co_return std::move(std::get<json::Value>(*got));
}

}  // namespace

// The visitor has one overload for each kind, so a new kind does not compile until it has a text.
std::string DriverRequestError::text() const {
    struct Text {
        std::string operator()(const driver_request_error::NotConnected&) const {
            return "the machine driver is not connected";
        }
        std::string operator()(const driver_request_error::TimedOut&) const {
            return "the machine driver did not answer in time";
        }
        std::string operator()(const driver_request_error::Gone&) const {
            return "the machine driver went away before answering";
        }
        std::string operator()(const driver_request_error::Refused& r) const {
            return fmt::format("the machine driver refused ({}): {}", r.error.code, r.error.message);
        }
        std::string operator()(const driver_request_error::Unexpected& u) const {
            return fmt::format("unexpected answer from the machine driver: {}", u.fault);
        }
    };
    return std::visit(Text{}, kind);
}

asio::awaitable<Outcome> driver_request(std::shared_ptr<DriverChannel> channel, std::string command, json::Value args,
                                        std::chrono::steady_clock::duration deadline) {
    std::optional<CurrentSession> current;
    {
        // Copied so that the lock is not held across a co_await, and so that the request stays
        // with this session even if another becomes current.
        std::lock_guard lock(channel->session_mutex);
        current = channel->current_session;
    }
    if (!current) co_return failure(driver_request_error::NotConnected{});
    const std::uint64_t id = channel->request_counter.fetch_add(1) + 1;
    auto [slot, answer] = oneshot<DriverAnswer>();
    {
        // The slot must be in place before the line is queued, or a quick response would find no
        // one waiting and be discarded.
        std::lock_guard lock(current->pending->mutex);
        current->pending->waiting.insert_or_assign(id, std::move(slot));
    }
    std::string line = encode_driver_message(outbound::Request{id, std::move(command), std::move(args)});
    // The first to finish cancels the other: index 0 is the timer, index 1 the exchange. The
    // deadline covers the wait for room in the queue as well as the answer.
    auto raced = co_await (sleep_for(deadline) || exchange(current->outbound, std::move(line), answer));
    {
        std::lock_guard lock(current->pending->mutex);
        // After an answer the id is already gone and this does nothing; after a timeout it makes a
        // late response count as given up.
        current->pending->waiting.erase(id);
    }
    if (raced.index() == 0) co_return failure(driver_request_error::TimedOut{});
    co_return std::move(std::get<1>(raced));
}

asio::awaitable<Outcome> driver_broadcast(std::shared_ptr<DriverChannel> channel, std::string event, json::Value data) {
    json::Object args;
    args.emplace("data", std::move(data));
    args.emplace("event", json::Value(std::move(event)));
    co_return co_await driver_request(std::move(channel), "broadcast", json::Value(std::move(args)), kRequestDeadline);
}

}  // namespace tessaline
