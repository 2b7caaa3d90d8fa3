/*
 * Checks how a recipe applied to a source program becomes a product program, both when it is
 * stored under an expected checksum and when it is streamed over HTTP. ProductBuilds writes a
 * source into a temporary store, scans it and bundles the result as ProductInputs. Its tests first
 * build the product into a string to learn the true checksum, then ask for the stored form and
 * look at what the folder holds. ProductDownloads reuses those inputs behind a small router on a
 * test server and compares raw reply text. The failure tests delete the source only after the
 * inputs exist, so the later build is the step that fails.
 */
#include "job/job_product.hpp"

#include "job/program_arrival.hpp"
#include "logging/logging.hpp"
#include "native/routes/program_downloads.hpp"
#include "tests/http/test_server.hpp"
#include "tests/job/store_testing.hpp"

#include <gtest/gtest.h>
#include <tessaline/job/program_scan.hpp>
#include <tessaline/json/reader.hpp>
#include <tessaline/testing/byte_streams.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <cstdio>
#include <thread>

namespace tessaline::native {
namespace {

using namespace std::chrono_literals;

// The warn lines of the routes' log target while it lives.
struct LogCapture : tessaline::testing::LogCapture {
    // Names the log target to capture, so lines from other targets do not upset the tests that
    // expect exactly one warning.
    LogCapture() : tessaline::testing::LogCapture("tessaline_core::native::routes") {}
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.starts_with("WARN ")) out.push_back(line);
        return out;
    }
};

// Goes through unsigned char because std::toupper is undefined for a negative char. On a hex
// checksum only the letters a to f change.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Builds the operation from JSON text, listing each cell as kept, row by row: grid(2, 2) gives
// "kept":[[1,1],[2,1],[1,2],[2,2]].
job::Operation grid(std::uint32_t columns, std::uint32_t rows) {
    auto params = json::parse(
        "{\"columns\":" + std::to_string(columns) + ",\"rows\":" + std::to_string(rows) +
        ",\"gap\":0,\"pitch\":{\"x\":50,\"y\":50},\"kept\":[" +
        [&] {
            // The comma goes before each cell except the first, so the list stays valid JSON. With
            // zero columns or rows it would be empty.
            std::string cells;
            for (std::uint32_t r = 1; r <= rows; ++r)
                for (std::uint32_t c = 1; c <= columns; ++c)
                    cells += (cells.empty() ? "" : ",") + ("[" + std::to_string(c) + "," + std::to_string(r) + "]");
            return cells;
        }() +
        "],\"order\":\"rows\",\"link\":{\"machineZ\":-5,\"spindleDwellSeconds\":0}}");
    // EXPECT is used because ASSERT cannot return from a function that has a result. If the parse
    // failed, the operation carries a null value and the test is already marked failed.
    EXPECT_TRUE(params);
    return job::Operation{"grid", 1, "repeat_in_grid", params ? std::move(*params) : json::Value()};
}

// A source program in a program store of its own, and its inputs.
class ProductBuilds : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the bodies can dereference store_
    // without checking it.
    void SetUp() override {
        auto made = job::create_program_store(dir_.path());
        ASSERT_TRUE(made);
        store_ = *made;
    }

    // Writes the program to the store first, since the scan reads the stored file through its
    // handle's path. The analysis therefore belongs to the same bytes that the handle names.
    job::ProductInputs inputs(const std::string& program, std::vector<job::Operation> operations) {
        auto source = job::write_program(*store_, program);
        EXPECT_TRUE(source);
        auto scan = job::scan_program_file(job::program_handle_path(*source), job::EstimateSettings{});
        EXPECT_TRUE(scan);
        job::Recipe recipe;
        recipe.operations = std::move(operations);
        // The last member is a lookup that finds no surface map for whatever name it is given, so
        // these recipes run without maps.
        return job::ProductInputs{*source, scan->analysis, std::move(recipe), [](std::string_view) {
                                 return std::optional<job::SurfaceMap>();
                             }};
    }

    // The product text, as a download would give it.
    static job::BuiltProduct build_text(const job::ProductInputs& in, std::string* text = nullptr) {
        // Builds into memory, not into the store, so a test can learn the checksum and still
        // expect the folder to be unchanged. If the build fails, the text holds whatever was
        // written until then and the result is a default BuiltProduct.
        tessaline::testing::StringWriter collect;
        auto built = job::write_product_program(in, collect, nullptr);
        EXPECT_TRUE(built);
        if (text) *text = collect.text;
        return built ? *built : job::BuiltProduct{};
    }

    std::vector<std::string> folder_names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(store_->folder()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order. Sorting lets two listings be compared with ==.
        std::sort(names.begin(), names.end());
        return names;
    }
    bool any_part_file() const {
        for (const auto& name : folder_names())
            if (name.ends_with(".part")) return true;
        return false;
    }

    // Declared before store_, so the fixture lets go of its store before the folder object is
    // destroyed.
    tessaline::testing::TempDir dir_;
    std::shared_ptr<job::ProgramStore> store_;
};

