/*
 * Turns the JSON bodies sent for a device into the registration objects kept in its record, and
 * reads targets back out of those records. On the way in, a body that fits no form is refused
 * whole, and the rest is brought to one spelling: the URL is cut to its origin, the key
 * re-encoded, the token lower-cased. On the way out, relay_target reads the stored names
 * "relayUrl" and "ticket", not the body's "url". Stored targets are later compared as plain text,
 * so a change of spelling here would stop old records from matching.
 */
#include "pairing/push_registration.hpp"

#include <boost/url/parse.hpp>
#include <cnc/gcode/unicode_text.hpp>
#include <openssl/evp.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace tessaline::push {

namespace {

// Counted in characters, not bytes: a ticket of four-byte characters may take 4096 bytes.
constexpr std::size_t kMaxTicketCharacters = 1024;

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += cnc::gcode::decode_utf8_at(text, i).length;
    return count;
}

// Null both for a missing member and for one of another type, so callers treat the two alike.
const std::string* string_member(const json::Value& object, std::string_view name) {
    const json::Value* member = object.find(name);
    return member ? member->if_string() : nullptr;
}

std::optional<std::string> ticket_of(const json::Value& object) {
    const std::string* ticket = string_member(object, "ticket");
    if (!ticket || ticket->empty() || character_count(*ticket) > kMaxTicketCharacters) return std::nullopt;
    return *ticket;
}

// The URL's host in its ASCII form: domains are mapped by IDNA (UTS 46, as
// browsers do) and lower-cased; hosts with characters no domain may hold
// are refused.
std::optional<std::string> ascii_domain(std::string_view decoded) {
    UErrorCode status = U_ZERO_ERROR;
    // Non-transitional mapping keeps letters such as "ß" distinct instead of turning them into
    // "ss". What the bidi and joiner checks find is reported in info.errors.
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status),
        &uidna_close);
    if (U_FAILURE(status)) return std::nullopt;
    std::array<char, 1024> out{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), decoded.data(), static_cast<int32_t>(decoded.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // The status covers failed calls, including a result too long for the buffer; faults in the
    // name itself are only in info.errors, tested next.
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS lengths are not the URL's concern.
    constexpr std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if (info.errors & ~ignored) return std::nullopt;
    std::string host(out.data(), static_cast<std::size_t>(length));
    // Empty labels are tolerated above, so an empty name gets this far and must be refused here.
    if (host.empty()) return std::nullopt;
    // Tested after mapping because decoding can bring forth delimiters: "a%2Fb" arrives as "a/b",
    // which would end the host early in the origin built from it.
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                          std::string_view::npos)
            return std::nullopt;
    }
    return host;
}

// The lenient spellings that browsers accept for an https URL, brought to
// the form of RFC 3986: outer blanks and controls trimmed, tabs and line
// breaks dropped, backslashes read as slashes, other characters than ASCII
// percent-encoded, and the "//" before the host
// supplied when it is missing ("https:relay.example").
std::string normalised_url_text(std::string_view text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and trimming
    // would eat non-ASCII text.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (static_cast<unsigned char>(c) >= 0x80) {
            // RFC 3986 has no raw non-ASCII; the host is decoded again below
            static const char digits[] = "0123456789ABCDEF";
            // Each byte is encoded by itself, high half first: "ü" is C3 BC in UTF-8 and becomes
            // "%C3%BC".
            out += '%';
            out += digits[static_cast<unsigned char>(c) >> 4];
            out += digits[static_cast<unsigned char>(c) & 15];
            continue;
        }
        out.push_back(c == '\\' ? '/' : c);
    }
    auto colon = out.find(':');
    if (colon == std::string::npos) return out;
    std::string scheme = out.substr(0, colon);
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Another scheme goes back without the slash repair, since parse_relay_url refuses it anyway.
    if (scheme != "https") return out;
    std::string_view rest = std::string_view(out).substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return "https://" + std::string(rest);
}

// Null, false, 0 and empty text mean that no relay is wanted. Values such as true or an array do
// not, and make parse_push_registration refuse the body.
bool is_off(const json::Value& relay) {
    if (relay.is_null()) return true;
    if (auto b = relay.if_bool()) return !*b;
    if (const auto* n = relay.if_number()) return n->as_double() == 0.0;
    if (const auto* s = relay.if_string()) return s->empty();
    return false;
}

