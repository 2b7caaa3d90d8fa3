// The job check on the hub reads the machine setting "job" as its writer
// checks it: a stored value that the writer would refuse counts as no setting.

#include "native/hub/jobs/job_check.hpp"

#include "native/hub/hub.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <tessaline/job/recipe.hpp>
#include <tessaline/json/reader.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaline::hub {
namespace {

using testing::HubHarness;

// A 2x1 grid whose links rise to machine Z -5.
constexpr std::string_view kGridRecipe =
    R"({"version":1,"operations":[{"type":"grid","version":1,"feature":"repeat_in_grid","params":)"
    R"({"columns":2,"rows":1,"gap":1,"pitch":{"x":10,"y":0},"kept":[[1,1],[2,1]],"order":"rows",)"
    R"("link":{"machineZ":-5,"spindleDwellSeconds":0}}}]})";

// One stored setting and the link warnings it must lead to. The recipe's link height stays at -5,
// so the warning tells how the setting was read: none for the same height, linkZChanged for
// another one, linkZNotSet when the setting counts as absent.
struct SettingCase {
    std::string name;
    std::optional<std::string> setting;  // the stored "job" value; none: absent
    std::vector<std::string> link_warnings;
};

class JobCheckSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(JobCheckSettingTest, TheLinkHeightIsTheSettingAsItsWriterChecksIt) {
    HubHarness h;
    const auto program = h.store_program();
    if (GetParam().setting) {
        // The lock is held by this block alone and is released before the check below runs.
        auto held = h.config->lock();
        held.config().machine_settings.insert_or_assign("job", json::parse(*GetParam().setting).value());
    }
    job::Job job;
    job.id = "0b7e1f9c-5a51-4c1e-9d3b-6f0e6a3b2c11";
    job.revision = 1;
    job.recipe = job::read_recipe_document(json::parse(kGridRecipe).value()).value();
    // The job carries neither analysis and no product program; the check has to work from the
    // recipe and the stored source.
    const LoadedJob loaded{std::move(job), nullptr, nullptr, program, std::nullopt};

    const auto outcome = check_loaded_job(h.hub, loaded, program.sha256());
    std::vector<std::string> link_warnings;
    for (const auto& warning : outcome.warnings) {
        // Other warnings, such as the one for the absent estimate, are left out so that the table
        // depends on the link height alone.
        if (warning.kind.starts_with("linkZ")) link_warnings.push_back(warning.kind);
    }
    EXPECT_EQ(link_warnings, GetParam().link_warnings);
}

// The refused settings mostly hold the height -2, which differs from the recipe's -5. Had such a
// setting been read anyway, the answer would be linkZChanged instead of linkZNotSet. DwellAsText
// shows the limit of the refusal: a dwell that is text leaves the height in force, while the
// numbers 61 and -1 discard the whole setting.
INSTANTIATE_TEST_SUITE_P(
    Settings, JobCheckSettingTest,
    ::testing::Values(
        SettingCase{"Absent", std::nullopt, {"linkZNotSet"}},
        SettingCase{"SameHeight", R"({"version":1,"linkMachineZ":-5})", {}},
        SettingCase{"OtherHeight", R"({"version":1,"linkMachineZ":-2})", {"linkZChanged"}},
        SettingCase{"DwellAsText", R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":"5"})", {"linkZChanged"}},
        SettingCase{"DwellTooLong", R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":61})", {"linkZNotSet"}},
        SettingCase{"NegativeDwell", R"({"version":1,"linkMachineZ":-2,"spindleDwellSeconds":-1})", {"linkZNotSet"}},
        SettingCase{"NoVersion", R"({"linkMachineZ":-2})", {"linkZNotSet"}},
        SettingCase{"FractionalVersion", R"({"version":1.5,"linkMachineZ":-2})", {"linkZNotSet"}},
        SettingCase{"NoHeight", R"({"version":1})", {"linkZNotSet"}},
        SettingCase{"HeightAsText", R"({"version":1,"linkMachineZ":"-2"})", {"linkZNotSet"}},
        SettingCase{"NotAnObject", R"([1,-2])", {"linkZNotSet"}}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

// The controller's state "Alarm" reaches the check; any other state does not.
TEST(JobCheckAlarmTest, ACheckInAlarmSaysSoFirst) {
    HubHarness h;
    h.open_port();
    const auto program = h.store_program();
    job::Job job;
    job.id = "0b7e1f9c-5a51-4c1e-9d3b-6f0e6a3b2c11";
    job.revision = 1;
    const LoadedJob loaded{std::move(job), nullptr, nullptr, program, std::nullopt};
    // Runs the check anew at each call, so it sees the snapshot set just before. The kinds keep
    // their order, since the test is also about which warning comes first.
    const auto kinds = [&] {
        std::vector<std::string> out;
        for (const auto& warning : check_loaded_job(h.hub, loaded, program.sha256()).warnings) out.push_back(warning.kind);
        return out;
    };
    // The job has no analysis, so estimateUnavailable is expected in each state and serves as the
    // baseline that the alarm is added to.
    for (const char* state : {"Idle", "Hold", "Door"}) {
        h.set_snapshot([&](auto& s) { s.status.state = state; });
        EXPECT_EQ(kinds(), std::vector<std::string>{"estimateUnavailable"}) << state;
    }
    // The alarm must come before the baseline warning; comparing whole vectors fixes the order as
    // well as the content.
    h.set_snapshot([](auto& s) { s.status.state = "Alarm"; });
    EXPECT_EQ(kinds(), (std::vector<std::string>{"alarm", "estimateUnavailable"}));
}

}  // namespace
}  // namespace tessaline::hub