const std::string kSource = "G21\nG90\nG0 X0 Y0\nG1 X10 Y5 F300\nG0 Z5\n";

// With no operations, the expected checksum must match the source's letter for letter, and the
// same digest in upper case is refused. This differs from a recipe with operations, tested next,
// where case does not matter.
TEST_F(ProductBuilds, AnEmptyRecipeIsTheSourceComparedExactly) {
    auto in = inputs(kSource, {});
    auto same = job::prepare_product_program(in, *store_, in.source.sha256());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->sha256(), in.source.sha256());
    auto upper_case = job::prepare_product_program(in, *store_, upper(in.source.sha256()));
    ASSERT_FALSE(upper_case);
    EXPECT_EQ(upper_case.error().code, job::JobErrorCode::ChecksumMismatch);
    EXPECT_EQ(upper_case.error().message, "The program prepared is not the one you saw. Nothing was sent.");
}

TEST_F(ProductBuilds, WithOperationsTheProductIsStoredWithItsRunsUnderAnyCaseOfItsChecksum) {
    auto in = inputs(kSource, {grid(2, 1)});
    std::string text;
    auto built = build_text(in, &text);
    // The checksum is asked for in upper case, yet the stored handle must report it as the builder
    // wrote it. Size and line count are held against the separate in-memory build.
    auto stored = job::prepare_product_program(in, *store_, upper(built.checksum));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->sha256(), built.checksum);
    EXPECT_EQ(stored->size(), text.size());
    EXPECT_EQ(stored->lines(), built.lines);
    // The runs file is found by the product's checksum in the same folder, so storing a product
    // leaves more than the program itself.
    EXPECT_TRUE(std::filesystem::exists(job::program_runs_path(store_->folder(), built.checksum)));
    EXPECT_FALSE(any_part_file());
}

TEST_F(ProductBuilds, AMismatchLeavesNothingBehind) {
    auto in = inputs(kSource, {grid(2, 1)});
    auto built = build_text(in);
    // Taken after the in-memory build and before the refused one. The equality at the end thus
    // covers the program, its runs and any temporary file alike.
    auto before = folder_names();
    auto refused = job::prepare_product_program(in, *store_, std::string(64, '0'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, job::JobErrorCode::ChecksumMismatch);
    EXPECT_TRUE(refused.error().details.empty());
    EXPECT_FALSE(std::filesystem::exists(job::program_path(store_->folder(), built.checksum)));
    EXPECT_EQ(folder_names(), before);
}

TEST_F(ProductBuilds, ABuildFailureIsTheBuildersOwnAndLeavesNoPartFile) {
    auto in = inputs(kSource, {grid(2, 1)});
    // The handle and its analysis are already in memory, so only reading the source can fail. The
    // error must then come from the build and not be reported as a checksum mismatch, although the
    // checksum given is wrong too.
    std::filesystem::remove(job::program_handle_path(in.source));  // the source went missing
    auto refused = job::prepare_product_program(in, *store_, std::string(64, '0'));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().code, job::JobErrorCode::ChecksumMismatch);
    EXPECT_FALSE(any_part_file());
}

// ---------------------------------------------------------------------------
// Downloads

std::string reply_body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n")); }

class ProductDownloads : public ProductBuilds {
protected:
    http::Router router(job::ProductInputs in, job::Job job) {
        http::Router r;
        // The handlers capture copies of the inputs and the job, so they do not depend on the
        // locals of the test that made the router.
        r.get("/product", [in, job](http::Request&) { return job_product_response(job, in, ProductPart::Product); });
        r.get("/provenance",
              [in, job](http::Request&) { return job_product_response(job, in, ProductPart::Provenance); });
        r.get("/program", [in](http::Request&) { return stream_program_file(in.source); });
        return r;
    }
    // Takes checksum and size from a real build, so the job describes exactly the bytes that the
    // same inputs should give again when downloaded.
    static job::Job ready_job(const job::BuiltProduct& built) {
        job::Job job;
        job.product = job::Product{};
        job.product->state = job::ProductState::Ready;
        job.product->checksum = built.checksum;
        job.product->size = built.size;
        return job;
    }
    static std::string get(std::uint16_t port, const std::string& path) {
        tessaline::testing::RawClient client(port);
        // Connection: close makes the server end the connection after its reply. Without it
        // read_to_end could wait on a connection kept open.
        client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return client.read_to_end();
    }
};

