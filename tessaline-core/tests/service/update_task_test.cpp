/*
 * Runs the update task's own side against a staged install: read the request, ask the servers
 * running from the install whether they want it, build a plan, apply it, then write the result and
 * tidy the versions folder. The servers are real node processes found through the real process
 * table. UpdateTask fakes the apply step and records its plan, which lets the tests check the
 * decisions around it. WholeTask puts the real apply step back and plays only the service manager,
 * so the link switch, the restart, the health check and the roll back run together.
 */
#include "service/update_task.hpp"

#include "platform/processes.hpp"
#include "service/install_processes.hpp"
#include "service/restart_programs.hpp"
#include "service/update_apply.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/service/stand_ins.hpp"
#include "tests/service/staged_fixture.hpp"
#include "update/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::LogCapture;
using tessaline::testing::read_file;
using tessaline::testing::write_file;
using test_support::PlayedService;
using test_support::StandIn;

// A server of the install: answers GET /api/update/local with the given body
// ("hang-up" closes the connection instead) and /api/health with its version
// and start time; prints "port N" once it listens on loopback.
const char* const kServerScript = R"(
const http = require('http');
const [local, version, port] = process.argv.slice(1);
const startedAt = new Date().toISOString();
const server = http.createServer((req, res) => {
  if (req.url === '/api/update/local') {
    if (local === 'hang-up') return req.socket.destroy();
    res.writeHead(200, {'content-type': 'application/json'});
    return res.end(local);
  }
  if (req.url === '/api/health') {
    res.writeHead(200, {'content-type': 'application/json'});
    return res.end(JSON.stringify({status: 'ok', version, startedAt}));
  }
  res.writeHead(404);
  res.end();
});
server.listen(Number(port || 0), '127.0.0.1', () => console.log('port ' + server.address().port));
)";

// The blocker is inserted as raw JSON, so callers pass an object or leave the default.
// handover("0.6.1") gives {"handover":"0.6.1","blocker":null}: this server wants 0.6.1 and nothing
// stands in the way.
std::string handover(std::string_view version, std::string_view blocker = "null") {
    return fmt::format(R"({{"handover":"{}","blocker":{}}})", version, blocker);
}

// The staged 0.6.1 of an install at 0.6.0, its request written by the
// server, and the task's services over the real process table.
struct UpdateTask : ::testing::Test {
    test_support::Staged s;
    PlayedService services;
    TaskServices task;
    // Empty until the apply step is called, so an empty value proves that a refusal came before
    // it.
    std::optional<update::Plan> applied_plan;
    // Left at its default this counts as a kept swap; tests of the other outcome set it before
    // calling answer().
    update::ApplyResult apply_answer;
    std::string request_id;

    void SetUp() override {
        // Has to come first: the request and the update folder are placed in the tree it makes.
        s.stage();
        auto id = write_install_request(s.data / "update" / "staging", "0.6.1");
        ASSERT_TRUE(id);
        request_id = *id;
        fs::create_directories(s.root / "update");
        task.services = &services;
        task.install_processes = [](const fs::path& root, const std::vector<std::string>& names) {
            return find_install_processes(root, names);
        };
        task.listening_ports = [](std::uint32_t pid) { return platform::listening_ports_of_process(pid); };
        // The coroutine reaches this through the lambda object, which must live until the
        // coroutine ends. It does, as task is a member of the fixture and tests replace apply only
        // before calling answer().
        task.apply = [this](update::Plan plan) -> boost::asio::awaitable<update::ApplyResult> {
            applied_plan = plan;
            // At this point the server must already have been told.
            EXPECT_EQ(read_task_result(task_result_path(s.root))->state, TaskState::Installing);
            // Moves current as the real step would have. A reverted answer leaves the link on
            // 0.6.0.
            if (apply_answer.kind == update::ApplyResult::Kind::Kept) {
                EXPECT_TRUE(update::switch_link(s.root / "current", s.root / "versions" / "0.6.1"));
            }
            co_return apply_answer;
        };
    }

