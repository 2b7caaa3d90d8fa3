#pragma once
// POST "/api/job": a whole program as the request body, streamed into the
// program store while it arrives, then handed to the machine service, which
// makes a job of it; the answer is the job creation's.

#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaline {
struct NativeState;  // native mode's handles for the machine routes
}
namespace tessaline::pairing {
struct PairedDevice;
}

namespace tessaline::native {

// The "content-length" of an upload when it counts: visible ASCII, an
// optional "+", then only digits, within 64 bits. Anything else counts as
// absent ("-5", "abc", an overflow).
std::optional<std::uint64_t> upload_content_length(const http::Headers& headers);

// The announced SHA-256 with its ASCII letters lower-cased, when it is then
// 64 characters of "0"-"9" and "a"-"f".
std::optional<std::string> upload_sha256(std::string_view given);

// The handler, for the paired `caller`, whom the job records as its
// requesting device; its body policy streams the body.
http::Response create_job_route(const NativeState& native, http::Request& request, const pairing::PairedDevice& caller);

}  // namespace tessaline::native
