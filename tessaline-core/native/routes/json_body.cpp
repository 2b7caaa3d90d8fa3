/*
 * Turns request bodies into JSON objects and values into replies; unusable input yields no error,
 * so callers just see an object without members.
 */
#include "native/routes/json_body.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

namespace tessaline::native {

json::Value request_json_object(const http::Request& request) {
    auto parsed = json::parse(request.body);
    if (!parsed || !parsed->is_object()) return json::Object{};
    return std::move(*parsed);
}

http::Response json_reply(const json::Value& value) { return http::Response::json_text(200, json::write_value(value)); }

}  // namespace tessaline::native
