/*
 * Checks a loaded job against the machine as it stands and queues background builds of its
 * product. The check turns the controller's text settings and positions into numbers, gathers them
 * with the hub's firmware, work zero and surface map in one context, and lets the history module
 * derive the warnings and a fingerprint from it. A value that is missing or unreadable is left out
 * of the context and does not fail the check. check_answer then turns the outcome into the reply
 * for the apps.
 */
#include "native/hub/jobs/job_check.hpp"

#include "history/job_check.hpp"
#include "job/job_store.hpp"
#include "machine/config/job_settings.hpp"
#include "native/hub/hub.hpp"

#include <tessaline/job/surface_map.hpp>

#include <charconv>
#include <cmath>

namespace tessaline::hub {

namespace {

// The whole text must be one finite number: "200.000" gives 200, while "", "200mm" and "inf" give
// none.
std::optional<double> number_text(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Axes after the third are ignored; one unreadable axis among the first three discards the whole
// position.
std::optional<job::Xyz> three_numbers(const std::optional<std::vector<std::string>>& texts) {
    if (!texts || texts->size() < 3) return std::nullopt;
    const auto x = number_text((*texts)[0]);
    const auto y = number_text((*texts)[1]);
    const auto z = number_text((*texts)[2]);
    if (!x || !y || !z) return std::nullopt;
    return job::Xyz{*x, *y, *z};
}

std::optional<double> finite_setting(const cc::SettingsMap& settings, std::string_view key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::nullopt : number_text(found->second);
}


}  // namespace

CheckOutcome check_loaded_job(const Hub& hub, const LoadedJob& job, std::string_view checksum) {
    const auto snapshot = read_controller_snapshot(hub);
    const auto& settings = snapshot.settings;
    // With $13=1 Grbl reports positions in inches, so they are scaled to millimetres; the travel
    // settings $130 to $132 are in millimetres already and stay unscaled.
    const auto inches = settings.find("$13");
    const double unit = inches != settings.end() && inches->second == "1" ? 25.4 : 1.0;

    history::JobCheckContext context;
    context.alarm = snapshot.status.state == "Alarm";
    switch (hub.port_events.firmware_identity.family) {
    case static_cast<std::uint8_t>(cc::FirmwareFamily::grblHAL): context.firmware = history::CheckFirmware::grblHAL; break;
    case static_cast<std::uint8_t>(cc::FirmwareFamily::FluidNC): context.firmware = history::CheckFirmware::FluidNC; break;
    default: break;
    }
    context.homed = snapshot.homed;
    const auto x = finite_setting(settings, "$130");
    const auto y = finite_setting(settings, "$131");
    const auto z = finite_setting(settings, "$132");
    // Travel is given for all three axes or not at all.
    if (x && y && z) context.travel = job::Xyz{*x, *y, *z};
    const auto machine = three_numbers(snapshot.status.machine_position);
    const auto work = three_numbers(snapshot.status.work_position);
    // The offset is machine minus work position: in inches, machine X -2 and work X 1 give -3 *
    // 25.4 = -76.2 mm.
    if (machine && work) {
        context.offset =
            job::Xyz{(machine->x - work->x) * unit, (machine->y - work->y) * unit, (machine->z - work->z) * unit};
    }
    // A "job" setting that does not check counts as none: only its writer
    // reports what is wrong with it.
    if (hub.config) {
        if (const auto settings = machine::read_job_settings(*hub.config)) context.link_z_setting = settings->link_machine_z;
    }
    const auto zero = work_zero_from_json(snapshot);
    context.work_zero = history::WorkZero{zero.wcs, zero.wco};

    // A map without a probing time is passed with time 0.
    if (auto name = machine_surface_map_name(hub)) {
        context.current_surface_map = history::CurrentSurfaceMap{std::move(*name), hub.autolevel.state.probed_at.value_or(0)};
    }
    std::optional<job::SurfaceMap> recipe_map;
    // Only the first map the recipe names is loaded, from the job store's folder; a recipe naming
    // none leaves recipe_map empty.
    if (const auto names = history::recipe_surface_maps(job.job.recipe); !names.empty()) {
        recipe_map = job::load_surface_map(hub.job_store.surface_maps_folder, names.front());
    }
    CheckOutcome outcome;
    outcome.warnings = history::check_job(job.job, context, recipe_map);
    // The warnings go into the fingerprint along with the revision and checksum, so check_job has
    // to run first.
    outcome.fingerprint = history::check_fingerprint(job.job.revision, checksum, outcome.warnings);
    return outcome;
}

json::Value check_answer(const CheckOutcome& check) {
    json::Array warnings;
    warnings.reserve(check.warnings.size());
    for (const auto& warning : check.warnings) warnings.push_back(history::warning_to_json(warning));
    return json::Value(json::Object{{"fingerprint", json::Value(check.fingerprint)},
                                    {"warnings", json::Value(std::move(warnings))}});
}

ProductBuildInput product_build_input(const Hub& hub, const LoadedJob& job) {
    return ProductBuildInput{job.job, job.source_program, job.source_analysis, hub.job_store};
}

// Without a loaded job nothing is queued. The request carries the job's id and revision, which
// tell what state of the job the build was for, and the planner settings as the controller reads
// at this moment.
void queue_product_validation(Hub& hub) {
    if (!hub.loaded_job) return;
    const auto& loaded = *hub.loaded_job;
    hub.work.product_builds.push_back(ProductBuildRequest{
        .job_id = loaded.job.id,
        .revision = loaded.job.revision,
        .input = product_build_input(hub, loaded),
        .settings = hub_planner_settings(hub, read_controller_snapshot(hub)),
        .requester = {},
    });
}

}  // namespace tessaline::hub