    // A server of the install under name, listening once this returns.
    StandIn serve(std::string_view name, std::string local) {
        // Started from the folder of 0.6.0, so its program lies below the install's root and the
        // process search can find it. No port is passed, so the script listens on port 0 and the
        // system picks a free one.
        auto server = test_support::start_node_as(s.root / "versions" / "0.6.0", name,
                                                  {"-e", kServerScript, std::move(local), "0.6.0"});
        // Without this wait the task could look for listening ports before there are any.
        EXPECT_TRUE(server.wait_for_prefix("port "));
        return server;
    }

    Result<> answer() { return answer_update_request(s.context(), task); }
    std::string result_text() const { return read_file(task_result_path(s.root)); }
    // The exact bytes of a refusal. The reason is inserted without JSON escaping, so it must hold
    // no quotes, backslashes or line feeds.
    std::string refused_text(std::string_view reason) const {
        return fmt::format("{{\n  \"id\": \"{}\",\n  \"version\": \"0.6.1\",\n  \"state\": \"refused\",\n  \"reason\": \"{}\"\n}}",
                           request_id, reason);
    }
};

TEST_F(UpdateTask, AKeptSwapIsInstalledAndPrunesTheOlderVersions) {
    // 0.5.0 is older than both the running and the new version and must go. notes is not named
    // like a version, so pruning must leave it alone.
    fs::create_directories(s.root / "versions" / "0.5.0");
    fs::create_directories(s.root / "versions" / "notes");
    auto server = serve("tessaline-core", handover("0.6.1"));
    LogCapture log(test_support::kPlatformLog);
    auto answered = answer();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(result_text(), fmt::format("{{\n  \"id\": \"{}\",\n  \"version\": \"0.6.1\",\n  \"state\": \"installed\"\n}}", request_id));
    // The version just replaced is kept beside the new one.
    EXPECT_TRUE(fs::exists(s.root / "versions" / "0.6.0"));
    EXPECT_TRUE(fs::exists(s.root / "versions" / "0.6.1"));
    EXPECT_TRUE(fs::exists(s.root / "versions" / "notes"));
    EXPECT_FALSE(fs::exists(s.root / "versions" / "0.5.0"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO asked to install 0.6.1"}));

    ASSERT_TRUE(applied_plan);
    const auto& plan = *applied_plan;
    EXPECT_EQ(plan.from_version, "0.6.0");
    EXPECT_EQ(plan.to_version, "0.6.1");
    EXPECT_EQ(plan.expected_core_version, "0.6.1");  // the service runs: the new core's version
    // Both targets are relative to the root, in the same form as the link itself, with the old one
    // recorded so that the switch can be undone.
    EXPECT_EQ(plan.switch_.links, (std::vector<update::LinkSwitch>{
                                      {s.root / "current", fs::path("versions") / "0.6.0", fs::path("versions") / "0.6.1"}}));
    EXPECT_EQ(plan.strategy, update::Strategy(update::WindowsTaskStrategy{"Tessaline"}));
    EXPECT_EQ(plan.pid, server.pid());
    // The port is not configured anywhere in the test; the plan takes it from the sockets the
    // server process listens on.
    EXPECT_EQ(plan.health_port, platform::listening_ports_of_process(server.pid()).at(0));
    EXPECT_EQ(plan.settings_file, s.root / "update" / "tessaline-update.json");
    EXPECT_EQ(plan.log_file, s.root / "update" / "update-apply.log");
    EXPECT_EQ(plan.timings, update::ApplyTimings{});
}

TEST_F(UpdateTask, WithTheTrayProgramThePlanRestartsStartAppAndExpectsTheAppsVersion) {
    // With the service not running, the server found is the app. The plan then names the scheduled
    // task that starts the app instead of the service "Tessaline".
    services.active = false;
    auto server = serve("tessaline-app", handover("0.6.1"));
    ASSERT_TRUE(answer());
    ASSERT_TRUE(applied_plan);
    EXPECT_EQ(applied_plan->strategy, update::Strategy(update::WindowsTaskStrategy{"\\Tessaline\\Start app"}));
    // No app in the release: the release's version.
    EXPECT_EQ(applied_plan->expected_core_version, "0.6.1");
}

TEST_F(UpdateTask, AFailedSwapIsRolledBackAndTheNewFolderRemoved) {
    auto server = serve("tessaline-core", handover("0.6.1"));
    // The faked step reports a revert and leaves current on 0.6.0, so nothing points at 0.6.1 any
    // more and its folder can be removed.
    apply_answer = update::ApplyResult::reverted("the new version did not answer");
    auto answered = answer();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message(), "the new version did not answer");
    EXPECT_EQ(result_text(), fmt::format("{{\n  \"id\": \"{}\",\n  \"version\": \"0.6.1\",\n  \"state\": \"rolled-back\",\n  \"reason\": \"the new version did not answer\"\n}}", request_id));
    EXPECT_FALSE(fs::exists(s.root / "versions" / "0.6.1"));
    EXPECT_TRUE(fs::exists(s.root / "versions" / "0.6.0"));
}

// The switch back failed: current still names the new folder, which must
// stay, or the install is left on a version that is gone.
TEST_F(UpdateTask, AFailedSwitchBackKeepsTheFolderCurrentStillNames) {
    auto server = serve("tessaline-core", handover("0.6.1"));
    apply_answer = update::ApplyResult::reverted("the new version did not answer");
    task.apply = [this](update::Plan) -> boost::asio::awaitable<update::ApplyResult> {
        // Reports a revert although the link now names 0.6.1. The clean-up must therefore look at
        // where current really points and not trust the reported outcome.
        EXPECT_TRUE(update::switch_link(s.root / "current", s.root / "versions" / "0.6.1"));
        co_return apply_answer;
    };
    ASSERT_FALSE(answer());
    EXPECT_EQ(read_task_result(task_result_path(s.root))->state, TaskState::RolledBack);
    // Checks a file inside the folder, since an emptied folder would break the install as well.
    EXPECT_TRUE(fs::exists(s.root / "versions" / "0.6.1" / "tessaline-core"));
}

struct TaskRefusalCase {
    const char* name;
    // the servers of the install: program name and answer to /api/update/local
    std::vector<std::pair<std::string, std::string>> servers;
    // Expected word for word in the returned error, in the result file and in the log.
    std::string reason;
};

class UpdateTaskRefusal : public UpdateTask, public ::testing::WithParamInterface<TaskRefusalCase> {};

TEST_P(UpdateTaskRefusal, IsWrittenOnceAndLogged) {
    // Holds the servers for the whole test; a StandIn that goes away takes its process with it,
    // and the task would then find no server.
    std::vector<StandIn> running;
    for (const auto& [name, local] : GetParam().servers) running.push_back(serve(name, local));
    LogCapture log(test_support::kPlatformLog);
    auto answered = answer();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message(), GetParam().reason);
    EXPECT_EQ(result_text(), refused_text(GetParam().reason));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO asked to install 0.6.1", "WARN update refused: " + GetParam().reason}));
    // A refusal comes before the swap: no plan is applied, current stays where it was and no
    // folder for 0.6.1 is left.
    EXPECT_FALSE(applied_plan);
    EXPECT_FALSE(fs::exists(s.root / "versions" / "0.6.1"));
    EXPECT_EQ(fs::read_symlink(s.root / "current"), fs::path("versions") / "0.6.0");
}

