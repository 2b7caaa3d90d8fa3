/*
 * Turns a registry push into one PUT to the driver on the loopback interface, and the answer's
 * status into success or an error text. The returned transport holds the client and the deadline;
 * each call supplies the port, key and body and makes a separate exchange.
 */
#include "server/registry_transport.hpp"

#include "http/message.hpp"

#include <fmt/format.h>

#include <string>

namespace tessaline {

namespace {

// Parameters are taken by value because the coroutine body runs only once awaited, after the call
// that made it has returned; references to that call's strings would dangle.
asio::awaitable<Result<>> put_registry(std::shared_ptr<http::DriverClient> client, std::chrono::milliseconds deadline,
                                       std::uint16_t port, std::string core_key, std::string body) {
    http::DriverRequest request;
    request.method = "PUT";
    request.target = "/internal/pairing";
    request.headers.add("host", fmt::format("127.0.0.1:{}", port));
    request.headers.add("content-type", "application/json");
    request.headers.add("x-tessaline-core-key", std::move(core_key));
    // Both lengths are read before the body is moved into the reader: a body of {} gives 2 in
    // each.
    request.headers.add("content-length", std::to_string(body.size()));
    request.length = body.size();
    request.body = http::text_body_reader(std::move(body));
    request.head_limit = deadline;
    auto answer = co_await client->send(port, std::move(request));
    if (!answer) co_return fail(std::move(answer.error().text));
    // The head says all: a body the driver sent goes unread with the answer,
    // and its connection with it.
    auto status = answer->status;
    // 204 passes, while 302 or 404 becomes an error.
    if (status >= 200 && status <= 299) co_return Result<>{};
    auto reason = http::reason_phrase(status);
    co_return fail(fmt::format("driver answered {} {}", status,
                               reason.empty() ? std::string_view("<unknown status code>") : reason));
}

}  // namespace

RegistryTransport driver_registry_transport(std::shared_ptr<http::DriverClient> client,
                                            std::chrono::milliseconds deadline) {
    return [client = std::move(client), deadline](std::uint16_t port, std::string core_key, std::string body) {
        return put_registry(client, deadline, port, std::move(core_key), std::move(body));
    };
}

}  // namespace tessaline
