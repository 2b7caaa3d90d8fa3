/*
 * Checks the two ways of getting update data over HTTP: a fetch into memory with a size cap, and a
 * download into a file that can be resumed. Both use a real client against small servers on the
 * loopback interface, which give scripted answers, stall, or send one byte at a time. The fetch
 * tests look at the result or the exact error message. The download tests also look at the partial
 * file, because what is left in it decides where the next attempt starts.
 */
#include "http/update_transport.hpp"
#include "build_version.hpp"

#include "tests/update/scripted_server.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaline::update {
namespace {

using http::download_resumable;
using http::update_fetch;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;
using namespace std::chrono_literals;

// The letters repeat every 26 bytes, so a piece joined at the wrong place shows: byte 699 is "x"
// and byte 700 is "y".
std::string file_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// Serves the file with ranges honoured.
ScriptedServer::Answer ranged(const std::string& head, const std::string& file) {
    // The header name is looked for in lower case, as the client writes it. A request without a
    // range gets the whole file with a 200.
    auto at = head.find("range: bytes=");
    if (at == std::string::npos) return {answer(200, "OK", file)};
    // 13 is the length of "range: bytes=", and stoul stops at the dash. For "bytes=700-" and a
    // file of 1000 bytes the answer carries bytes 700-999/1000.
    auto from = std::stoul(head.substr(at + 13));
    return {answer(206, "Partial Content", file.substr(from),
                   fmt::format("content-range: bytes {}-{}/{}\r\n", from, file.size() - 1, file.size()))};
}

// Short limits, so that a test which waits for a deadline is over in a few seconds.
const FetchLimits kShort{2s, 1s};

TEST(UpdateFetch, BodyUpToTheCapAndStatusesRefused) {
    // The path in the request line selects the answer, so one server serves all the cases; any
    // other path gets ten bytes.
    ScriptedServer server([](const std::string& head) -> ScriptedServer::Answer {
        if (head.starts_with("GET /empty")) return {answer(200, "OK", "")};
        if (head.starts_with("GET /missing")) return {answer(404, "Not Found", "no")};
        if (head.starts_with("GET /odd")) return {answer(599, "Odd", "")};
        if (head.starts_with("GET /moved")) return {answer(302, "Found", "", "location: /x\r\n")};
        return {answer(200, "OK", std::string(10, 'x'))};
    });
    auto client = http::new_https_client();
    // The cap is inclusive: ten bytes pass with a cap of 10 and fail with a cap of 9.
    EXPECT_EQ(update_fetch(*client, server.url("/ten"), 10).value(), std::string(10, 'x'));
    EXPECT_EQ(update_fetch(*client, server.url("/ten"), 9).error().message(), "the update server sent more than expected");
    EXPECT_EQ(update_fetch(*client, server.url("/empty"), 10).value(), "");
    EXPECT_EQ(update_fetch(*client, server.url("/missing"), 10).error().message(), "the update server answered 404 Not Found");
    // A redirect is reported as a refused status and not followed.
    EXPECT_EQ(update_fetch(*client, server.url("/moved"), 10).error().message(), "the update server answered 302 Found");
    // The reason text in the message does not come from the server: it sent "Odd", and the message
    // says that the code is unknown.
    EXPECT_EQ(update_fetch(*client, server.url("/odd"), 10).error().message(),
              "the update server answered 599 <unknown status code>");
    EXPECT_TRUE(server.heads().front().find(fmt::format("user-agent: tessaline-core/{}\r\n", kVersion)) != std::string::npos);
}

TEST(UpdateFetch, RefusedConnectionAndBadUrl) {
    auto client = http::new_https_client();
    std::string url;
    {
        // This server exists only to get a port. It is gone at the end of the block, so nothing
        // listens at the address when the fetch tries it.
        ScriptedServer closed([](const std::string&) { return ScriptedServer::Answer{}; });
        url = closed.url();
    }
    auto refused = update_fetch(*client, url, 10, kShort);
    ASSERT_FALSE(refused);
    // The rest of the message comes from the failed connection, so only the URL in front is fixed.
    EXPECT_TRUE(refused.error().message().starts_with(url + ": ")) << refused.error().message();
    EXPECT_FALSE(update_fetch(*client, "not a url", 10));
}

TEST(UpdateFetch, AStalledBodyMeetsTheFrameDeadline) {
    ScriptedServer server([](const std::string&) {
        // Announces ten bytes and sends three, then leaves the connection open. The client has a
        // valid head and an unfinished body, so only the limit on the wait for more body can end
        // the fetch.
        return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", true};
    });
    auto client = http::new_https_client();
    EXPECT_EQ(update_fetch(*client, server.url(), 10, kShort).error().message(), "deadline has elapsed");
}

TEST(UpdateFetch, NoHeadMeetsTheHeadDeadline) {
    // Not even a status line comes, so this is a different limit from the one above, with a
    // message of its own that names the URL.
    ScriptedServer server([](const std::string&) { return ScriptedServer::Answer{"", true}; });
    auto client = http::new_https_client();
    EXPECT_EQ(update_fetch(*client, server.url(), 10, kShort).error().message(), server.url() + ": no answer");
}

// Answers one request with a head that announces `length` bytes, then sends
// one byte of the body every `every` until the client goes or the server ends.
class TricklingServer {
public:
    // The listening socket and its port are ready before the thread starts, so url() is valid as
    // soon as the object exists and a client may connect at once.
    TricklingServer(std::size_t length, std::chrono::milliseconds every) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this, length, every] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            char buffer[4096];
            // Reads the request to its blank line before answering.
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            auto out = fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", length);
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            // MSG_NOSIGNAL makes a send to a client that has gone return an error instead of
            // raising SIGPIPE, which would end the test program. The loop does not count up to
            // length; it runs until the client closes or the destructor sets the flag.
            while (!stopping_ && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
                ++sent_;
                std::this_thread::sleep_for(every);
            }
            ::close(fd);
        });
    }
    // The flag ends the sending loop, and the shutdown wakes a thread still blocked in accept
    // because no client ever came; closing the descriptor alone would not wake it on Linux. Only
    // then can the join return.
    ~TricklingServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/file", port_); }
    // Counts the bytes handed to the socket, which may be more than the client has read.
    std::size_t sent() const { return sent_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Both counters are atomic because the test reads or sets them while the thread is running.
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// A byte every 50 ms never lets the frame limit (1 s) run out: only the
// whole fetch's limit ends it.
TEST(UpdateFetch, ATricklingBodyMeetsTheWholeDeadline) {
    // A million bytes at 50 ms each would take about 14 hours. The cap passed below is larger than
    // the announced length, so size cannot be what ends the fetch.
    TricklingServer server(1'000'000, 50ms);
    FetchLimits limits{2s, 1s};
    limits.whole = 1500ms;
    auto client = http::new_https_client();
    auto start = std::chrono::steady_clock::now();
    auto fetched = update_fetch(*client, server.url(), 1'048'576, limits);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), server.url() + ": no whole answer within 1.5 s");
    // The lower bound shows that the fetch did not give up early, with 100 ms of slack for timing;
    // the upper one leaves room for a busy machine. About 30 bytes go out in 1.5 s, so more than 5
    // is an easy mark.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
    EXPECT_GT(server.sent(), 5u);
}