// The request is for 0.6.1 throughout. AnotherVersion has a server that wants 0.6.2, so the two do
// not agree. In the last case one server names a blocker and the other hangs up; the blocker's
// message is the reason given, as it says more than the missing answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTaskRefusal,
    ::testing::Values(
        TaskRefusalCase{"NoServer", {}, "no server runs from this install, so none asked for an update"},
        TaskRefusalCase{"AnotherVersion", {{"tessaline-core", handover("0.6.2")}}, "the running server did not ask for 0.6.1"},
        TaskRefusalCase{"NoAnswer", {{"tessaline-core", "hang-up"}}, "the running server did not answer"},
        TaskRefusalCase{"BlockerThenSilence",
                    {{"tessaline-core", handover("0.6.1", R"({"code":"job-active","message":"a job is running or paused"})")},
                     {"tessaline-app", "hang-up"}},
                    "a job is running or paused"}),
    [](const ::testing::TestParamInfo<TaskRefusalCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateTask, AMalformedRequestIsAnsweredWithNulls) {
    // Replaces the request from SetUp. The version alone would be sound, but one bad member spoils
    // the request, so the result has null for both.
    write_file(s.data / "update" / "staging" / "request.json", R"({"id":"not an id","version":"0.6.1"})");
    LogCapture log(test_support::kPlatformLog);
    auto answered = answer();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message(), "request: malformed id");
    EXPECT_EQ(result_text(),
              "{\n  \"id\": null,\n  \"version\": null,\n  \"state\": \"refused\",\n  \"reason\": \"request: malformed id\"\n}");
    // Such a result answers no waiting server.
    EXPECT_EQ(read_task_result(task_result_path(s.root)), std::nullopt);
    // There is no "asked to install" line, because the request is refused before its version is
    // accepted.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN update refused: request: malformed id"}));
}

