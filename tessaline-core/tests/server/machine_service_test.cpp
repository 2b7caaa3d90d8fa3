/*
 * Starts the machine service on a temporary data folder and checks the handles it returns, the
 * connection it remembers and the errors that end a start. A test prepares the folder, builds a
 * setup and calls start(), which gives its result before the io_context has run. After a
 * successful start, stop() sends the shutdown signal and drops the handle before it runs the
 * context. The failure cases share the fixture and run the context without a signal, which returns
 * only if no work is left.
 */
#include "server/machine_service.hpp"

#include "history/history_store.hpp"
#include "job/job_store.hpp"
#include "job/program_store.hpp"
#include "machine/config/connection.hpp"
#include "machine/config/machine_config.hpp"
#include "pairing/service.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace tessaline {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement.
    std::ofstream(path, std::ios::binary) << text;
}

// A configuration file as the store keeps it, which loads without a save,
// and a folder where the atomic writer puts its temporary file.
void block_configuration_saves(const fs::path& data) {
    // Loading from a folder without the file writes it, so this has to come before the obstacle
    // below.
    ASSERT_TRUE(machine::load_machine_config(data, std::nullopt));
    // The inner folder keeps the obstacle from being empty, so a plain remove would not clear it
    // either.
    fs::create_directories(data / "tessaline-config.json.tmp" / "in-the-way");
}

// One start of the machine service on a real data folder, stopped again
// before the test ends.
class MachineServiceStart : public ::testing::Test {
protected:
    testing::TempDir dir_;
    asio::io_context io_;
    ShutdownSignal signal_ = make_shutdown_signal();

    // Gives the service a fixed secret, server id and clock. The watch directory is named even
    // where the test has not created it, so the test decides by creating it whether a watch folder
    // exists.
    MachineServiceSetup setup(bool simulated = false) {
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        auto pairing = pairing::start_pairing(core, dir_.path() / "tessaline-core.json",
                                              [] { return std::int64_t{1'767'225'600'000}; }, io_.get_executor());
        MachineServiceSetup out;
        out.data_dir = dir_.path();
        out.pairing = std::move(pairing);
        out.simulated_machine = simulated;
        out.watch_directory = dir_.path() / "watched";
        return out;
    }

    Result<MachineServiceHandle> start(const MachineServiceSetup& setup) {
        return start_machine_service(io_.get_executor(), setup, signal_.receiver);
    }

    // The order matters: the signal is already sent when the tasks first run, and run() returns
    // once they have ended. A task that missed the signal would hang the test here.
    void stop(MachineServiceHandle& handle) {
        signal_.sender.send(true);
        handle = {};
        io_.run();
    }
};

TEST_F(MachineServiceStart, FillsEveryHandleTheNativeRoutesRead) {
    fs::create_directories(dir_.path() / "watched");
    auto handle = start(setup());
    ASSERT_TRUE(handle) << handle.error().chain();
    const NativeState& native = *handle->native;
    ASSERT_TRUE(native.config && native.programs && native.jobs && native.history);
    EXPECT_EQ(native.config->path(), dir_.path() / machine::kMachineConfigFileName);
    EXPECT_EQ(native.programs->folder(), dir_.path() / "programs");
    EXPECT_EQ(native.jobs->jobs_folder, dir_.path() / "jobs");
    EXPECT_EQ(native.watch_folder, dir_.path() / "watched");
    EXPECT_TRUE(native.clock);
    EXPECT_TRUE(fs::exists(dir_.path() / machine::kMachineConfigFileName));
    EXPECT_FALSE(machine::remembered_connection(*native.config));
    stop(*handle);
}

TEST_F(MachineServiceStart, TheSimulatorBecomesTheRememberedConnection) {
    auto handle = start(setup(true));
    ASSERT_TRUE(handle) << handle.error().chain();
    auto remembered = machine::remembered_connection(*handle->native->config);
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->port, "simulator");
    EXPECT_EQ(remembered->options, machine::PortOpenOptions{});
    stop(*handle);
}

TEST_F(MachineServiceStart, AWatchFolderThatIsMissingIsNone) {
    auto handle = start(setup());
    ASSERT_TRUE(handle) << handle.error().chain();
    // The missing folder is no error: the start succeeds and the handle just has no watch folder.
    EXPECT_FALSE(handle->native->watch_folder);
    stop(*handle);
}

// The simulator's failure case below relies on this: only its own save meets
// the file in the way.
TEST_F(MachineServiceStart, AConfigurationAsStoredIsNotSavedAgain) {
    block_configuration_saves(dir_.path());
    auto handle = start(setup());
    ASSERT_TRUE(handle) << handle.error().chain();
    stop(*handle);
}

// The three ways the start fails; each leaves no task running.
struct FailureCase {
    std::string name;
    bool simulated;
    std::function<void(const fs::path& data)> prepare;
    std::string expected;  // a part of the error's text
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class MachineServiceStartFailure : public MachineServiceStart, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MachineServiceStartFailure, EndsTheStartWithTheError) {
    const auto& c = GetParam();
    c.prepare(dir_.path());
    // Declared outside the block so that the program store stays open during the start; released
    // earlier, it would no longer be in use and the start would not fail.
    std::shared_ptr<job::ProgramStore> held;
    if (c.name == "ProgramStoreInUse") {
        auto store = job::create_program_store(dir_.path());
        ASSERT_TRUE(store);
        held = *store;
    }
    auto handle = start(setup(c.simulated));
    ASSERT_FALSE(handle);
    EXPECT_NE(handle.error().chain().find(c.expected), std::string::npos) << handle.error().chain();
    io_.run();  // nothing was started that would keep it running
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineServiceStartFailure,
    ::testing::Values(
        FailureCase{"UnreadableConfiguration", false,
                    [](const fs::path& data) { write_text(data / machine::kMachineConfigFileName, "{ not json"); },
                    "the machine configuration"},
        FailureCase{"SimulatorConnectionNotSaved", true,
                    [](const fs::path& data) {
                        // The stored file still loads, so the start gets as far as saving the
                        // simulator's connection and fails there, not at the read.
                        block_configuration_saves(data);
                    },
                    "remembering the simulator's connection: Is a directory"},
        FailureCase{"ProgramStoreInUse", false, [](const fs::path&) {}, "in use by another server"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessaline
