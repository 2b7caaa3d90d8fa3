/*
 * Runs the job, history and surface map routes through real HTTP requests and compares status,
 * headers and body. The fixture shares one program store between the history, the routes and the
 * job it publishes, so a handle made by a test can be opened by a route. The loaded job reaches
 * the routes through a watch channel: the test keeps the sender, the routes get the receiver, and
 * each publication replaces the view before it. Tests therefore often ask once with nothing
 * loaded, then publish and ask again.
 */
#include "native/routes/history_routes.hpp"
#include "native/routes/job_download_routes.hpp"
#include "native/hub/jobs/loaded_job.hpp"

#include "history/record_run.hpp"
#include "native/routes.hpp"
#include "native/routes/job_views.hpp"
#include "tests/history/history_fixture.hpp"
#include "tests/native/routes/paired_route_server.hpp"

#include <gtest/gtest.h>
#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/reader.hpp>

namespace tessaline::native {
namespace {

// The job, history and map routes on a real loopback server, with a paired
// device, a history in a temporary data folder and a loaded-job view that
// the test publishes in place of the machine service.
class JobRoutes : public ::testing::Test,
                      protected history::test::HistoryFixture,
                      protected test::PairedRouteServer {
protected:
    // Pairing and the native state must both be in state_ before native_routes receives it, and
    // serving comes last so that no request meets a half-filled state.
    void SetUp() override {
        pair(state_, dir.path());
        auto native = std::make_shared<NativeState>();
        native->programs = programs;
        native->history = store;
        // The routes receive the reading end of the channel. Its sender stays in views_.first,
        // where load_a_job uses it.
        native->service.loaded_job = views_.second;
        state_.native = native;
        serve(native_routes(state_));
    }
    void TearDown() override {
        // The server stops before the state is cleared, so no request is still being served while
        // its stores are released.
        stop();
        state_ = AppState();
    }

    // Publishes a loaded job whose store keeps its maps in the data folder:
    // revision 3 of "j-1", its product in `state` and its source `source`.
    void load_a_job(job::ProductState state = job::ProductState::Ready, std::string_view source = "G0 X1\n") {
        // The document has no operations, so its product is the source, and the product size can
        // simply be the source's size.
        job::Job document;
        document.id = "j-1";
        document.revision = 3;
        document.product.emplace();
        document.product->state = state;
        document.product->size = source.size();
        // Stored in the same program store that SetUp handed to the routes. The revision and the
        // view's source both refer to this one program.
        auto program = history::test::store_program(*programs, source);
        native::LoadedJobView view;
        view.job.emplace();
        view.job->revision = std::make_shared<const hub::JobRevision>(hub::JobRevision{document, program, nullptr});
        view.job->source = std::make_shared<job::ProgramHandle>(program);
        view.job->store = std::make_shared<job::JobStore>(job::JobStore{dir / "jobs", dir / "surface-maps"});
        // Replaces the whole view with a new immutable one. A test can thus go from a pending
        // product to a ready one by calling this twice.
        views_.first.send(std::make_shared<const native::LoadedJobView>(std::move(view)));
    }
    std::string get(const std::string& target) { return request("GET", target); }

    // Starts with a null view, meaning no job is loaded until load_a_job runs. Several tests check
    // the answers in that state first.
    std::pair<WatchSender<std::shared_ptr<const native::LoadedJobView>>,
              WatchReceiver<std::shared_ptr<const native::LoadedJobView>>>
        views_ = watch_channel<std::shared_ptr<const native::LoadedJobView>>(nullptr);
    AppState state_;
};

// A map's name is the SHA-256 of its JSON, so the served bytes must hash back to the name asked
// for. Values such as 1e-7 and -0.05 make this sensitive to how numbers are written: a route that
// printed them differently would change the hash.
TEST_F(JobRoutes, AServedMapHashesToItsNameInEitherCase) {
    job::SurfaceMap map;
    map.probed_at = 1700000000000;
    map.probed_with = {"G55", {1.5, -2, 0.25}};
    map.points = {{0, 0, 0.1}, {20, 0, -0.05}, {0, 20, 1e-7}};
    const std::string name = job::surface_map_name(map);
    std::filesystem::create_directories(dir / "surface-maps");
    history::test::write_file(dir / "surface-maps" / (name + ".json"), job::write_surface_map_json(map));

    const std::string gone = R"({"msg":"This surface map is no longer on the server."})";
    // The file is already on disk, yet the answer is 404, because the map folder is known through
    // the loaded job's store and no job is loaded yet.
    const std::string unloaded = get("/api/surface-maps/" + name);
    EXPECT_EQ(status_of(unloaded), 404);
    EXPECT_EQ(body_of(unloaded), gone);

    load_a_job();
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both spellings must give the same body, and the hash is compared with the lower-case name in
    // each case.
    for (const std::string& asked : {name, upper}) {
        const std::string reply = get("/api/surface-maps/" + asked);
        ASSERT_EQ(status_of(reply), 200) << reply;
        EXPECT_EQ(header_of(reply, "content-type"), "application/json");
        EXPECT_EQ(tessaline::testing::sha256_of(body_of(reply)), name);
    }
    // One digit too few, one too many, and a name of the right length that no map here has. The
    // three get the same 404 and message.
    for (const std::string& asked : {name.substr(1), name + "0", std::string(64, '0')}) {
        const std::string reply = get("/api/surface-maps/" + asked);
        EXPECT_EQ(status_of(reply), 404) << asked;
        EXPECT_EQ(body_of(reply), gone);
    }
}

TEST_F(JobRoutes, ThePastRunsNewestFirstAndTheProgramOfOne) {
    // Two runs with different programs, recorded with 10 and 20. The list must start with the
    // second, so the order is the reverse of recording.
    auto first = history::record_finished_run(
        *store, history::test::bare_run(history::test::store_program(*programs, "G0 X1\n"), 10, "first"));
    auto second = history::record_finished_run(
        *store, history::test::bare_run(history::test::store_program(*programs, "G0 X2\nG0 Y2\n"), 20, "second"));
    ASSERT_TRUE(first && second);

    const std::string listed = get("/api/jobs");
    ASSERT_EQ(status_of(listed), 200);
    auto jobs = json::parse(body_of(listed));
    ASSERT_TRUE(jobs);
    EXPECT_EQ(*jobs->find("total"), json::Value(2));
    ASSERT_EQ(jobs->find("jobs")->as_array().size(), 2u);
    EXPECT_EQ(*jobs->find("jobs")->as_array()[0].find("name"), json::Value("second"));

    const std::string program = get("/api/jobs/" + first->id + "/program");
    ASSERT_EQ(status_of(program), 200) << program;
    // The program has to be the one from the first run, not the latest. "G0 X1\n" is six bytes,
    // hence the length of 6, and the etag is the recorded program hash in quotes.
    EXPECT_EQ(body_of(program), "G0 X1\n");
    EXPECT_EQ(header_of(program, "content-length"), "6");
    EXPECT_EQ(header_of(program, "etag"), "\"" + first->program_hash + "\"");

    const std::string unknown = get("/api/jobs/nobody/program");
    EXPECT_EQ(status_of(unknown), 404);
    EXPECT_EQ(body_of(unknown), R"({"msg":"This job's program is no longer kept."})");
}

TEST_F(JobRoutes, TheLoadedJobsProgramsAndRevisions) {
    const std::string source = "G0 X1\nG0 Y1\n";
    const std::string sha = tessaline::testing::sha256_of(source);
    const std::string not_loaded = R"({"msg":"This program is not the one loaded."})";
    const std::string gone = R"({"msg":"This revision of the job is no longer on the server."})";
    // With nothing loaded, the two kinds of route differ in message: one speaks of the program,
    // the other of the revision.
    EXPECT_EQ(body_of(get("/api/gcode/" + sha)), not_loaded);
    EXPECT_EQ(body_of(get("/api/job/j-1/3/product")), gone);

    // A pending product has its own message, so a client can tell a revision that is not ready
    // from one that is gone.
    load_a_job(job::ProductState::Pending, source);
    EXPECT_EQ(body_of(get("/api/job/j-1/3/product")), R"({"msg":"This revision of the job is not ready."})");
    load_a_job(job::ProductState::Ready, source);

    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string program = get("/api/gcode/" + upper);
    ASSERT_EQ(status_of(program), 200) << program;
    EXPECT_EQ(body_of(program), source);
    // A well-formed hash that is not the loaded source's is refused even though a job is loaded.
    EXPECT_EQ(body_of(get("/api/gcode/" + std::string(64, 'e'))), not_loaded);

    // Without operations the product is the source itself.
    const std::string product = get("/api/job/j-1/+3/product");
    ASSERT_EQ(status_of(product), 200) << product;
    EXPECT_EQ(body_of(product), source);
    // The revision is read as a number, not compared as text: "003" here and "+3" above both mean
    // revision 3.
    const std::string provenance = get("/api/job/j-1/003/provenance");
    ASSERT_EQ(status_of(provenance), 200) << provenance;
    EXPECT_EQ(header_of(provenance, "content-type"), "application/json");
    // Another revision, another job, a negative number and trailing text are all refused. The last
    // number is 2^64 + 3, which would wrap round to 3 in 64 bits and wrongly match the loaded
    // revision if overflow were not caught.
    for (const char* target : {"/api/job/j-1/4/product", "/api/job/j-2/3/product", "/api/job/j-1/-3/provenance",
                               "/api/job/j-1/3a/product", "/api/job/j-1/18446744073709551619/product"}) {
        const std::string reply = get(target);
        EXPECT_EQ(status_of(reply), 404) << target;
        EXPECT_EQ(body_of(reply), gone) << target;
    }
}

}  // namespace
}  // namespace tessaline::native
