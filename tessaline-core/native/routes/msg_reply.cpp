/*
 * Builds an error reply by writing the text as a JSON string, so quotes in it are escaped.
 */
#include "native/routes/msg_reply.hpp"

#include <tessaline/json/writer.hpp>

namespace tessaline::native {

http::Response msg_reply(int status, std::string text) {
    json::Object body;
    body.emplace("msg", std::move(text));
    return http::Response::json_text(status, json::write_value(body));
}

}  // namespace tessaline::native
