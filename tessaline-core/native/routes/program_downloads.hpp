#pragma once
// What an app downloads of the loaded job: a stored program as it is read
// from its file, and a revision's product or provenance file, built anew on
// the blocking pool for every request and streamed while it is built.

#include "http/message.hpp"
#include "job/program_store.hpp"
#include "job/job_product.hpp"

#include <tessaline/job/job.hpp>

namespace tessaline::native {

// 200 "application/octet-stream" with the handle's size as "content-length"
// and "etag" the quoted SHA-256; 500 {"msg": "Cannot read the program: {}"}
// when the file does not open.
http::Response stream_program_file(const job::ProgramHandle& handle);

enum class ProductPart { Product, Provenance };

// The answer to a product or provenance download of a ready revision whose
// document is `job`: 200 at once, with the product's headers ("content-type",
// then "content-length" when the product has a size, "x-tessaline-checksum"
// when it has a visible-ASCII checksum, "x-tessaline-engine"), or just
// "content-type" "application/json" for the provenance; the body is what
// `send_job_product_task` builds. A build that fails after the 200 cuts the
// body, so the app never takes a cut program for a whole one.
http::Response job_product_response(const job::Job& job, job::ProductInputs build, ProductPart part);

// On the blocking pool: builds `part` into `writer`, then its final hand-over.
// A failure (the app that went away included) is logged at warn level as
// "cannot finish sending the job's product: {code}: {message}" and handed on
// as the body's last item.
class ChannelBodyWriter;
void send_job_product_task(const job::ProductInputs& build, ChannelBodyWriter& writer, ProductPart part);

}  // namespace tessaline::native
