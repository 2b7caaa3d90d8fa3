/*
 * Turns a request's query into decoded pairs, then into a map for callers that want one value per
 * name. Both readers share one parser, so a refusal passes unchanged from the first to the second.
 */
#include "http/query.hpp"

#include <cnc/gcode/unicode_text.hpp>

namespace tessaline::http {

Response query_refusal(std::string_view reason) {
    return Response::text(400, "Failed to deserialize query string: " + std::string(reason),
                          "text/plain; charset=utf-8");
}

std::expected<std::vector<QueryPair>, Response> query_pairs(const Request& request) {
    std::vector<QueryPair> pairs;
    auto query = request.query();
    if (!query) return pairs;
    std::string_view rest = *query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // Without "=", eq is npos and substr takes the whole pair as the name, so "a&b=1=2" gives
        // ("a", "") and ("b", "1=2").
        auto eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
        // Checked after decoding, since escapes such as "%FF" can spell bytes that are not UTF-8.
        if (!cnc::gcode::is_valid_utf8(name) || !cnc::gcode::is_valid_utf8(value))
            return std::unexpected(query_refusal("invalid UTF-8"));
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

std::expected<QueryParameters, Response> read_query(const Request& request) {
    auto pairs = query_pairs(request);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    QueryParameters out;
    for (auto& [name, value] : *pairs) out.insert_or_assign(std::move(name), std::move(value));
    return out;
}

}  // namespace tessaline::http