TEST_F(ProductDownloads, TheProductComesWithItsHeadersInOrderAndWhole) {
    auto in = inputs(kSource, {grid(2, 2)});
    std::string text;
    auto built = build_text(in, &text);
    tessaline::testing::TestServer server(router(in, ready_job(built)));
    auto reply = get(server.port(), "/product");
    // The whole head is compared as one string, so a header that is added, reordered or spelled in
    // another case fails the test.
    EXPECT_EQ(head_of(reply), "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                                  std::to_string(text.size()) + "\r\nx-tessaline-checksum: " + built.checksum +
                                  "\r\nx-tessaline-engine: 1\r\nConnection: close");
    EXPECT_EQ(reply_body(reply), text);
}

TEST_F(ProductDownloads, TheProvenanceIsJsonWithNoOtherHeader) {
    auto in = inputs(kSource, {grid(2, 1)});
    auto built = build_text(in);
    tessaline::testing::TestServer server(router(in, ready_job(built)));
    auto reply = get(server.port(), "/provenance");
    EXPECT_EQ(head_of(reply), "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close");
    // The body is still chunked, so a size line stands before the JSON. That is why the test
    // searches for the opening text and then checks for the zero-length chunk, which proves the
    // stream ended properly.
    EXPECT_NE(reply_body(reply).find("{\"version\":"), std::string::npos) << reply;
    EXPECT_TRUE(reply_body(reply).ends_with("0\r\n\r\n")) << reply;
}

TEST_F(ProductDownloads, AStoredProgramCarriesItsEtagAndLength) {
    auto in = inputs(kSource, {});
    // A default job is enough here because the /program route uses only the source handle.
    tessaline::testing::TestServer server(router(in, job::Job()));
    auto reply = get(server.port(), "/program");
    EXPECT_EQ(head_of(reply), "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                                  std::to_string(kSource.size()) + "\r\netag: \"" + in.source.sha256() +
                                  "\"\r\nConnection: close");
    EXPECT_EQ(reply_body(reply), kSource);
}

TEST_F(ProductDownloads, ABuildFailingAfterTheAnswerCutsTheBodyAndSaysSo) {
    LogCapture log;
    auto in = inputs(kSource, {grid(2, 1)});
    auto built = build_text(in);
    // Removed after the checksum and size are known, so the job still looks ready. The 200 status
    // and the length go out before the build fails, and all the server can still do is close early
    // and log the reason.
    std::filesystem::remove(job::program_handle_path(in.source));
    tessaline::testing::TestServer server(router(in, ready_job(built)));
    auto reply = get(server.port(), "/product");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_EQ(reply_body(reply), "") << "short of its length, then closed";
    auto lines = log.warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARN cannot finish sending the job's product: ")) << lines[0];
}

TEST_F(ProductDownloads, AnAppLeavingMidwayStopsTheBuildWithOneWarnLine) {
    LogCapture log;
    std::string program;
    // Lines are 9 or 10 bytes long, so this makes about 202,000 of them. The body must be large
    // enough that the server is still sending when the client leaves; a short one could be sent in
    // full and log nothing.
    for (int i = 0; program.size() < 2'000'000; ++i) program += "G1 X" + std::to_string(i % 100) + " Y1\n";
    auto in = inputs(program, {grid(2, 2)});
    auto built = build_text(in);
    tessaline::testing::TestServer server(router(in, ready_job(built)));
    {
        tessaline::testing::RawClient client(server.port());
        client.send("GET /product HTTP/1.1\r\nHost: x\r\n\r\n");
        client.read_until("\r\n\r\n");
    }  // gone after the head
    // The warning is written on the server's side some time after the client is gone, so the test
    // polls for up to 1000 times 10 ms, about ten seconds, and stops at the first line.
    for (int i = 0; i < 1000 && log.warnings().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto lines = log.warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the app went away"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tessaline::native
