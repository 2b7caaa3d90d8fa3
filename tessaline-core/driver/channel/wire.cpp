/*
 * Turns a message for the driver into one protocol line, and sorts each line the driver prints
 * into a decoded message, an unreadable message or log text. Encoding visits the message inside a
 * single JSON object, so each overload of the encoder writes members only and leaves the braces to
 * its caller. Splitting strips the line end first; after that a leading separator alone decides
 * whether a line is decoded or logged.
 */
#include "driver/channel/wire.hpp"

#include "build_version.hpp"
#include "state/app_state.hpp"
#include "utf8_text.hpp"

#include <tessaline/json/writer.hpp>

namespace tessaline {

namespace {

struct Encoder {
    json::Writer& w;

    void operator()(const outbound::Welcome&) const {
        w.key("type");
        w.string("welcome");
        w.key("protocol");
        w.u64(kDriverProtocol);
        w.key("core");
        w.string(kVersion);
    }
    void operator()(const outbound::Refused& m) const {
        w.key("type");
        w.string("refused");
        w.key("protocol");
        w.u64(kDriverProtocol);
        w.key("reason");
        w.string(m.reason);
    }
    void operator()(const outbound::Request& m) const {
        w.key("type");
        w.string("request");
        w.key("id");
        w.u64(m.id);
        w.key("command");
        w.string(m.command);
        w.key("args");
        w.value(m.args);  // a Value's objects are kept in byte order of their names
    }
};

}  // namespace

std::string encode_driver_message(const Outbound& message) {
    std::string out(1, kRecordSeparator);
    {
        json::Writer w(out, {.style = json::Style::Compact});
        w.begin_object();
        std::visit(Encoder{w}, message);
        w.end_object();
    }
    out += '\n';
    return out;
}

DriverLine split_driver_line(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The empty test comes first because front() needs at least one character. "ready\r\n" gets
    // here as "ready" and is logged as it stands, while one invalid byte replaces the whole text
    // with the placeholder.
    if (line.empty() || line.front() != kRecordSeparator) {
        std::string text = to_valid_utf8(line);
        if (text != line) return driver_line::Log{"<log line that is not UTF-8>"};
        return driver_line::Log{std::move(text)};
    }
    auto decoded = decode_driver_inbound(line.substr(1));
    if (!decoded) return driver_line::Unreadable{std::move(decoded.error())};
    return driver_line::Message{std::move(*decoded)};
}

}  // namespace tessaline
