/*
 * Sends programs to apps in two ways: a stored file is opened and streamed directly, while a
 * product or provenance is generated during the transfer. For the second, a channel joins a
 * writer, filled on the blocking pool, to the stream in the response. The response is deferred
 * until an executor is available; then the producer is spawned and the response returned without
 * waiting for it. A build failure can therefore no longer change the status and travels through
 * the channel instead.
 */
#include "native/routes/program_downloads.hpp"

#include "logging/logging.hpp"
#include "native/channel_body_writer.hpp"
#include "native/route_replies.hpp"
#include "runtime/task.hpp"

#include "http/deferred.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tessaline::native {

namespace {

const Logger& downloads_log() {
    static const Logger logger = log_target("tessaline_core::native::routes");
    return logger;
}

// Guards a header value: spaces, control characters such as line breaks, and bytes above 0x7e are
// refused. Bytes from 0x80 up fail one of the two tests whether char is signed or not. An empty
// text passes.
bool visible_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

}  // namespace

http::Response stream_program_file(const job::ProgramHandle& handle) {
    auto path = job::program_handle_path(handle);
    // Opened before the response is built, while a failure can still be answered with a 500.
    // O_CLOEXEC keeps the descriptor from programs started by exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return msg_error(500, fmt::format("Cannot read the program: {}", std::strerror(errno)));
    auto response = file_response(std::make_shared<http::FileBodyStream>(fd), handle.size());
    response.headers.add("etag", "\"" + handle.sha256() + "\"");
    return response;
}

void send_job_product_task(const job::ProductInputs& build, ChannelBodyWriter& writer, ProductPart part) {
    job::DiscardWriter discard;
    // One build can produce both outputs. For the product, the program goes to the writer and no
    // provenance is requested; for the provenance, the program bytes are discarded and the second
    // output goes to the writer.
    auto built = part == ProductPart::Product ? job::write_product_program(build, writer, nullptr)
                                              : job::write_product_program(build, discard, &writer);
    std::optional<job::JobError> failure;
    if (!built) {
        // Flushing happens only after a successful build. Its error is converted to a job error so
        // that both failures share the logging and hand-over below.
        failure = std::move(built.error());
    } else if (auto flushed = writer.flush(); !flushed) {
        failure = job::JobError{job::JobErrorCode::Unreadable,
                                fmt::format("The program cannot be read: {}.", flushed.error().message), {}};
    }
    if (!failure) return;
    auto text = fmt::format("{}: {}", failure->code_text(), failure->message);
    downloads_log()->warn("cannot finish sending the job's product: {}", text);
    writer.fail(std::move(text));
}

namespace {

// The producer, on the blocking pool. The runtime stays up while it runs
// (spawn_blocking holds it), and the writer goes on the pool thread before
// that hold ends, so its last wake-up never reaches a runtime that is gone.
asio::awaitable<void> produce(job::ProductInputs build, ChannelBodyWriter writer, ProductPart part) {
    // made before the co_await: a lambda built inside it is destroyed twice by g++ 12
    auto work = [build = std::move(build), writer = std::move(writer), part]() mutable {
        send_job_product_task(build, writer, part);
        // Runs after success and failure alike; the task above has by then already put a failure
        // into the channel.
        writer.close();
    };
    co_await spawn_blocking(std::move(work));
}

// Keeps the parts of a deferred answer together until it starts. Starting moves them out, so one
// instance serves a single start.
struct PendingProduct {
    http::Response response;
    job::ProductInputs build;
    std::optional<ChannelBodyWriter> writer;
    ProductPart part;
};

asio::awaitable<http::Response> start_product(std::shared_ptr<PendingProduct> pending) {
    auto executor = co_await asio::this_coro::executor;
    spawn_task(executor, "job product", produce(std::move(pending->build), std::move(*pending->writer), pending->part));
    // Only the moved-from shell is left here; the producer owns the working writer.
    pending->writer.reset();
    co_return std::move(pending->response);
}

}  // namespace

http::Response job_product_response(const job::Job& job, job::ProductInputs build, ProductPart part) {
    auto [writer, stream] = channel_body();
    http::Response response;
    response.status = 200;
    if (part == ProductPart::Product) {
        response.headers.add("content-type", "application/octet-stream");
        // The length comes from the job document, before the build has produced a byte, so the
        // build has to yield exactly that many bytes.
        if (job.product && job.product->size) response.headers.add("content-length", std::to_string(*job.product->size));
        if (job.product && job.product->checksum && visible_ascii(*job.product->checksum))
            response.headers.add("x-tessaline-checksum", *job.product->checksum);
        response.headers.add("x-tessaline-engine", std::to_string(job.product ? job.product->engine : 1));
    } else {
        response.headers.add("content-type", "application/json");
    }
    response.stream = std::move(stream);
    // The status and headers go out at once; the build starts beside them.
    auto pending = std::make_shared<PendingProduct>(
        PendingProduct{std::move(response), std::move(build), std::move(writer), part});
    return http::later([pending] { return start_product(pending); });
}

}  // namespace tessaline::native
