#include "native/watch/request_parameter.hpp"

#include "tessaline/json/reader.hpp"

namespace tessaline::native {

std::string request_parameter(std::string_view body, const QueryParameters& query, std::string_view name) {
    if (auto parsed = json::parse(body)) {
        if (const json::Value* member = parsed->find(name); member && member->is_string() && !member->as_string().empty())
            return member->as_string();
    }
    if (auto it = query.find(name); it != query.end()) return it->second;
    return {};
}

}  // namespace tessaline::native
