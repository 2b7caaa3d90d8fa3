#pragma once
// The answers every native machine route shares: the error answer
// {"msg": text}, the status of each program-store refusal, a stored file
// streamed as the body, and the body policy of the JSON routes.

#include "http/body.hpp"
#include "http/message.hpp"
#include "job/program_arrival.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessaline::native {

// {"msg": text} as application/json; a status outside 100 to 999 is sent
// as 500.
http::Response msg_error(int status, std::string_view text);

// A program-store refusal with its status: 400 empty, 413 too large, 422
// changed in transit, 500 an I/O failure; the text is `program_error_text`.
int program_store_error_status(const job::ProgramError& error);
http::Response program_store_error_reply(const job::ProgramError& error);

// 200 "application/octet-stream" with "content-length" `size`, the body
// streamed from `stream`.
http::Response file_response(std::shared_ptr<http::BodyStream> stream, std::uint64_t size);

// The JSON routes' bodies: read whole up to 1 MiB; a larger one gets 413
// {"msg": "The request body is larger than 1 MB"}.
inline constexpr std::uint64_t kJsonBodyLimit = 1024 * 1024;
http::BodyPolicy json_body_policy();

}  // namespace tessaline::native
