// Arbitrary bytes as what an app sends after its WebSocket upgrade, read by
// the WebSocket stream set up as the socket.io engine sets up its own: the
// frame reader must end every input with a message or an error, never a
// crash, never a message over the engine's size limit, and never more
// messages than the input could hold.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The engine's largest message (its maximum payload).
constexpr std::size_t kMessageLimit = 1'000'000;

constexpr std::string_view kUpgrade =
    "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context context;
    beast::test::stream server(context);
    beast::test::stream client(context);
    server.connect(client);
    server.append(kUpgrade);
    server.append(std::string_view(reinterpret_cast<const char*>(data), size));
    client.close();

    websocket::stream<beast::test::stream&> ws(server);
    ws.read_message_max(kMessageLimit);
    ws.auto_fragment(false);
    boost::system::error_code ec;
    ws.accept(ec);
    check(!ec);

    // Every frame has a header of at least two bytes.
    std::size_t messages = 0;
    for (;;) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec) break;
        check(message.size() <= kMessageLimit);
        check(++messages <= size / 2);
    }
    return 0;
}