TEST_F(UpdateTask, AResultThatCannotBeWrittenIsLoggedAndTheTaskGoesOn) {
    // A folder with something in it stands where the file should go, so the result cannot be moved
    // into place.
    fs::create_directories(task_result_path(s.root) / "in-the-way");
    LogCapture log(test_support::kPlatformLog);
    auto answered = answer();
    ASSERT_FALSE(answered);
    // No server runs, so the task still reaches its usual refusal. The first two lines are the
    // request and that refusal; the failed write comes third and does not cut the task short.
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.lines()[2].starts_with(fmt::format("ERROR cannot write {}: ", task_result_path(s.root).string())))
        << log.lines()[2];
}

// The whole task with the real apply step and the service as the target: the
// played service manager's stop ends the running stand-in and its start runs
// a stand-in from the folder current names, answering health with the
// version the test gives that folder.
struct WholeTask : UpdateTask {
    // From a version folder's name to the version its server reports. Changing one entry plays a
    // release that starts but answers as something else.
    std::map<std::string, std::string> reports{{"0.6.0", "0.6.0"}, {"0.6.1", "0.6.1"}};
    // The server running now. Resetting it ends the process, and a start puts the next one in its
    // place.
    std::optional<StandIn> serving;
    // Taken from the first server and used again for each later one, because the plan's health
    // check keeps asking on the port it found at the start.
    std::uint16_t port = 0;
    platform::RecordingSystemTools tools;
    std::optional<TaskRestartHandler> handler;
    test_support::Launcher launcher;

