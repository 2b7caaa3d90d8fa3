#pragma once
// The query string read as form-encoded pairs: split at "&", each pair at
// its first "=", percent-decoded with "+" as a space. A query whose names or
// values are not UTF-8 once decoded is refused with the 400 answer that
// every route gives for it.

#include "http/message.hpp"

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::http {

using QueryPair = std::pair<std::string, std::string>;

// Every pair in the order sent; empty pairs ("a=1&&b=2") are skipped. No
// query gives no pair.
std::expected<std::vector<QueryPair>, Response> query_pairs(const Request& request);

// One value per name: when a name occurs more than once, the last counts.
using QueryParameters = std::map<std::string, std::string, std::less<>>;
std::expected<QueryParameters, Response> read_query(const Request& request);

// The plain-text 400 of a refused query, with the reason after
// "Failed to deserialize query string: ".
Response query_refusal(std::string_view reason);

}  // namespace tessaline::http
