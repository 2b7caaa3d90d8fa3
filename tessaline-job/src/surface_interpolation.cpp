/*
 * Builds a height model from probed points and answers the height at any XY position it can.
 * Points are sorted into a grid of distinct X and Y lines, with gaps allowed where nothing was
 * probed. A lookup first clamps the position to the probed bounds, then blends the four corners of
 * its cell. Where there is no grid or a corner is missing, it uses a plane through nearby points
 * instead.
 */
#include "tessaline/job/surface_interpolation.hpp"

#include <algorithm>
#include <cmath>


namespace tessaline::job {

// Rounds to thousandths with halves going up, also below zero, unlike std::round: 0.0625 gives
// 0.063 and -0.0625 gives -0.062.
double round_to_micron_grid(double value) {
    const double scaled = value * 1000.0;
    const double whole = std::floor(scaled);
    return scaled - whole >= 0.5 ? (whole + 1.0) / 1000.0 : whole / 1000.0;
}

namespace {

// Exact comparison is enough to merge equal lines because the values have been rounded first;
// std::unique needs them sorted.
std::vector<double> distinct_sorted(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// The value must be in the sorted list; otherwise this gives the place where it would be inserted.
std::size_t index_of(const std::vector<double>& values, double value) {
    return static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), value) - values.begin());
}

// Needs at least two sorted values. For 0, 10 and 15 the gap is 5.
double smallest_gap(const std::vector<double>& values) {
    double gap = values[1] - values[0];
    for (std::size_t k = 1; k + 1 < values.size(); ++k) gap = std::min(gap, values[k + 1] - values[k]);
    return gap;
}

// The cell that begins at or before the value; a value on the last grid line
// belongs to the last cell.
std::size_t cell_of(const std::vector<double>& lines, double value) {
    // Needs at least two lines. With lines at 0, 10 and 20, the value 10 falls in cell 1, and so
    // does 20, because the last cell is never tested but returned as the remainder.
    for (std::size_t k = 0; k + 3 <= lines.size(); ++k)
        if (value < lines[k + 1]) return k;
    return lines.size() - 2;
}

// NaN fails both comparisons and comes back unchanged.
double clamp_to(double value, double low, double high) {
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

}  // namespace

// Keeps the finite points and returns nothing if fewer than three remain, as a plane needs three.
// The grid is left out when the points share a single X or Y line.
std::optional<SurfaceInterpolation> build_interpolation(const std::vector<std::array<double, 3>>& all_points) {
    SurfaceInterpolation result;
    for (const auto& point : all_points)
        if (std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]))
            result.points.push_back(point);
    if (result.points.size() < 3) return std::nullopt;

    std::vector<double> xs;
    std::vector<double> ys;
    for (const auto& point : result.points) {
        xs.push_back(round_to_micron_grid(point[0]));
        ys.push_back(round_to_micron_grid(point[1]));
    }
    xs = distinct_sorted(std::move(xs));
    ys = distinct_sorted(std::move(ys));
    if (xs.size() >= 2 && ys.size() >= 2) {
        SurfaceGrid grid;
        grid.heights.assign(ys.size(), std::vector<std::optional<double>>(xs.size()));
        for (const auto& point : result.points) {
            const std::size_t i = index_of(xs, round_to_micron_grid(point[0]));
            const std::size_t j = index_of(ys, round_to_micron_grid(point[1]));
            // Rows follow Y and columns follow X. If two points round to the same place, the later
            // one wins; places without a point stay empty.
            grid.heights[j][i] = point[2];
        }
        result.spacing_x = smallest_gap(xs);
        result.spacing_y = smallest_gap(ys);
        // The lines are moved into the grid last, since the index lookups and gaps above still
        // read them.
        grid.xs = std::move(xs);
        grid.ys = std::move(ys);
        result.grid = std::move(grid);
    }

    // The bounds come from the unrounded points, so they can differ slightly from the outer grid
    // lines.
    result.min_x = result.max_x = result.points[0][0];
    result.min_y = result.max_y = result.points[0][1];
    for (const auto& point : result.points) {
        result.min_x = std::min(result.min_x, point[0]);
        result.max_x = std::max(result.max_x, point[0]);
        result.min_y = std::min(result.min_y, point[1]);
        result.max_y = std::max(result.max_y, point[1]);
    }
    return result;
}