// Gives each test a new directory, a path for the partial file that does not exist yet, and a
// client. partial is built from dir and so has to be declared after it.
struct Download : ::testing::Test {
    TempDir dir;
    std::filesystem::path partial = dir / "core.part";
    std::string file = file_bytes(1000);
    std::shared_ptr<http::HttpClient> client = http::new_https_client();
};

TEST_F(Download, ResumesFromThePartialFile) {
    ScriptedServer server([&](const std::string& head) { return ranged(head, file); });
    write_file(partial, file.substr(0, 700));
    ASSERT_TRUE(download_resumable(*client, server.url(), partial, 1000, kShort));
    EXPECT_EQ(read_file(partial), file);
    // The range starts at the size of the partial file and has no end, which asks for everything
    // from byte 700 on.
    EXPECT_NE(server.heads().at(0).find("range: bytes=700-\r\n"), std::string::npos);
    // complete already: no request at all
    ASSERT_TRUE(download_resumable(*client, server.url(), partial, 1000, kShort));
    // Still one request after two downloads: a file that already has the expected 1000 bytes is
    // accepted by its size.
    EXPECT_EQ(server.heads().size(), 1u);
}

TEST_F(Download, ALongerPartialFileIsDownloadedAgainWithoutARange) {
    ScriptedServer server([&](const std::string& head) { return ranged(head, file); });
    // 1002 bytes where 1000 are expected, so this cannot be the beginning of the right file and
    // there is nothing to resume from.
    write_file(partial, file + "zz");
    ASSERT_TRUE(download_resumable(*client, server.url(), partial, 1000, kShort));
    EXPECT_EQ(read_file(partial), file);
    EXPECT_EQ(server.heads().at(0).find("range:"), std::string::npos);
}