std::int8_t base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> decode_unpadded(std::string_view text) {
    // One left-over character carries 6 bits, too few for a byte, so no valid encoding has this
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        auto digit = base64_digit(c);
        if (digit < 0) return std::nullopt;
        // Bits shifted out at the top are already written: count is at most 12 after this step,
        // well within the 32 bits.
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    // "QQ" gives the byte 0x41 and leaves four zero bits; "QR" would give the same byte but leaves
    // 0001, so it is refused.
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

// These names must match the members that parse_activity_registration writes, or a stored target
// would not be found again.
std::string_view activity_member(ActivityKind kind) { return kind == ActivityKind::Start ? "start" : "update"; }

std::optional<std::string> decode_base64_strict(std::string_view text) {
    // canonical padding: a multiple of four with at most two "=" at the end
    if (!text.empty() && text.size() % 4 == 0 && text.back() == '=') {
        // "QQ==" splits into a body of 2 and 2 pads, "QUI=" into 3 and 1. "Q===" still has "=" in
        // its body after two pads and is refused.
        std::string_view body = text;
        int pads = 0;
        while (!body.empty() && body.back() == '=' && pads < 2) {
            body.remove_suffix(1);
            ++pads;
        }
        if (body.find('=') == std::string_view::npos && (body.size() + pads) % 4 == 0 &&
            body.size() % 4 == static_cast<std::size_t>(4 - pads))
            return decode_unpadded(body);
        return std::nullopt;
    }
    // Text without padding is accepted as well, and empty text decodes to an empty string, so
    // callers must check the size they need.
    if (text.find('=') != std::string_view::npos) return std::nullopt;
    return decode_unpadded(text);
}

std::string encode_base64(std::string_view bytes) {
    // Each started group of three bytes takes four characters: 32 bytes give 44. EVP_EncodeBlock
    // also writes a closing zero, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> parse_relay_url(const json::Value& value) {
    const std::string* text = value.if_string();
    if (!text) return std::nullopt;
    // The parsed URL is only a view into this string, which must therefore outlive every use of it
    // below.
    std::string normalised = normalised_url_text(*text);
    auto parsed = boost::urls::parse_uri(normalised);
    if (!parsed) return std::nullopt;
    const auto& url = *parsed;
    std::string scheme(url.scheme());
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "https" || !url.has_authority()) return std::nullopt;

    std::string host;
    // Addresses are printed from their parsed value and names go through ascii_domain, so equal
    // hosts get equal text. IPv6 regains the brackets that keep its colons apart from the port.
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4: host = url.host_ipv4_address().to_string(); break;
        case boost::urls::host_type::ipv6: host = "[" + url.host_ipv6_address().to_string() + "]"; break;
        case boost::urls::host_type::name: {
            auto domain = ascii_domain(url.host());
            if (!domain) return std::nullopt;
            host = std::move(*domain);
            break;
        }
        default: return std::nullopt;
    }

    std::string origin = "https://" + host;
    if (url.has_port() && !url.port().empty()) {
        std::string_view digits = url.port();
        std::uint32_t port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested at each digit, so the next product stays below 655360 and a long run of
            // digits cannot overflow.
            if (port > 65535) return std::nullopt;
        }
        // Leaving out the https default makes an origin given with ":443" equal to the same one
        // without.
        if (port != 443) origin += ":" + std::to_string(port);
    }
    return origin;
}

std::vector<std::pair<std::string, bool>> known_event_flags(const json::Value& body) {
    std::vector<std::pair<std::string, bool>> flags;
    const json::Value* events = body.find("events");
    if (!events || !events->is_object()) return flags;
    // Walking the known names skips unknown events and values that are not booleans without
    // refusing the body.
    for (auto name : kPushEventNames) {
        const json::Value* flag = events->find(name);
        if (flag && flag->is_bool()) flags.emplace_back(std::string(name), flag->as_bool());
    }
    return flags;
}

json::Object registration_events(json::Object registration, const json::Value& body) {
    json::Object events;
    for (auto& [name, on] : known_event_flags(body)) events[name] = on;
    if (!events.empty()) registration["events"] = std::move(events);
    return registration;
}

