#pragma once
// Heights of a probed surface between and around its points: bilinear inside
// the cells of the probing grid, the plane through the three nearest points
// where a cell is missing a corner or the points form no grid.

#include <array>
#include <optional>
#include <vector>

namespace tessaline::job {

struct SurfaceGrid {
    std::vector<double> xs;  // distinct rounded X values, ascending
    std::vector<double> ys;  // distinct rounded Y values, ascending
    // heights[j][i]: z of the last point that rounds to (xs[i], ys[j]).
    std::vector<std::vector<std::optional<double>>> heights;
};

struct SurfaceInterpolation {
    std::vector<std::array<double, 3>> points;  // the finite points, in map order
    std::optional<SurfaceGrid> grid;
    double spacing_x = 5.0;
    double spacing_y = 5.0;
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
};

struct Height {
    double height = 0.0;
    // How far the asked point lies outside the extent of the points (0 inside).
    double distance = 0.0;
};

// Rounds to 0.001, halves towards positive infinity.
double round_to_micron_grid(double value);

// None when fewer than three points have finite coordinates.
std::optional<SurfaceInterpolation> build_interpolation(const std::vector<std::array<double, 3>>& points);

std::optional<Height> height_at(const SurfaceInterpolation& interpolation, double x, double y);

}  // namespace tessaline::job