// A 206 that names no range answers the range that was asked for.
TEST_F(Download, APartialAnswerWithoutAContentRangeResumes) {
    // The answer is the last 300 bytes with no word on where they belong. They must be added at
    // byte 700, the place the client asked for.
    ScriptedServer server([&](const std::string&) {
        return ScriptedServer::Answer{answer(206, "Partial Content", file.substr(700))};
    });
    write_file(partial, file.substr(0, 700));
    ASSERT_TRUE(download_resumable(*client, server.url(), partial, 1000, kShort));
    EXPECT_EQ(read_file(partial), file);
}

TEST_F(Download, AServerThatIgnoresTheRangeRewritesTheFile) {
    ScriptedServer server([&](const std::string&) { return ScriptedServer::Answer{answer(200, "OK", file)}; });
    // Four bytes that do not match the file. If the full 200 answer were appended, the result
    // would be 1004 bytes starting with XXXX; it must replace them.
    write_file(partial, "XXXX");
    ASSERT_TRUE(download_resumable(*client, server.url(), partial, 1000, kShort));
    EXPECT_EQ(read_file(partial), file);
}

// One way for a download to fail: what the server sends, the error to expect, and what must be
// left on disk for the next attempt.
struct FaultCase {
    const char* name;
    bool resume;                                 // a partial file of 700 bytes first
    std::function<std::string(const std::string& file)> answer;
    const char* message;                         // "{url}" stands for the URL
    int partial_left;                            // bytes left in the partial file, -1: gone
};

class DownloadFault : public Download, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DownloadFault, FailsAsItShould) {
    const auto& c = GetParam();
    // The same answer goes out whatever was asked, so a case can give a range that does not fit
    // the request.
    ScriptedServer server([&](const std::string&) { return ScriptedServer::Answer{c.answer(file)}; });
    if (c.resume) write_file(partial, file.substr(0, 700));
    auto result = download_resumable(*client, server.url(), partial, 1000, kShort);
    ASSERT_FALSE(result);
    std::string expected = c.message;
    // The port is not known until the server runs, so the URL is filled in here. 5 is the length
    // of "{url}".
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, server.url());
    EXPECT_EQ(result.error().message(), expected);
    if (c.partial_left < 0) {
        EXPECT_FALSE(std::filesystem::exists(partial));
    } else {
        ASSERT_TRUE(std::filesystem::exists(partial));
        EXPECT_EQ(std::filesystem::file_size(partial), static_cast<std::uintmax_t>(c.partial_left));
    }
}

