/*
 * Holds the message helpers that the HTTP code builds on: header lookup, splitting of the request
 * target, ready-made responses, reason phrases and percent decoding. Header names are compared
 * through iequals, so case does not matter in set, remove, find or all. Lookups and target
 * splitting hand out views into the message's own strings, which stay valid only while that
 * message lives and the string is unchanged.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace tessaline::http {

// The size check comes first because std::equal takes no end for the second range and would read
// past a shorter b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because std::tolower is undefined for negative values, which
               // a plain char above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Replaces every field of that name, whatever its case, with a single one. The removal must come
// first, as it still reads the name that is then moved away.
void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
}

// The first match wins. A header that is present with an empty value gives an empty view, which
// differs from nullopt for a missing one.
std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& h : fields_)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// For headers that may be repeated, such as Set-Cookie. The values keep the order of the stored
// fields, and the result is empty when none match.
std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : fields_)
        if (iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

std::string PeerInfo::to_string() const {
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
    return address.to_string() + ":" + std::to_string(port);
}

// Cuts at the first question mark and decodes nothing: "/a%20b?x=1" gives "/a%20b".
std::string_view Request::path() const {
    std::string_view t = target;
    auto q = t.find('?');
    if (q != std::string_view::npos) t = t.substr(0, q);
    return t;
}

// Everything after the first question mark, still encoded: "/a?x=1?y" gives "x=1?y". "/a?" gives
// an empty view, while "/a" gives nullopt.
std::optional<std::string_view> Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

// Unlike header names, parameter names are matched exactly, case included, and the first match is
// returned.
std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::json_text(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

// The views point at string literals, so they never expire. An unlisted status gives an empty
// view, which callers can test for.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

namespace {
// Gives 0 to 15, or -1 for a character that is not a hex digit; percent_decode relies on the
// negative value to reject an escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Decodes in one pass and never fails: a broken escape is copied as it stands, so "100%" and "%zz"
// come back unchanged. Decoded bytes are not looked at again, so "%2525" becomes "%25". The result
// can hold any byte, including zero, and need not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: in "%41" the percent sign is at 0 and 2 is below
        // the size of 3, while "%4" fails the test.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%2F" this is 2 * 16 + 15 = 47, the slash. The index then skips the two
                // digits, and the loop's own step passes the percent sign.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // Only a literal plus turns into a space; one written as "%2B" was handled above and stays
        // a plus.
        out.push_back(c == '+' && plus_as_space ? ' ' : c);
    }
    return out;
}

}  // namespace tessaline::http
