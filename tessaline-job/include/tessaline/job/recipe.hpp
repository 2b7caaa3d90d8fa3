#pragma once
// The recipe: the ordered operations a job applies to its source program
// (repetition in a grid, squaring by rotation, correction by a surface map),
// the registry of the known operations and the checks that turn a recipe into
// checked parameters or into the one error that names its first problem.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaline/job/job_error.hpp"
#include "tessaline/job/points.hpp"
#include "tessaline/json/error.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::json {
class Writer;
}

namespace tessaline::job {

struct Operation {
    std::string type;
    std::uint32_t version = 0;
    std::string feature;
    json::Value params;  // kept exactly as received; read only when checked
    friend bool operator==(const Operation&, const Operation&) = default;
};

struct Recipe {
    std::uint32_t version = 1;
    std::vector<Operation> operations;
    friend bool operator==(const Recipe&, const Recipe&) = default;
};

// The order in which the builder visits the kept cells of a grid.
enum class GridOrder { RowsSerpentine, Rows, ColumnsSerpentine, Columns };
std::string_view grid_order_name(GridOrder order);

using Cell = std::array<std::uint32_t, 2>;  // column, row, both from 1

struct LinkParams {
    double machine_z = 0.0;
    double spindle_dwell_seconds = 0.0;
    friend bool operator==(const LinkParams&, const LinkParams&) = default;
};

struct GridParams {
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    double gap = 0.0;
    Xy pitch;
    std::vector<Cell> kept;
    GridOrder order = GridOrder::RowsSerpentine;
    LinkParams link;
    friend bool operator==(const GridParams&, const GridParams&) = default;
};

struct RotateParams {
    double degrees = 0.0;
    Xy pivot;
    std::optional<json::Value> measured;  // the app's own data, not interpreted
    friend bool operator==(const RotateParams&, const RotateParams&) = default;
};

inline constexpr double kDefaultArcTolerance = 0.002;

struct SurfaceMapParams {
    std::string map;  // the map's name: its sha256 in lower-case hexadecimal
    double arc_tolerance = kDefaultArcTolerance;
    friend bool operator==(const SurfaceMapParams&, const SurfaceMapParams&) = default;
};

// One checked operation; its type name is the registry's `type`.
struct OperationParams {
    std::variant<GridParams, RotateParams, SurfaceMapParams> params;

    std::string_view type_name() const;
    friend bool operator==(const OperationParams&, const OperationParams&) = default;
};

// The registry, in rank order: the only order in which operations may follow
// one another.
struct RegisteredOperation {
    std::string_view type;
    std::string_view feature;
    std::uint32_t version;
};
inline constexpr std::array<RegisteredOperation, 3> kOperationRegistry{{
    {"grid", "repeat_in_grid", 1},
    {"rotate", "squaring", 1},
    {"surfaceMap", "surface_map", 1},
}};

// Reads a recipe document under the version rule ("This recipe has no
// version." and the others); the operations are not checked.
[[nodiscard]] JobResult<Recipe> read_recipe_document(const json::Value& document);
// The record reader alone, as the job document reads its "recipe" member.
[[nodiscard]] json::Result<Recipe> read_recipe(const json::Value& value);

// The four passes: registry, order, feature, parameters.
[[nodiscard]] JobResult<std::vector<OperationParams>> parse_operation_params(const Recipe& recipe);

// The value form: objects in byte order of their names.
json::Value recipe_value(const Recipe& recipe);
// The text form: "version" then "operations", each operation "type",
// "version", "feature", "params"; the caller has written the member name.
void write_recipe(json::Writer& writer, const Recipe& recipe);

}  // namespace tessaline::job
