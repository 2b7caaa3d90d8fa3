#pragma once
// The one parameter of a watch route, which a GET carries in its query and a
// POST may carry in a JSON body.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessaline::native {

// Query parameters, decoded, one value per name.
using QueryParameters = std::map<std::string, std::string, std::less<>>;

// The member `name` of the body when the body is a JSON object and that
// member is a text that is not empty; else the query's `name`, possibly
// empty; else the empty text.
std::string request_parameter(std::string_view body, const QueryParameters& query, std::string_view name);

}  // namespace tessaline::native
