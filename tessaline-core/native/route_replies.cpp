/*
 * Builds the shared replies as plain values and keeps no state between calls. A program-store
 * refusal goes through the status table and then `msg_error`, so it has the same JSON shape as the
 * errors the routes word themselves.
 */
#include "native/route_replies.hpp"

#include <tessaline/json/json.hpp>

namespace tessaline::native {

http::Response msg_error(int status, std::string_view text) {
    json::Object body;
    body.emplace("msg", json::Value(text));
    // 100 and 999 pass unchanged; 42 or 1000 becomes 500.
    if (status < 100 || status > 999) status = 500;
    return http::Response::json_text(status, json::write_value(json::Value(std::move(body))));
}

int program_store_error_status(const job::ProgramError& error) {
    switch (error.kind()) {
        case job::ProgramError::Kind::Empty: return 400;
        case job::ProgramError::Kind::TooLarge: return 413;
        case job::ProgramError::Kind::Mismatch: return 422;
        case job::ProgramError::Kind::Io: return 500;
    }
    // The switch has no default, so a compiler can warn when a new kind lacks a case.
    return 500;
}

http::Response program_store_error_reply(const job::ProgramError& error) {
    return msg_error(program_store_error_status(error), job::program_error_text(error));
}

http::Response file_response(std::shared_ptr<http::BodyStream> stream, std::uint64_t size) {
    http::Response response;
    response.status = 200;
    response.headers.add("content-type", "application/octet-stream");
    // The length is the caller's figure, not measured here: it must equal the bytes `stream`
    // yields.
    response.headers.add("content-length", std::to_string(size));
    response.stream = std::move(stream);
    return response;
}

http::BodyPolicy json_body_policy() {
    return http::BodyPolicy::buffered(kJsonBodyLimit,
                                      [] { return msg_error(413, "The request body is larger than 1 MB"); });
}

}  // namespace tessaline::native
