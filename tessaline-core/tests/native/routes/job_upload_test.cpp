/*
 * Posts programs to the upload route over a real connection and checks the reply as well as the
 * message the route sends on. A request passes the token check, the query and body checks and the
 * program store, then becomes a CreateJob message in the service inbox. A thread in the fixture
 * takes it out, records its fields and lets answer_ decide the reply. The refusal table covers
 * requests that must end before that message is sent. Shutdown order matters, because the thread
 * ends only when the inbox closes.
 */
#include "native/routes/job_upload.hpp"

#include "job/program_store.hpp"
#include "native/routes.hpp"
#include "pairing/device_token.hpp"
#include "pairing/service.hpp"
#include "tests/http/test_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <tessaline/json/json.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <functional>
#include <thread>

namespace tessaline::native {
namespace {

// In milliseconds, as the pairing clock returns it. Issuing the token takes seconds, so SetUp
// divides by 1000 there.
constexpr std::int64_t kNow = 1'767'225'600'000;

// Computes the digest directly with OpenSSL, so expected values do not come from the code under
// test. Each byte gives its high half first: 0xa7 becomes "a7".
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string upper_text(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The route on a real loopback server, with a paired device, a program store
// in a temporary folder, and in place of the machine service a thread that
// answers each CreateJob as the test says.
class JobUpload : public ::testing::Test {
protected:
    void SetUp() override {
        // The context runs on its own thread from the start. The work guard keeps run() from
        // returning while there is nothing to do yet.
        runtime_ = std::jthread([this] { io_.run(); });
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices.push_back(
            pairing::PairedDevice{"d1", "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}});
        // The token names the same device id as the paired entry above and is issued with the same
        // secret that the pairing service is given.
        token_ = pairing::issue_device_token(core.secret, "d1", "Phone", kNow / 1000);
        state_.pairing = pairing::start_pairing(std::move(core), dir_.path() / "tessaline-core.json",
                                                [] { return kNow; }, io_.get_executor());
        auto native = std::make_shared<NativeState>();
        auto store = job::create_program_store(dir_.path());
        ASSERT_TRUE(store);
        native->programs = *store;
        // The sender goes into the native state and the receiver into the service thread. Dropping
        // the state later is what closes the channel.
        auto [inbox, receiver] = native::service_inbox();
        native->service.inbox = std::move(inbox);
        state_.native = native;
        service_ = std::jthread([this, receiver = std::move(receiver)]() mutable {
            // Blocks until a message arrives and leaves the loop once the inbox is closed and
            // yields nothing. Messages other than CreateJob are ignored.
            while (auto message = receiver.blocking_recv()) {
                if (auto* create = std::get_if<native::message::CreateJob>(&*message)) {
                    // The fields are recorded before answer_ runs. The test reads these vectors
                    // without a lock, and may do so because the route's reply, which it waits for,
                    // comes only after the answer.
                    created_.push_back(*create->program);
                    ports_.push_back(create->port);
                    names_.push_back(create->job_name);
                    contexts_.push_back(json::write_value(create->context));
                    // A request without a device is recorded as an empty string; otherwise as id
                    // and name, such as "d1/Phone".
                    devices_.push_back(create->device ? create->device->id + "/" + create->device->name : "");
                    answer_(std::move(create->reply));
                }
            }
        });
        server_.emplace(native_routes(state_));
    }
    void TearDown() override {
        // The server goes first, since its routes were made from the state and could keep the
        // inbox open.
        server_.reset();
        created_.clear();
        state_ = AppState();  // the inbox closes with the last handle: the service thread ends
        // Assigning an empty jthread joins the old one. This would hang if the inbox were still
        // open, so it must follow the clearing of state_.
        service_ = {};
        // Lets go of the guard and stops the context so that run() returns. The runtime thread is
        // joined afterwards, when the members are destroyed.
        work_.reset();
        io_.stop();
    }

    std::string post(const std::string& query, const std::string& body, const std::string& extra_headers = "",
                     bool with_token = true) {
        tessaline::testing::RawClient client(server_->port());
        std::string head = "POST /api/job" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        if (with_token) head += "Authorization: Bearer " + token_ + "\r\n";
        // Adds the true length unless the test announces its own. Leaving out the first letter
        // makes the search match both "Length:" and "length:".
        if (extra_headers.find("ength:") == std::string::npos)
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        client.send(head + extra_headers + "\r\n" + body);
        return client.read_to_end();
    }
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
    static int status_of(const std::string& reply) { return std::stoi(reply.substr(9, 3)); }
    static std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

    tessaline::testing::TempDir dir_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::jthread runtime_;
    AppState state_;
    std::string token_;
    // Runs on the service thread, once for each CreateJob. The default accepts the job; a test
    // that wants another outcome replaces it before posting.
    std::function<void(OneshotSender<native::CreateJobAnswer>)> answer_ = [](auto reply) {
        json::Object job;
        job.emplace("id", json::Value("job-1"));
        job.emplace("revision", json::Value(1));
        reply.send(json::Value(std::move(job)));
    };
    std::vector<job::ProgramHandle> created_;
    std::vector<std::string> ports_, names_, contexts_, devices_;
    std::jthread service_;
    std::optional<tessaline::testing::TestServer> server_;
};

const std::string kProgram = "G21\nG0 X1 Y2\nG1 X3 F100\n";

struct RefusalCase {
    std::string name;
    std::string query;  // "{sha}" is the program's SHA-256
    std::string body;
    std::string headers;
    int status;
    std::string msg;  // the whole body
};

class JobUploadRefusal : public JobUpload, public ::testing::WithParamInterface<RefusalCase> {};

std::string fill(std::string text, const std::string& sha) {
    // Searches from the start after each replacement, which ends because a hex digest never
    // contains "{sha}". The 5 is the length of that mark.
    for (auto at = text.find("{sha}"); at != std::string::npos; at = text.find("{sha}")) text.replace(at, 5, sha);
    return text;
}

TEST_P(JobUploadRefusal, AnswersWithTheStatusAndMsgAndPostsNothing) {
    const auto& c = GetParam();
    // The digest is taken from the case's own body, so a "{sha}" query is always correct for what
    // is sent and the refusal must have another cause.
    auto reply = post(fill(c.query, sha256_hex(c.body)), c.body, c.headers);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_EQ(body_of(reply), fill(c.msg, sha256_hex(c.body))) << reply;
    EXPECT_TRUE(created_.empty());
}

// Sixty-four valid hex digits, so it passes the format check and fails only when compared with the
// program's real digest.
const std::string kWrong = std::string(64, 'a');

// Each row leaves a single thing wrong, except EmptyPortBeforeTheSha, which also lacks the hash
// and so fixes that the port is checked first. Lengths 63 and 65 bracket the valid 64, and "g" is
// the first letter past hex. The announced 268435457 is 256 * 1024 * 1024 + 1, one byte over the
// limit; no body follows, so the answer must come from the header alone. Bad UTF-8 in the query
// gets plain text, not a JSON msg.
INSTANTIATE_TEST_SUITE_P(
    Table, JobUploadRefusal,
    ::testing::Values(
        RefusalCase{"NoPort", "?sha256={sha}", kProgram, "", 400, R"({"msg":"No port specified"})"},
        RefusalCase{"EmptyPortBeforeTheSha", "?port=", kProgram, "", 400, R"({"msg":"No port specified"})"},
        RefusalCase{"NoSha", "?port=p", kProgram, "", 400, R"({"msg":"The program's sha256 is missing"})"},
        RefusalCase{"ShaOf63Digits", "?port=p&sha256=" + std::string(63, 'a'), kProgram, "", 400,
                    R"({"msg":"The program's sha256 is missing"})"},
        RefusalCase{"ShaOf65Digits", "?port=p&sha256=" + std::string(65, 'a'), kProgram, "", 400,
                    R"({"msg":"The program's sha256 is missing"})"},
        RefusalCase{"ShaWithAG", "?port=p&sha256=" + std::string(63, 'a') + "g", kProgram, "", 400,
                    R"({"msg":"The program's sha256 is missing"})"},
        RefusalCase{"AnnouncedTooLarge", "?port=p&sha256={sha}", "", "Content-Length: 268435457\r\n", 413,
                    R"({"msg":"The program is larger than 256 MB"})"},
        RefusalCase{"EmptyBody", "?port=p&sha256={sha}", "", "", 400, R"({"msg":"Empty G-code"})"},
        RefusalCase{"ChangedInTransit", "?port=p&sha256=" + kWrong, kProgram, "", 422,
                    R"({"msg":"The program arrived changed: its sha256 is {sha}, not )" + kWrong + "\"}"},
        RefusalCase{"QueryNotUtf8", "?port=%FF&sha256={sha}", kProgram, "", 400,
                    "Failed to deserialize query string: invalid UTF-8"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(JobUpload, WithoutATokenTheAnswerIs401) {
    // Port, hash and body are valid, so the missing token is the only ground for refusal. The
    // answer is plain text, not JSON.
    auto reply = post("?port=p&sha256=" + sha256_hex(kProgram), kProgram, "", false);
    EXPECT_EQ(status_of(reply), 401);
    EXPECT_EQ(body_of(reply), "Unauthorized");
}

TEST_F(JobUpload, AStoredProgramGoesToTheServiceAndItsAnswerBack) {
    auto sha = sha256_hex(kProgram);
    // a chunked body, cut where the client likes
    tessaline::testing::RawClient client(server_->port());
    // The query repeats port, and the last value counts; "%2F" and "+" must be decoded, and the
    // hash is in upper case. The 24-byte program is sent as chunks of 5 and 19 bytes, the latter
    // written as hex 13, with the cut inside the second line, so hashing and line counting must
    // carry over from chunk to chunk.
    client.send("POST /api/job?port=first&port=%2Fdev%2FttyUSB0&name=two+words&context=%7B%22a%22%3A1%7D&sha256=" +
                upper_text(sha) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token_ +
                "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nG21\nG\r\n" +
                fmt::format("{:x}", kProgram.size() - 5) + "\r\n" + kProgram.substr(5) + "\r\n0\r\n\r\n");
    auto reply = client.read_to_end();
    EXPECT_EQ(status_of(reply), 200) << reply;
    EXPECT_EQ(body_of(reply), R"({"id":"job-1","revision":1})");
    ASSERT_FALSE(created_.empty());
    // The handle reports the hash in lower case although the client sent it in upper case.
    EXPECT_EQ(created_.back().sha256(), sha);
    EXPECT_EQ(created_.back().size(), kProgram.size());
    EXPECT_EQ(created_.back().lines(), 3u);
    EXPECT_EQ(ports_.back(), "/dev/ttyUSB0");
    EXPECT_EQ(names_.back(), "two words");
    EXPECT_EQ(contexts_.back(), R"({"a":1})");
    EXPECT_EQ(devices_.back(), "d1/Phone");
}

TEST_F(JobUpload, AContextThatIsNoObjectGivesAnEmptyOne) {
    auto sha = sha256_hex(kProgram);
    // Decoded, these are an array, broken JSON and a bare number. The upload still succeeds,
    // because a bad context is replaced by an empty object and not refused.
    for (std::string context : {"%5B1%5D", "%7Bbroken", "5"}) {
        auto reply = post("?port=p&sha256=" + sha + "&context=" + context, kProgram);
        EXPECT_EQ(status_of(reply), 200) << reply;
        EXPECT_EQ(contexts_.back(), "{}") << context;
    }
}

TEST_F(JobUpload, TheServicesRefusalAndItsSilenceAreAnswered) {
    auto sha = sha256_hex(kProgram);
    // The status is passed on as the service gave it, and its text is wrapped in a msg object.
    answer_ = [](auto reply) { reply.send(std::unexpected(native::HttpRefusal{400, "Controller not found"})); };
    auto reply = post("?port=p&sha256=" + sha, kProgram);
    EXPECT_EQ(status_of(reply), 400);
    EXPECT_EQ(body_of(reply), R"({"msg":"Controller not found"})");

    // Destroys the sender without sending, as a service that stops midway would. The route must
    // notice the closed channel and answer 503 instead of waiting for ever.
    answer_ = [](auto reply) { auto dropped = std::move(reply); };
    reply = post("?port=p&sha256=" + sha, kProgram);
    EXPECT_EQ(status_of(reply), 503);
    EXPECT_EQ(body_of(reply), R"({"msg":"The machine service has stopped"})");
}

// A leading plus is accepted, but a sign without digits, a minus or a trailing space is not.
// 18446744073709551615 is the largest 64-bit value and is kept; one more gives no length instead
// of wrapping to 0.
TEST(UploadContentLength, CountsOnlyPlainDecimals) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> length;
    } cases[] = {{"5", 5},          {"+5", 5},         {"-5", std::nullopt},
                 {"abc", std::nullopt}, {"+", std::nullopt}, {"18446744073709551616", std::nullopt},
                 {"18446744073709551615", 18446744073709551615ull}, {"5 ", std::nullopt}};
    for (const auto& c : cases) {
        http::Headers headers;
        headers.add("Content-Length", c.value);
        EXPECT_EQ(upload_content_length(headers), c.length) << c.value;
    }
    // A missing header gives the same empty result as one that cannot be read.
    EXPECT_EQ(upload_content_length(http::Headers()), std::nullopt);
}

}  // namespace
}  // namespace tessaline::native
