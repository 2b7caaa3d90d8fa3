/*
 * Turns loose probe data into the job model's records and fills each gap with a default, so
 * neither function has a way to report failure. The work zero built by the first has the type that
 * the second takes as its optional argument.
 */
#include "machine/autolevel/probe_records.hpp"

#include "machine/config/json_number.hpp"

#include <cmath>

namespace tessaline::hub {

job::ProbedWith work_zero_record(std::optional<std::string_view> wcs, std::span<const json::Value> values) {
    const auto offset = [&](std::size_t i) {
        if (i >= values.size()) return 0.0;
        const double n = machine::json_number(values[i]);
        // For example, the values "1.5" and "abc" give the offset 1.5, 0, 0: the second reads as
        // NaN and the third is not in the list.
        return std::isnan(n) ? 0.0 : n;
    };
    job::ProbedWith zero;
    zero.wcs = wcs && !wcs->empty() ? std::string(*wcs) : std::string("G54");
    zero.wco = {offset(0), offset(1), offset(2)};
    return zero;
}

job::SurfaceMap probe_frame_record(std::span<const job::Xyz> positions, std::uint64_t probed_at,
                                   const std::optional<job::ProbedWith>& probed_with) {
    job::SurfaceMap map;
    map.probed_at = probed_at;
    map.probed_with = probed_with ? *probed_with : job::ProbedWith{"G54", {}};
    map.units = "mm";
    map.points.reserve(positions.size());
    for (const auto& p : positions) map.points.push_back({p.x, p.y, p.z});
    return map;
}

}  // namespace tessaline::hub
