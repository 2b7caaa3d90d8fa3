/*
 * Words the fetch errors and runs the transport's blocking fetch on the pool, so that a coroutine
 * can await it.
 */
#include "update/fetch.hpp"

#include "runtime/task.hpp"

#include <fmt/format.h>

namespace tessaline::update {

std::string FetchError::message() const {
    switch (kind) {
        case Kind::Status:
            // A 404 with the phrase "Not Found" reads "the update server answered 404 Not Found";
            // with an empty phrase the number is followed by "<unknown status code>" instead.
            return fmt::format("the update server answered {} {}", status,
                               text.empty() ? "<unknown status code>" : text);
        case Kind::TooLarge: return "the update server sent more than expected";
        case Kind::Other:
        case Kind::Io: return text;
    }
    return text;
}

boost::asio::awaitable<std::expected<std::string, FetchError>> fetch_on_pool(UpdateTransport::Fetch fetch,
                                                                             std::string url, std::uint64_t cap,
                                                                             FetchLimits limits) {
    // Not a coroutine itself: g++ 12 frees a "co_return co_await" operand's
    // moved-from coroutine parameters twice.
    return spawn_blocking(
        [fetch = std::move(fetch), url = std::move(url), cap, limits] { return fetch(url, cap, limits); });
}

}  // namespace tessaline::update
