/*
 * Builds the URL and JSON body of a relay request and posts them through the transport it is
 * given. relay_send_push and relay_send_activity each write a body, pass it to relay_post and
 * return their input together with the reply, so that a caller with many requests under way can
 * match answers to devices. The last two text helpers deal with the relay's explanation: one digs
 * it out of an answer body, the other shortens it for the log.
 */
#include "push/relay_request.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

namespace tessaline::push {

// Strips every trailing slash, not just one, as the path brings its own: "host//" and "/v1/push"
// give "host/v1/push".
std::string relay_request_url(std::string_view relay_url, std::string_view path) {
    while (relay_url.ends_with('/')) relay_url.remove_suffix(1);
    std::string url(relay_url);
    url += path;
    return url;
}

std::string push_request_body(std::string_view ticket, std::string_view ciphertext,
                              const std::optional<std::string>& collapse_id) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("ticket");
    w.string(ticket);
    w.key("ciphertext");
    w.string(ciphertext);
    // Without a collapse id the member is left out, not written as null.
    if (collapse_id) {
        w.key("collapseId");
        w.string(*collapse_id);
    }
    w.end_object();
    return out;
}

std::string activity_request_body(const LiveActivityMessage& message) {
    const auto& content = message.content;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("ticket");
    w.string(message.target.ticket);
    w.key("event");
    w.string(activity_event_name(message.event));
    w.key("contentState");
    w.begin_object();
    w.key("phase");
    w.string(activity_phase_name(content.phase));
    w.key("progress");
    w.f64(content.progress);
    w.key("estimatedEnd");
    // Inside contentState, estimatedEnd and reason are always present, as null when unset, while
    // piece and pieceCount are left out when unset. Keep the two kinds apart when adding a member.
    if (content.estimated_end)
        w.i64(*content.estimated_end);
    else
        w.null();
    w.key("reason");
    if (content.reason)
        w.string(*content.reason);
    else
        w.null();
    w.key("tool");
    // Any tool other than Laser is written as "spindle", so a new enum value needs its own case
    // here.
    w.string(content.tool == ActivityTool::Laser ? "laser" : "spindle");
    if (content.piece) {
        w.key("piece");
        w.u64(*content.piece);
    }
    if (content.piece_count) {
        w.key("pieceCount");
        w.u64(*content.piece_count);
    }
    w.end_object();
    // These optional members belong to the outer object; contentState is already closed.
    if (message.urgent) {
        w.key("urgent");
        w.boolean(*message.urgent);
    }
    if (message.stale_date) {
        w.key("staleDate");
        w.i64(*message.stale_date);
    }
    if (message.dismissal_date) {
        w.key("dismissalDate");
        w.i64(*message.dismissal_date);
    }
    w.end_object();
    return out;
}

std::string relay_reason(std::string_view body) {
    auto parsed = json::parse(body);
    // A body that is not JSON, or is JSON but not an object, gives an empty reason and no error.
    if (!parsed || !parsed->is_object()) return {};
    const auto& object = parsed->as_object();
    for (const char* member : {"reason", "error"}) {
        auto it = object.find(member);
        // A member of the wrong type does not end the search: a "reason" of 5 beside an "error" of
        // "busy" gives "busy".
        if (it != object.end() && it->second.is_string()) return it->second.as_string();
    }
    return {};
}

std::string_view reason_for_log(std::string_view reason) {
    constexpr std::size_t kMaxCharacters = 256;
    std::size_t characters = 0;
    // Cuts only where a character begins, so no UTF-8 sequence is split. With 300 ASCII bytes the
    // count reaches 256 at i = 256 and the first 256 bytes are returned; two-byte characters would
    // allow 512 bytes. The result is a view into the caller's text.
    for (std::size_t i = 0; i < reason.size(); ++i) {
        // a character begins at every byte that is not a UTF-8 continuation byte
        if ((static_cast<unsigned char>(reason[i]) & 0xC0) != 0x80 && characters++ == kMaxCharacters)
            return reason.substr(0, i);
    }
    return reason;
}

boost::asio::awaitable<RelayReply> relay_post(const RelayTransport& transport, std::string_view relay_url,
                                              std::string_view path, std::string body) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such
    // temporaries twice.
    RelayPost post{relay_request_url(relay_url, path), std::move(body)};
    auto reply = co_await transport(std::move(post));
    co_return reply;
}

// The parameters are taken by value because the coroutine runs later, as a task of its own, when
// the caller's arguments may be gone.
boost::asio::awaitable<std::pair<PushTarget, RelayReply>> relay_send_push(RelayTransport transport, PushTarget target,
                                                                          std::string ciphertext,
                                                                          std::optional<std::string> collapse_id) {
    std::string body = push_request_body(target.ticket, ciphertext, collapse_id);
    // relay_post gets only a view of the relay URL, so the target may be moved out only after the
    // reply is in.
    auto reply = co_await relay_post(transport, target.relay_url, "/v1/push", std::move(body));
    co_return std::pair{std::move(target), std::move(reply)};
}

boost::asio::awaitable<std::pair<LiveActivityMessage, RelayReply>> relay_send_activity(RelayTransport transport,
                                                                                       LiveActivityMessage message) {
    // The body is copied out of the message first, which leaves the message whole to be returned
    // with the reply.
    std::string body = activity_request_body(message);
    auto reply = co_await relay_post(transport, message.target.relay_url, "/v1/activity", std::move(body));
    co_return std::pair{std::move(message), std::move(reply)};
}

}  // namespace tessaline::push
