/*
 * Checks which JSON values are accepted as job settings, which message refuses the others, and
 * what reading from the store makes of them. The check itself tells the reasons apart, while
 * reading from the store turns a missing and an invalid setting alike into no value.
 */
#include "machine/config/job_settings.hpp"

#include "config_fixture.hpp"

#include <gtest/gtest.h>

namespace tessaline::machine {
namespace {

using testing::parse_json;

// The version must be a whole number of 0 or more, so 1.0 and "1" are refused. A dwell that is
// missing or not a number counts as 0, but a number outside 0 to 60 is refused: 60 passes, 61 does
// not. The link height has no such default and must be a number.
TEST(JobSettings, Checks) {
    struct Case {
        const char* value;
        std::expected<JobSettings, std::string> checked;
    } cases[] = {
        {R"({"version":1,"linkMachineZ":-2})", JobSettings{-2, 0}},
        {R"({"version":0,"linkMachineZ":3.5,"spindleDwellSeconds":60})", JobSettings{3.5, 60}},
        {R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":0})", JobSettings{-2, 0}},
        {R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":"5"})", JobSettings{-2, 0}},
        {R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":null})", JobSettings{-2, 0}},
        {R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":61})",
         std::unexpected("The spindle dwell goes from 0 to 60 seconds")},
        {R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":-0.5})",
         std::unexpected("The spindle dwell goes from 0 to 60 seconds")},
        {R"({"linkMachineZ":-2})", std::unexpected("The job setting has no version")},
        {R"({"version":-1,"linkMachineZ":-2})", std::unexpected("The job setting has no version")},
        {R"({"version":1.0,"linkMachineZ":-2})", std::unexpected("The job setting has no version")},
        {R"({"version":"1","linkMachineZ":-2})", std::unexpected("The job setting has no version")},
        {R"([1])", std::unexpected("The job setting has no version")},
        {R"(null)", std::unexpected("The job setting has no version")},
        {R"({"version":1})", std::unexpected("The job setting needs linkMachineZ, in mm")},
        {R"({"version":1,"linkMachineZ":"-2"})", std::unexpected("The job setting needs linkMachineZ, in mm")},
    };
    for (const auto& c : cases) EXPECT_EQ(check_job_settings(parse_json(c.value)), c.checked) << c.value;
}

class StoredJobSettings : public testing::ConfigFixture {};

TEST_F(StoredJobSettings, AnInvalidStoredValueReadsAsAbsent) {
    MachineConfig config;
    make_store(config);
    EXPECT_EQ(read_job_settings(store()), std::nullopt);
    // This has a version but no linkMachineZ, so the check refuses it and the reader gives no
    // value.
    config.machine_settings["job"] = parse_json(R"({"version":1})");
    make_store(config);
    EXPECT_EQ(read_job_settings(store()), std::nullopt);
    config.machine_settings["job"] = parse_json(R"({"version":1,"linkMachineZ":-4,"spindleDwellSeconds":2})");
    // The store took its own copy of the configuration, so a changed one needs a new store to be
    // seen.
    make_store(config);
    EXPECT_EQ(read_job_settings(store()), (JobSettings{-4, 2}));
}

}  // namespace
}  // namespace tessaline::machine
