/*
 * Carries the updater's HTTP requests: a body read into memory under a byte cap, a file download
 * that can be continued after a break, and a health request to the driver on the loopback address.
 * Both GETs to the update server pass handlers to HttpClient::stream, which look at the status and
 * then take the frames. A handler that refuses leaves its FetchError in a Refusal, which the
 * caller reads before the stream's own result. What carries over between download attempts is the
 * partial file, whose length decides where the next one begins.
 */
#include "http/update_transport.hpp"

#include "build_version.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tessaline::http {

using update::FetchError;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

ClientRequest get_request(const std::string& url, std::optional<std::uint64_t> offset) {
    ClientRequest request;
    request.url = url;
    request.headers.add("user-agent", std::string(kUserAgent));
    // An open-ended range: an offset of 400 gives bytes=400-, everything after the first 400
    // bytes.
    if (offset) request.headers.add("range", fmt::format("bytes={}-", *offset));
    return request;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    return fmt::format("{} s", static_cast<double>(duration.count()) / 1000.0);
}

// The failure of a stream that was not stopped by our own handler.
FetchError stream_failure(const std::string& url, const StreamError& error, update::FetchLimits limits) {
    switch (error.kind) {
        case StreamError::Kind::NoAnswer: return FetchError::other(fmt::format("{}: no answer", url));
        case StreamError::Kind::FrameDeadline: return FetchError::other("deadline has elapsed");
        case StreamError::Kind::Deadline:
            return FetchError::other(fmt::format("{}: no whole answer within {}", url, seconds_text(limits.whole)));
        case StreamError::Kind::TooSlow:
            return FetchError::other(fmt::format("{}: less than {} bytes came in {}", url, limits.progress_bytes,
                                                 seconds_text(limits.progress_within)));
        case StreamError::Kind::Handler:
        case StreamError::Kind::Transport: break;
    }
    return FetchError::other(fmt::format("{}: {}", url, error.error.message()));
}

// A handler's refusal carries the FetchError it stands for.
struct Refusal {
    // The stream gets only a plain failure from stop, so the typed error waits here for the
    // caller; it stays empty when no handler refused.
    std::optional<FetchError> error;
    Result<> stop(FetchError e) {
        error = std::move(e);
        return fail("stopped");
    }
};

// A file written at its end, flushed to disk before it is closed.
class PartialFile {
public:
    ~PartialFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::expected<void, FetchError> open(const std::filesystem::path& path, bool append) {
        // Appending leaves out O_CREAT: if the file has vanished since its size was read, the open
        // fails instead of starting a file without its first bytes.
        fd_ = ::open(path.c_str(), append ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC), 0644);
        if (fd_ < 0) return std::unexpected(FetchError::io(errno_text(errno)));
        return {};
    }
    std::expected<void, FetchError> write(std::string_view bytes) {
        // A write may take fewer bytes than given: if 6 of 10 were taken, the next round offers 4.
        // A zero count is an error, because repeating it could loop for ever.
        while (!bytes.empty()) {
            auto n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(FetchError::io(n < 0 ? errno_text(errno) : "nothing was written"));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    std::expected<void, FetchError> sync_and_close() {
        if (::fsync(fd_) != 0) return std::unexpected(FetchError::io(errno_text(errno)));
        // Cleared before the close, so that the destructor can't close the same descriptor again
        // even when this close reports an error. After a failed fsync it is still set, and the
        // destructor closes it.
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(FetchError::io(errno_text(errno)));
        return {};
    }
    bool is_open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

std::optional<FetchError> bad_url(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return FetchError::other(parsed.error().message());
    return std::nullopt;
}

FetchError for_status(int status) { return FetchError::for_status(status, std::string(reason_phrase(status))); }

StreamLimits fetch_stream_limits(update::FetchLimits limits) { return {limits.head, limits.frame, std::nullopt}; }
// Unlike update_fetch, a download sets no deadline for the whole answer, so a stalled body is
// ended by the progress rule: fewer than progress_bytes within progress_within.
StreamLimits download_stream_limits(update::FetchLimits limits) {
    return {limits.head, limits.frame, BodyProgress{limits.progress_bytes, limits.progress_within}};
}

}  // namespace

std::expected<std::string, FetchError> update_fetch(HttpClient& client, const std::string& url, std::uint64_t cap,
                                                    update::FetchLimits limits) {
    if (auto bad = bad_url(url)) return std::unexpected(std::move(*bad));
    std::string body;
    Refusal refusal;
    StreamHandlers handlers{
        [&](int status, const Headers&) -> Result<> {
            if (status != 200) return refusal.stop(for_status(status));
            return {};
        },
        [&](std::string_view frame) -> Result<> {
            // Checked before appending, so body never exceeds cap: with a cap of 10 and 8 bytes
            // held, a frame of 2 fits and one of 3 stops the stream.
            if (body.size() + frame.size() > cap) return refusal.stop(FetchError::too_large());
            body.append(frame);
            return {};
        }};
    auto request = get_request(url, std::nullopt);
    request.deadline = limits.whole;
    auto done = client.stream(request, handlers, fetch_stream_limits(limits));
    // A refused stream also fails, with the bare text "stopped"; looking here first keeps the
    // status or size error.
    if (refusal.error) return std::unexpected(std::move(*refusal.error));
    if (!done) return std::unexpected(stream_failure(url, done.error(), limits));
    return body;
}

// Continues a partial file shorter than expected. With 400 of 1000 bytes on disk it asks for
// bytes=400-; a 206 appends and counts on from 400, while a 200 brings the whole, so the file is
// truncated and the count starts at 0. A longer file is fetched anew without a range. Success
// means that the length matches; the content is not checked here.
std::expected<void, FetchError> download_resumable(HttpClient& client, const std::string& url,
                                                   const std::filesystem::path& partial, std::uint64_t expected,
                                                   update::FetchLimits limits) {
    std::error_code ec;
    std::uint64_t existing = std::filesystem::file_size(partial, ec);
    if (ec) existing = 0;
    if (existing == expected) return {};
    if (auto bad = bad_url(url)) return std::unexpected(std::move(*bad));
    std::optional<std::uint64_t> offset;
    if (existing > 0 && existing < expected) offset = existing;

    PartialFile file;
    std::uint64_t running = 0;
    Refusal refusal;
    auto discard = [&] {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    };
    StreamHandlers handlers{
        [&](int status, const Headers& headers) -> Result<> {
            if (status == 200) {
                running = 0;
                if (auto opened = file.open(partial, false); !opened) return refusal.stop(opened.error());
                return {};
            }
            if (status == 206 && offset) {
                // Bytes of another range than the one asked for would end as a
                // digest mismatch and refuse the version for good; they only
                // mean that this attempt failed. A 206 that names no range is
                // the one asked for.
                auto range = headers.find("content-range");
                if (range && !range->starts_with(fmt::format("bytes {}-", *offset))) {
                    discard();
                    return refusal.stop(for_status(status));
                }
                running = *offset;
                if (auto opened = file.open(partial, true); !opened) return refusal.stop(opened.error());
                return {};
            }
            // The range can't be served, so the file is dropped; if it stayed, the next call would
            // ask for the same range again.
            if (status == 416) discard();
            return refusal.stop(for_status(status));
        },
        [&](std::string_view frame) -> Result<> {
            running += frame.size();
            // Counted before the write, so no byte beyond expected reaches the file.
            if (running > expected) {
                discard();
                return refusal.stop(FetchError::too_large());
            }
            if (auto written = file.write(frame); !written) return refusal.stop(written.error());
            return {};
        }};
    auto done = client.stream(get_request(url, offset), handlers, download_stream_limits(limits));
    if (refusal.error) return std::unexpected(std::move(*refusal.error));
    if (!done) return std::unexpected(stream_failure(url, done.error(), limits));
    if (!file.is_open()) {
        // a head without a body callback never opened it: an empty 200 answer
        if (auto opened = file.open(partial, false); !opened) return std::unexpected(opened.error());
    }
    // Synced before the length is judged, so that a short download stays on disk: at 700 of 1000
    // bytes this call fails and the next one asks for the rest from 700.
    if (auto synced = file.sync_and_close(); !synced) return std::unexpected(synced.error());
    if (running != expected) {
        return std::unexpected(FetchError::other(fmt::format("{}: download stopped at {} of {} bytes", url, running, expected)));
    }
    return {};
}

// A failed exchange, a status outside 200 to 299 and a cut body all give nullopt, without a
// reason. The client is a local of the coroutine and so lives until the exchange has ended.
boost::asio::awaitable<std::optional<std::string>> driver_health_body(std::uint16_t port,
                                                                      std::chrono::milliseconds deadline) {
    ClientRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/api/health", port);
    request.due = std::chrono::steady_clock::now() + deadline;
    request.deadline = deadline;
    auto client = new_http_client();
    auto answer = co_await client->exchange(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body_cut) co_return std::nullopt;
    co_return std::move(answer->body);
}

update::UpdateTransport update_transport(std::shared_ptr<HttpClient> client) {
    // The captured shared_ptr keeps the client alive for as long as either lambda is held.
    return {
        [client](const std::string& url, std::uint64_t cap, update::FetchLimits limits) {
            return update_fetch(*client, url, cap, limits);
        },
        [client](const std::string& url, const std::filesystem::path& partial, std::uint64_t expected,
                 update::FetchLimits limits) { return download_resumable(*client, url, partial, expected, limits); },
        driver_health_body,
    };
}

}  // namespace tessaline::http