std::optional<json::Value> parse_push_registration(const json::Value& body) {
    const json::Object* object = body.if_object();
    if (!object || object->empty()) return std::nullopt;
    const json::Value* relay = body.find("relay");

    // An object commits the body to the relay form: a fault in it refuses the body even when a
    // good token stands beside it.
    if (relay && relay->is_object()) {
        const json::Value* url = relay->find("url");
        if (!url) return std::nullopt;
        auto relay_url = parse_relay_url(*url);
        if (!relay_url) return std::nullopt;
        auto ticket = ticket_of(*relay);
        if (!ticket) return std::nullopt;
        const std::string* key_text = string_member(body, "key");
        if (!key_text) return std::nullopt;
        auto key = decode_base64_strict(*key_text);
        if (!key || key->size() != 32) return std::nullopt;
        json::Object registration;
        registration["relayUrl"] = std::move(*relay_url);
        registration["ticket"] = std::move(*ticket);
        // Encoding again settles the padding: a key sent as 43 characters without "=" is stored as
        // 44.
        registration["key"] = encode_base64(*key);
        return json::Value(registration_events(std::move(registration), body));
    }
    // A relay that is absent or off leads on to the token form; any other value is refused, not
    // ignored.
    if (relay && !is_off(*relay)) return std::nullopt;

    const std::string* token_text = string_member(body, "token");
    if (!token_text) return std::nullopt;
    std::string token(cnc::gcode::trim_unicode_white_space(*token_text));
    std::ranges::transform(token, token.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (token.size() < 32 || token.size() > 200) return std::nullopt;
    if (!std::ranges::all_of(token, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return std::nullopt;
    const std::string* environment = string_member(body, "environment");
    json::Object registration;
    registration["token"] = std::move(token);
    // Anything but exactly "sandbox", even a missing or non-text value, is stored as production.
    registration["environment"] = environment && *environment == "sandbox" ? "sandbox" : "production";
    return json::Value(registration_events(std::move(registration), body));
}

std::optional<ActivityChanges> parse_activity_registration(const json::Value& body) {
    const json::Object* object = body.if_object();
    if (!object || object->empty()) return std::nullopt;
    ActivityChanges changes;
    for (std::string_view name : {"start", "update"}) {
        const json::Value* member = body.find(name);
        // An absent member yields no change and leaves the stored target alone, whereas null
        // yields a removal.
        if (!member) continue;
        if (member->is_null()) {
            changes.emplace_back(std::string(name), std::nullopt);
            continue;
        }
        const json::Object* target = member->if_object();
        if (!target || target->empty()) return std::nullopt;
        const json::Value* url = member->find("url");
        auto relay_url = url ? parse_relay_url(*url) : std::nullopt;
        auto ticket = ticket_of(*member);
        // One bad member refuses the whole body, so a good "start" is not applied beside a faulty
        // "update".
        if (!relay_url || !ticket) return std::nullopt;
        json::Object stored;
        stored["relayUrl"] = std::move(*relay_url);
        stored["ticket"] = std::move(*ticket);
        changes.emplace_back(std::string(name), json::Value(std::move(stored)));
    }
    if (changes.empty()) return std::nullopt;
    return changes;
}

std::optional<RelayTarget> relay_target(const json::Value& registration) {
    if (!registration.is_object()) return std::nullopt;
    const std::string* url = string_member(registration, "relayUrl");
    const std::string* ticket = string_member(registration, "ticket");
    if (!url || !ticket) return std::nullopt;
    return RelayTarget{*url, *ticket};
}

std::optional<PushTarget> device_push_registration(const pairing::PairedDevice& device, std::string_view event) {
    auto push = device.other.find("push");
    if (push == device.other.end()) return std::nullopt;
    const json::Value& registration = push->second;
    if (const json::Value* events = registration.find("events"); events && events->is_object()) {
        const json::Value* flag = events->find(event);
        // Events are on by default: only a stored false stops the push, not a missing or
        // non-boolean flag.
        if (flag && flag->is_bool() && !flag->as_bool()) return std::nullopt;
    }
    auto target = relay_target(registration);
    if (!target) return std::nullopt;
    // Read apart from relay_target, which also serves activity targets, and those are stored
    // without a key.
    const std::string* key = string_member(registration, "key");
    if (!key) return std::nullopt;
    return PushTarget{device.device_id, std::move(target->relay_url), std::move(target->ticket), *key};
}

bool device_activity_registration(const pairing::PairedDevice& device, ActivityKind kind, const RelayTarget& target) {
    auto activity = device.other.find("activity");
    if (activity == device.other.end()) return false;
    const json::Value* member = activity->second.find(activity_member(kind));
    if (!member) return false;
    auto stored = relay_target(*member);
    return stored && *stored == target;
}

}  // namespace tessaline::push
