/*
 * Checks the "job" setting and reads the stored one back through the same check, so both sides
 * agree on what is valid. The check explains a refusal with a sentence, which the reader drops.
 */
#include "machine/config/job_settings.hpp"

#include "machine/config/machine_settings.hpp"

#include <cmath>

namespace tessaline::machine {
namespace {

// Stricter than json_number: the text "5" is not a number here and gives nothing.
std::optional<double> finite_number(const json::Value* member) {
    if (!member || !member->is_number()) return std::nullopt;
    const double value = member->as_number().as_double();
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

}  // namespace

std::expected<JobSettings, std::string> check_job_settings(const json::Value& value) {
    const json::Value* version = value.find("version");
    // Only the presence and type of the version are tested; its value is not used, so 0 and 7 pass
    // alike.
    if (!version || !version->is_number() || !version->as_number().is_unsigned()) {
        return std::unexpected("The job setting has no version");
    }
    const auto link = finite_number(value.find("linkMachineZ"));
    if (!link) return std::unexpected("The job setting needs linkMachineZ, in mm");
    // A dwell of the wrong type becomes 0 and passes, whereas -1 or 61 is refused below.
    const double dwell = finite_number(value.find("spindleDwellSeconds")).value_or(0);
    if (dwell < 0 || dwell > 60) return std::unexpected("The spindle dwell goes from 0 to 60 seconds");
    return JobSettings{*link, dwell};
}

std::optional<JobSettings> read_job_settings(MachineConfigStore& store) {
    const auto stored = machine_setting_value(store, "job");
    if (!stored) return std::nullopt;
    auto checked = check_job_settings(*stored);
    return checked ? std::optional(*checked) : std::nullopt;
}

}  // namespace tessaline::machine