// The partial file goes when its bytes can no longer be relied on: a range that was not asked for
// or starts at 699 instead of 700, a 416, or more data than expected. It stays when the bytes are
// still a good beginning, as after a redirect or a body that ends early, so that the next attempt
// can resume at 700.
INSTANTIATE_TEST_SUITE_P(
    UpdateFetch, DownloadFault,
    ::testing::Values(
        FaultCase{"partial_content_unasked", false, [](const std::string& f) { return answer(206, "Partial Content", f, "content-range: bytes 0-999/1000\r\n"); },
                  "the update server answered 206 Partial Content", -1},
        FaultCase{"range_elsewhere", true,
                  [](const std::string& f) { return answer(206, "Partial Content", f.substr(699), "content-range: bytes 699-999/1000\r\n"); },
                  "the update server answered 206 Partial Content", -1},
        FaultCase{"not_satisfiable", true, [](const std::string&) { return answer(416, "Range Not Satisfiable", ""); },
                  "the update server answered 416 Range Not Satisfiable", -1},
        FaultCase{"redirect", true, [](const std::string&) { return answer(302, "Found", "", "location: /x\r\n"); },
                  "the update server answered 302 Found", 700},
        FaultCase{"ends_early", false, [](const std::string& f) { return answer(200, "OK", f.substr(0, 700)); },
                  "{url}: download stopped at 700 of 1000 bytes", 700},
        FaultCase{"one_byte_too_many", false, [](const std::string& f) { return answer(200, "OK", f + "x"); },
                  "the update server sent more than expected", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Download, ACutConnectionKeepsWhatArrived) {
    ScriptedServer server([&](const std::string&) {
        // The head promises 1000 bytes and the connection ends after 700, so here the transfer
        // itself breaks off. The bytes that came must already be in the file.
        return ScriptedServer::Answer{fmt::format("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{}", file.substr(0, 700))};
    });
    auto result = download_resumable(*client, server.url(), partial, 1000, kShort);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(server.url() + ": ")) << result.error().message();
    EXPECT_EQ(std::filesystem::file_size(partial), 700u);
}

TEST_F(Download, AStallBetweenFramesFails) {
    ScriptedServer server([&](const std::string&) {
        // The same promise with 100 bytes, but the connection stays open, so the client has to
        // notice the silence by its own deadline.
        return ScriptedServer::Answer{fmt::format("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{}", file.substr(0, 100)), true};
    });
    EXPECT_EQ(download_resumable(*client, server.url(), partial, 1000, kShort).error().message(), "deadline has elapsed");
    EXPECT_EQ(std::filesystem::file_size(partial), 100u);
}

// A download may be slow, but not a byte a while: an attempt that moves
// less than its share in time ends, and what came stays for the next one.
TEST_F(Download, ATrickleEndsTheAttemptAndKeepsWhatCame) {
    // A byte every 50 ms keeps within the 1 s frame limit, yet brings only about 30 bytes in 1.5
    // s, far below the 500 asked for below. Only the progress rule can end this attempt.
    TricklingServer server(1000, 50ms);
    FetchLimits limits{2s, 1s};
    limits.progress_bytes = 500;
    limits.progress_within = 1500ms;
    auto start = std::chrono::steady_clock::now();
    auto result = download_resumable(*client, server.url(), partial, 1000, limits);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), server.url() + ": less than 500 bytes came in 1.5 s");
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
    // The bounds are loose because sleeps may run long. The file must hold some of the bytes, but
    // fewer than the share that was missed.
    auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 5u);
    EXPECT_LT(kept, 500u);
}

// Its share moved in time, a download goes on as long as it keeps moving.
TEST_F(Download, ASlowDownloadThatKeepsMovingEnds) {
    // 60 bytes at 25 ms take about 1.5 s, longer than the 1 s given below, while some 40 bytes
    // come in the first second, twice the 20 needed. The time limit therefore applies to each
    // share and not to the whole download.
    TricklingServer server(60, 25ms);
    FetchLimits limits{2s, 1s};
    limits.progress_bytes = 20;
    limits.progress_within = 1s;
    ASSERT_TRUE(download_resumable(*client, server.url(), partial, 60, limits));
    EXPECT_EQ(read_file(partial), std::string(60, 'x'));
}

}  // namespace
}  // namespace tessaline::update