// Takes and returns the map's own units. Outside the bounds the height is that of the nearest edge
// position, and distance tells how far away it is; inside, distance is zero.
std::optional<Height> height_at(const SurfaceInterpolation& in, double x, double y) {
    const double cx = clamp_to(x, in.min_x, in.max_x);
    const double cy = clamp_to(y, in.min_y, in.max_y);
    const double distance = std::sqrt((y - cy) * (y - cy) + (x - cx) * (x - cx));

    if (in.grid) {
        const SurfaceGrid& grid = *in.grid;
        const std::size_t i = cell_of(grid.xs, cx);
        const std::size_t j = cell_of(grid.ys, cy);
        const auto& z00 = grid.heights[j][i];
        const auto& z10 = grid.heights[j][i + 1];
        const auto& z01 = grid.heights[j + 1][i];
        const auto& z11 = grid.heights[j + 1][i + 1];
        if (z00 && z10 && z01 && z11) {
            // a and b are the fractions of the way across the cell. With corner heights 0, 1, 2
            // and 3 for z00, z10, z01 and z11, the middle has a = b = 0.5 and a height of 1.5.
            const double a = (cx - grid.xs[i]) / (grid.xs[i + 1] - grid.xs[i]);
            const double b = (cy - grid.ys[j]) / (grid.ys[j + 1] - grid.ys[j]);
            const double height =
                a * b * *z11 + ((1.0 - a) * b * *z01 + (a * (1.0 - b) * *z10 + (1.0 - a) * (1.0 - b) * *z00));
            return Height{height, distance};
        }
    }

    // The plane through the three nearest points that do not lie on one line.
    std::vector<std::array<double, 3>> nearest = in.points;
    auto squared = [&](const std::array<double, 3>& p) {
        return (p[0] - cx) * (p[0] - cx) + (p[1] - cy) * (p[1] - cy);
    };
    // The stable sort keeps points at equal distance in input order, so the choice of points is
    // repeatable.
    std::stable_sort(nearest.begin(), nearest.end(),
                     [&](const auto& a, const auto& b) { return squared(a) < squared(b); });
    const auto& p0 = nearest[0];
    const auto& p1 = nearest[1];
    const std::array<double, 3>* p2 = nullptr;
    for (std::size_t k = 2; k < nearest.size(); ++k) {
        const auto& q = nearest[k];
        const double cross = (q[1] - p0[1]) * (p1[0] - p0[0]) - (q[0] - p0[0]) * (p1[1] - p0[1]);
        // Cross is twice the signed area of the triangle; below 1e-5 the three points count as
        // lying on one line, and the next nearest is tried.
        if (!(std::fabs(cross) < 1e-5)) {
            p2 = &q;
            break;
        }
    }
    if (!p2) return std::nullopt;
    const double x0 = p0[0], y0 = p0[1], z0 = p0[2];
    const double x1 = p1[0], y1 = p1[1], z1 = p1[2];
    const double x2 = (*p2)[0], y2 = (*p2)[1], z2 = (*p2)[2];
    const double det = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
    if (det == 0.0) return std::nullopt;
    // Solves the plane for the clamped position. Through (0, 0, 0), (10, 0, 1) and (0, 10, 2), det
    // is 100 and the height at (5, 5) is 0 - (-50 - 100) / 100 = 1.5.
    const double height =
        z0 - ((cx - x0) * ((y1 - y0) * (z2 - z0) - (y2 - y0) * (z1 - z0)) -
              (cy - y0) * ((x1 - x0) * (z2 - z0) - (z1 - z0) * (x2 - x0))) /
                 det;
    return Height{height, distance};
}

}  // namespace tessaline::job
