/*
 * Asks a real HTTP server for surface maps, the list of past runs and the program of one run. The
 * fixture starts an io_context on its own thread, pairs a device, and builds the routes over a
 * temporary history and a watch channel that stands for the loaded job. Requests carry the
 * device's token, and the replies are taken apart as raw text. A map can be served only after a
 * job view has been published, so that test asks both before and after.
 */
#include "native/routes/history_routes.hpp"

#include "history/record_run.hpp"
#include "native/routes.hpp"
#include "native/routes/job_views.hpp"
#include "pairing/device_token.hpp"
#include "pairing/service.hpp"
#include "tests/history/history_fixture.hpp"
#include "tests/http/test_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/reader.hpp>

#include <thread>

namespace tessaline::native {
namespace {

// A fixed clock in milliseconds, shared by the pairing service and the token, so that the token's
// age does not depend on when the test runs. The token is issued in seconds, hence the division by
// 1000 below.
constexpr std::int64_t kNow = 1'767'225'600'000;

// The history and map routes on a real loopback server, with a paired
// device, a history in a temporary data folder and a loaded-job view that
// the test publishes in place of the machine service.
class HistoryRoutes : public ::testing::Test, protected history::test::HistoryFixture {
protected:
    void SetUp() override {
        // The work guard keeps run() from returning while there is nothing to do yet, so the
        // thread can start before the server exists.
        runtime_ = std::jthread([this] { io_.run(); });
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices.push_back(
            pairing::PairedDevice{"d1", "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}});
        token_ = pairing::issue_device_token(core.secret, "d1", "Phone", kNow / 1000);
        state_.pairing = pairing::start_pairing(std::move(core), dir.path() / "tessaline-core.json",
                                                [] { return kNow; }, io_.get_executor());
        auto native = std::make_shared<NativeState>();
        native->programs = programs;
        native->history = store;
        // The routes hold the receiving end, so a job published later reaches the server that is
        // already running.
        native->service.loaded_job = views_.second;
        state_.native = native;
        server_.emplace(native_routes(state_));
    }
    void TearDown() override {
        // The server goes first because it uses the state, and the state next, while the context
        // still runs. Only then are the guard released and the context stopped. The thread is
        // joined later, when its member is destroyed, which happens before the context's own
        // destruction.
        server_.reset();
        state_ = AppState();
        work_.reset();
        io_.stop();
    }

    // Publishes a loaded job whose store keeps its maps in the data folder.
    void load_a_job() {
        machine::LoadedJobView view;
        view.job.emplace();
        view.job->store = std::make_shared<job::JobStore>(job::JobStore{dir / "jobs", dir / "surface-maps"});
        // The view is complete before it is sent and is shared as const, so the server thread
        // never sees it half filled.
        views_.first.send(std::make_shared<const machine::LoadedJobView>(std::move(view)));
    }

    std::string get(const std::string& target) {
        tessaline::testing::RawClient client(server_->port());
        // "Connection: close" makes the server end the connection after its reply, which is what
        // lets read_to_end return.
        client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token_ +
                    "\r\n\r\n");
        return client.read_to_end();
    }
    // The status follows the nine characters of "HTTP/1.1 ".
    static int status_of(const std::string& reply) { return std::stoi(reply.substr(9, 3)); }
    static std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
    // The search is case-sensitive, so names must be given in lower case as the server writes
    // them. A missing header gives an empty string.
    static std::string header_of(const std::string& reply, const std::string& name) {
        const auto at = reply.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        // The 4 covers the line break before the name and the colon and space after it.
        const auto start = at + name.size() + 4;
        return reply.substr(start, reply.find("\r\n", start) - start);
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::jthread runtime_;
    // The channel starts with a null view, which means that no job is loaded.
    std::pair<WatchSender<std::shared_ptr<const machine::LoadedJobView>>,
              WatchReceiver<std::shared_ptr<const machine::LoadedJobView>>>
        views_ = watch_channel<std::shared_ptr<const machine::LoadedJobView>>(nullptr);
    AppState state_;
    std::string token_;
    std::optional<tessaline::testing::TestServer> server_;
};

TEST_F(HistoryRoutes, AServedMapHashesToItsNameInEitherCase) {
    job::SurfaceMap map;
    map.probed_at = 1700000000000;
    map.probed_with = {"G55", {1.5, -2, 0.25}};
    map.points = {{0, 0, 0.1}, {20, 0, -0.05}, {0, 20, 1e-7}};
    // The name is derived from the map's content, and the file must hold exactly the text that
    // hashes to it, as the check on the served body shows.
    const std::string name = job::surface_map_name(map);
    std::filesystem::create_directories(dir / "surface-maps");
    history::test::write_file(dir / "surface-maps" / (name + ".json"), job::write_surface_map_json(map));

    const std::string gone = R"({"msg":"This surface map is no longer on the server."})";
    // The file is already on disk, yet the answer is 404: the folder is known only through the
    // store of a loaded job.
    const std::string unloaded = get("/api/surface-maps/" + name);
    EXPECT_EQ(status_of(unloaded), 404);
    EXPECT_EQ(body_of(unloaded), gone);

    load_a_job();
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& asked : {name, upper}) {
        const std::string reply = get("/api/surface-maps/" + asked);
        ASSERT_EQ(status_of(reply), 200) << reply;
        EXPECT_EQ(header_of(reply, "content-type"), "application/json");
        EXPECT_EQ(tessaline::testing::sha256_of(body_of(reply)), name);
    }
    // One digit too few, one too many, and a name of the right length with no file: all get the
    // same answer as a map that is gone.
    for (const std::string& asked : {name.substr(1), name + "0", std::string(64, '0')}) {
        const std::string reply = get("/api/surface-maps/" + asked);
        EXPECT_EQ(status_of(reply), 404) << asked;
        EXPECT_EQ(body_of(reply), gone);
    }
}

TEST_F(HistoryRoutes, ThePastRunsNewestFirstAndTheProgramOfOne) {
    auto first = history::record_finished_run(
        *store, history::test::bare_run(history::test::store_program(*programs, "G0 X1\n"), 10, "first"));
    auto second = history::record_finished_run(
        *store, history::test::bare_run(history::test::store_program(*programs, "G0 X2\nG0 Y2\n"), 20, "second"));
    // Both results are dereferenced below, so a failed recording has to end the test here.
    ASSERT_TRUE(first && second);

    const std::string listed = get("/api/jobs");
    ASSERT_EQ(status_of(listed), 200);
    auto jobs = json::parse(body_of(listed));
    ASSERT_TRUE(jobs);
    EXPECT_EQ(*jobs->find("total"), json::Value(2));
    ASSERT_EQ(jobs->find("jobs")->as_array().size(), 2u);
    // The run recorded with 20 must come before the one with 10, although it was added last.
    EXPECT_EQ(*jobs->find("jobs")->as_array()[0].find("name"), json::Value("second"));

    const std::string program = get("/api/jobs/" + first->id + "/program");
    ASSERT_EQ(status_of(program), 200) << program;
    EXPECT_EQ(body_of(program), "G0 X1\n");
    // Six bytes, counting the newline, so the program is sent as it was stored. The etag below is
    // its hash in quotes.
    EXPECT_EQ(header_of(program, "content-length"), "6");
    EXPECT_EQ(header_of(program, "etag"), "\"" + first->program_hash + "\"");

    const std::string unknown = get("/api/jobs/nobody/program");
    EXPECT_EQ(status_of(unknown), 404);
    EXPECT_EQ(body_of(unknown), R"({"msg":"This job's program is no longer kept."})");
}

}  // namespace
}  // namespace tessaline::native