    void SetUp() override {
        // The base goes first: it stages the release and sets the faked apply step, which is
        // replaced at the end of this method.
        UpdateTask::SetUp();
        serving = serve("tessaline-core", handover("0.6.1"));
        port = platform::listening_ports_of_process(serving->pid()).at(0);
        services.on_stop = [this] { launcher.run([this] { serving.reset(); }); };
        services.on_start = [this] {
            launcher.run([this] {
                // Resolves the link at the moment of the start, so the same function serves the
                // swap and the roll back: after the switch it finds 0.6.1, after the switch back
                // 0.6.0.
                auto folder = fs::canonical(s.root / "current");
                // The port is fixed here, so the earlier server must have been stopped or
                // listening would fail. The restarted server asks for "none", which matches no
                // release.
                serving = test_support::start_node_as(folder, "tessaline-core",
                                                      {"-e", kServerScript, handover("none"),
                                                       reports.at(folder.filename().string()), std::to_string(port)});
                EXPECT_TRUE(serving->wait_for_prefix("port ")) << serving->error_output();
            });
        };
        // Takes the system's layer and replaces the parts that would change the machine: services,
        // firewall and scheduler.
        RestartLayer layer = RestartLayer::system();
        layer.services = &services;
        layer.firewall = &tools;
        layer.scheduler = &tools;
        handler.emplace(std::move(layer));
        task.apply = [this](update::Plan plan) -> boost::asio::awaitable<update::ApplyResult> {
            // Copied before the timings are changed, so applied_plan still shows what the task
            // itself decided.
            applied_plan = plan;
            // Short enough for a test, and set on the local copy of the plan alone.
            plan.timings = {std::chrono::milliseconds(10'000), std::chrono::milliseconds(1'500),
                            std::chrono::milliseconds(300), std::chrono::milliseconds(100)};
            // A real HTTP request to the node server, so the version is compared with what the
            // running process says.
            update::HealthRequest health = [this](std::uint16_t p) { return request_health(p); };
            co_return co_await update::apply_plan(plan, *handler, health);
        };
    }
};

TEST_F(WholeTask, AHealthyNewVersionIsInstalledAndTheOlderOnesPruned) {
    fs::create_directories(s.root / "versions" / "0.5.9");
    auto answered = answer();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(read_task_result(task_result_path(s.root))->state, TaskState::Installed);
    EXPECT_EQ(fs::canonical(s.root / "current"), fs::canonical(s.root / "versions" / "0.6.1"));
    EXPECT_TRUE(fs::exists(s.root / "versions" / "0.6.0"));
    EXPECT_FALSE(fs::exists(s.root / "versions" / "0.5.9"));
    ASSERT_TRUE(serving);
    // The task must leave a server running, not just a switched link. By now this is the process
    // started from 0.6.1.
    EXPECT_TRUE(serving->running());
    EXPECT_TRUE(update::load_update_settings(update_settings_path(s.root)).failed.empty());
}

TEST_F(WholeTask, ANewVersionAnsweringAnotherVersionIsRolledBackAndRecorded) {
    // The plan expects 0.6.1, but the server in that folder reports 0.6.2. It starts and answers,
    // so the differing version is what brings about the roll back.
    reports["0.6.1"] = "0.6.2";
    auto answered = answer();
    ASSERT_FALSE(answered);
    auto result = read_task_result(task_result_path(s.root));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, TaskState::RolledBack);
    EXPECT_EQ(result->reason, answered.error().message());
    EXPECT_EQ(fs::canonical(s.root / "current"), fs::canonical(s.root / "versions" / "0.6.0"));
    EXPECT_FALSE(fs::exists(s.root / "versions" / "0.6.1"));
    // The failure goes into the install's own settings file, under the version that was asked for
    // and not the 0.6.2 it reported.
    auto failed = update::load_update_settings(update_settings_path(s.root)).failed;
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].version, "0.6.1");
    // The old version serves again.
    ASSERT_TRUE(serving);
    EXPECT_TRUE(serving->running());
}

// A plan can carry strategies of other platforms, and this handler takes the Windows task
// strategy. For the others it answers with an error naming the kind of strategy; the unit or label
// inside, such as "x", does not appear in the text.
TEST(TaskRestartHandler, RefusesEveryOtherStrategy) {
    TaskRestartHandler handler(RestartLayer::system());
    update::Plan plan;
    plan.strategy = update::SystemdStrategy{"tessaline.service"};
    EXPECT_EQ(handler.stop(plan).error(), "the systemd strategy is not supported yet");
    EXPECT_EQ(handler.start(plan).error(), "the systemd strategy is not supported yet");
    plan.strategy = update::LaunchdStrategy{"x"};
    EXPECT_EQ(handler.stop(plan).error(), "the launchd strategy is not supported yet");
}

}  // namespace
}  // namespace tessaline
