/*
 * Receives an uploaded program, stores it and asks the machine service to make a job of it.
 * `create_job_route` checks the query and the declared length first, then defers to `run_upload`.
 * There two tasks run side by side, joined by a queue: `pump_body` reads the connection and
 * `store_upload` writes on the blocking pool. `CreateJob` is sent only after both have ended with
 * a stored program, and the service's answer becomes the reply.
 */
#include "native/routes/job_upload.hpp"

#include "http/deferred.hpp"
#include "http/query.hpp"
#include "job/program_arrival.hpp"
#include "logging/logging.hpp"
#include "native/route_replies.hpp"
#include "native/routes.hpp"
#include "pairing/state_file.hpp"
#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tessaline/json/json.hpp>
#include <tessaline/json/reader.hpp>

#include <charconv>

namespace tessaline::native {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

const Logger& upload_log() {
    // Made at the first call and shared by later ones; the language makes this initialization
    // thread-safe.
    static const Logger logger = log_target("tessaline_core::native::routes");
    return logger;
}

// A parameter that counts: present and not the empty text.
std::optional<std::string> given(const http::QueryParameters& query, std::string_view name) {
    auto it = query.find(name);
    if (it == query.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// A context that is absent, malformed or not an object, such as `[1]`, becomes `{}` and does not
// refuse the upload.
json::Value context_object(const std::optional<std::string>& text) {
    if (text) {
        auto parsed = json::parse(*text);
        if (parsed && parsed->is_object()) return std::move(*parsed);
    }
    return json::Value(json::Object());
}

// Hands the body to the upload task piece by piece; the queue's room is what
// paces the connection. Ends (closing the queue) at the body's end, at its
// failure, or once the task has stopped taking pieces.
asio::awaitable<void> pump_body(std::shared_ptr<http::BodyReader> body, QueueSender<job::UploadChunk> chunks) {
    if (!body) co_return;
    for (;;) {
        auto piece = co_await body->read();
        if (!piece) {
            // The read error travels through the queue as a piece. Closing the queue alone would
            // look like the ordinary end of the body, and the store task could not tell a broken
            // upload from a complete one.
            co_await chunks.send(job::UploadChunk(std::unexpected(std::move(piece.error()))));
            co_return;
        }
        // A successful read without a piece marks the end of the body.
        if (!*piece) co_return;
        // A failed send means the receiver is gone, for example after an early refusal by the
        // store, so the rest of the body is not read.
        if (!co_await chunks.send(job::UploadChunk(std::move(**piece)))) co_return;
    }
}

// Holds what the coroutine needs by value or by shared handle, because it goes on after
// `create_job_route` has returned.
struct Upload {
    std::shared_ptr<job::ProgramStore> programs;
    ServiceHandle service;
    pairing::PairedDevice device;
    std::string port;
    std::string name;
    std::string sha256;
    json::Value context;
    std::shared_ptr<http::BodyReader> body;
};

// The store's side of the upload, on the blocking pool; a task that ends
// without a result counts as a store failure.
asio::awaitable<job::ProgramArrival> store_upload(std::shared_ptr<job::ProgramStore> store,
                                                  QueueReceiver<job::UploadChunk> chunks, std::string sha256) {
    // made before the co_await: a lambda built inside it is destroyed twice by g++ 12
    auto work = [store = std::move(store), chunks = std::move(chunks), sha256 = std::move(sha256)]() mutable {
        return job::program_upload_task(*store, std::move(chunks), sha256);
    };
    std::optional<job::ProgramArrival> arrival;
    std::string failure;
    // An exception is turned into a value here. Left to escape, it would make the `&&` in
    // `run_upload` cancel the body pump and throw, and the app would not get the store's error
    // reply.
    try {
        arrival.emplace(co_await spawn_blocking(std::move(work)));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!arrival) arrival.emplace(std::unexpected(job::ProgramError::io(failure)));
    co_return std::move(*arrival);
}

asio::awaitable<http::Response> run_upload(Upload upload) {
    auto [sender, receiver] = job::upload_chunk_queue();
    // `&&` waits for both tasks; the pump returns nothing, so the result is the arrival alone. The
    // store and the checksum are copied, while the body and the queue's ends are moved to their
    // one user.
    auto arrival = co_await (pump_body(std::move(upload.body), std::move(sender)) &&
                             store_upload(upload.programs, std::move(receiver), upload.sha256));
    if (!arrival) {
        upload_log()->warn("refused the program {}: {}", upload.name, job::program_error_text(arrival.error()));
        co_return program_store_error_reply(arrival.error());
    }

    // The sending half goes with the message and this coroutine waits on the other. An empty
    // result means that the half was dropped without an answer, which gives the 503.
    auto [reply, answer] = oneshot<native::CreateJobAnswer>();
    upload.service.send(native::message::CreateJob{
        .port = std::move(upload.port),
        .job_name = std::move(upload.name),
        .device = native::RequestingDevice{upload.device.device_id, upload.device.device_name},
        .context = std::move(upload.context),
        .program = std::make_shared<job::ProgramHandle>(std::move(*arrival)),
        .reply = std::move(reply),
    });
    auto answered = co_await answer.recv();
    if (!answered) co_return msg_error(503, "The machine service has stopped");
    // The outer layer tells whether an answer came, the inner one whether the service accepted the
    // job; a refusal brings its own status.
    if (!*answered) co_return msg_error(answered->error().status, answered->error().message);
    co_return http::Response::json_text(200, json::write_value(**answered));
}

}  // namespace

// Gives the declared length, or none when it is absent or not a plain number; none only skips the
// early size check. "+12" gives 12, while "-5", "1 2" and a lone "+" give none.
std::optional<std::uint64_t> upload_content_length(const http::Headers& headers) {
    auto value = headers.find("content-length");
    if (!value) return std::nullopt;
    std::string_view text = *value;
    for (char c : text)
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    // `from_chars` takes no plus sign, so one is removed first; a second one fails the digit check
    // below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Digits alone can still overflow: 99999999999999999999 does not fit in 64 bits and gives
    // none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::string> upload_sha256(std::string_view given) {
    std::string lower(given);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!job::is_program_name(lower)) return std::nullopt;
    return lower;
}

http::Response create_job_route(const NativeState& native, http::Request& request,
                                const pairing::PairedDevice& caller) {
    auto query = http::read_query(request);
    if (!query) return std::move(query.error());
    auto port = given(*query, "port");
    if (!port) return msg_error(400, "No port specified");
    auto sha256 = upload_sha256(given(*query, "sha256").value_or(""));
    if (!sha256) return msg_error(400, "The program's sha256 is missing");
    // Refuses on the declared length before any of the body is read here. A length equal to the
    // limit passes, and a request that declares none goes on.
    if (auto length = upload_content_length(request.headers); length && *length > job::kProgramSizeLimit)
        return msg_error(413, job::program_error_text(job::ProgramError::too_large(job::kProgramSizeLimit)));

    Upload upload{
        .programs = native.programs,
        .service = native.service,
        .device = caller,
        .port = std::move(*port),
        .name = given(*query, "name").value_or(""),
        .sha256 = std::move(*sha256),
        .context = context_object(given(*query, "context")),
        .body = request.body_reader,
    };
    // `run_upload` takes the upload by value, so the coroutine's frame owns it and does not depend
    // on this closure, which gives it up and can run only once.
    return http::later([upload = std::move(upload)]() mutable { return run_upload(std::move(upload)); });
}

}  // namespace tessaline::native
