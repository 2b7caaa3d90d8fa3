/*
 * Reads recipes from JSON, writes them back, and turns the parameters of their operations into
 * typed values checked against their ranges. A document passes its version check before it is
 * decoded. parse_operation_params then goes over the operation list in passes, for known type and
 * version, order, feature and lastly parameters, so a fault found by an earlier pass hides those
 * of later ones. The fault functions return the text of the first broken rule, which ends up in an
 * InvalidParams error.
 */
#include "tessaline/job/recipe.hpp"

#include <cmath>
#include <limits>

#include "tessaline/job/records.hpp"

namespace tessaline::job {

namespace {

// What "surfaceMap" parameters hold as read: a null tolerance is an absent one.
struct SurfaceMapParamsText {
    std::string map;
    // Optional, so that checked_params can see that no number was given and put in the default.
    std::optional<double> arc_tolerance;
};

auto json_record(json::tag<SurfaceMapParamsText>) {
    return json::Record<SurfaceMapParamsText>("SurfaceMapParams")
        .field("map", &SurfaceMapParamsText::map)
        .field("arcTolerance", &SurfaceMapParamsText::arc_tolerance)
        .deny_unknown();
}

}  // namespace

inline auto json_enum(json::tag<GridOrder>) {
    return json::Enumeration<GridOrder>{{"rowsSerpentine", GridOrder::RowsSerpentine},
                                        {"rows", GridOrder::Rows},
                                        {"columnsSerpentine", GridOrder::ColumnsSerpentine},
                                        {"columns", GridOrder::Columns}};
}
inline auto json_record(json::tag<LinkParams>) {
    return json::Record<LinkParams>("LinkParams")
        .field("machineZ", &LinkParams::machine_z)
        .field("spindleDwellSeconds", &LinkParams::spindle_dwell_seconds)
        .deny_unknown();
}
inline auto json_record(json::tag<GridParams>) {
    return json::Record<GridParams>("GridParams")
        .field("columns", &GridParams::columns)
        .field("rows", &GridParams::rows)
        .field("gap", &GridParams::gap)
        .field("pitch", &GridParams::pitch)
        .field("kept", &GridParams::kept)
        .field("order", &GridParams::order)
        .field("link", &GridParams::link)
        .deny_unknown();
}
inline auto json_record(json::tag<RotateParams>) {
    return json::Record<RotateParams>("RotateParams")
        .field("degrees", &RotateParams::degrees)
        .field("pivot", &RotateParams::pivot)
        .field("measured", &RotateParams::measured)
        .deny_unknown();
}
std::string_view grid_order_name(GridOrder order) {
    // Built once, on the first call, from the same table that pairs the JSON names with the
    // values, so the two cannot drift apart.
    static const auto names = json_enum(json::tag<GridOrder>{});
    return names.name(order);
}

// The indexes follow the order of the alternatives in params. Reordering those without changing
// the cases would give operations each other's names.
std::string_view OperationParams::type_name() const {
    switch (params.index()) {
        case 0: return "grid";
        case 1: return "rotate";
        default: return "surfaceMap";
    }
}

namespace {

// Returns a pointer into the registry itself, or null for an unknown type. rank_of depends on
// that.
const RegisteredOperation* registered(std::string_view type) {
    for (const RegisteredOperation& row : kOperationRegistry)
        if (row.type == type) return &row;
    return nullptr;
}

// The rank is the distance from the start of the registry, so row must point into it and not at a
// copy. The order of the registry's rows is thereby the order required of operations.
std::size_t rank_of(const RegisteredOperation* row) {
    return static_cast<std::size_t>(row - kOperationRegistry.data());
}

// The checks build on each other: columns and rows are bounded first, which keeps the later
// products and the list of kept cells small.
std::optional<std::string> grid_fault(const GridParams& grid) {
    if (grid.columns < 1 || grid.columns > 20 || grid.rows < 1 || grid.rows > 20)
        return "columns and rows go from 1 to 20";
    // Refuses 1 by 1, while 1 by 2 passes.
    if (std::uint64_t(grid.columns) * grid.rows < 2) return "a grid has at least two cells";
    if (grid.gap < 0.0) return "the gap is a distance, 0 or more";
    // A pitch of 0 is allowed. The test after this one takes the shift of the last column or row:
    // with 20 columns and a pitch of 1e308 it is 19 * 1e308, which overflows to infinity.
    if (grid.pitch.x < 0.0 || grid.pitch.y < 0.0) return "the pitch is a distance, 0 or more";
    // The farthest piece's shift must stay a number: past the largest double
    // it would be written as "Infinity" into the program and as null into the
    // job file, which then no longer reads.
    if (!std::isfinite((grid.columns - 1.0) * grid.pitch.x) || !std::isfinite((grid.rows - 1.0) * grid.pitch.y))
        return "the pitch is too large";
    if (grid.kept.empty()) return "at least one cell is kept";
    // Cells are numbered from 1, column first, so "3-2" is column 3 in row 2. The scan for repeats
    // is quadratic but bounded: a grid has at most 400 cells, and the loop stops at the first cell
    // that is outside or repeated.
    for (std::size_t k = 0; k < grid.kept.size(); ++k) {
        const Cell& cell = grid.kept[k];
        const std::string name = std::to_string(cell[0]) + "-" + std::to_string(cell[1]);
        if (cell[0] < 1 || cell[0] > grid.columns || cell[1] < 1 || cell[1] > grid.rows)
            return "cell " + name + " is not in the grid";
        for (std::size_t earlier = 0; earlier < k; ++earlier)
            if (grid.kept[earlier] == cell) return "cell " + name + " is kept twice";
    }
    // Written as a negated range so that NaN, for which each comparison is false, is refused as
    // well. The limits on the angle and the arc tolerance are written the same way.
    if (!(grid.link.spindle_dwell_seconds >= 0.0 && grid.link.spindle_dwell_seconds <= 60.0))
        return "the spindle dwell goes from 0 to 60 seconds";
    return std::nullopt;
}

std::optional<std::string> rotate_fault(const RotateParams& rotate) {
    if (!(std::fabs(rotate.degrees) <= 45.0)) return "the angle goes from -45 to 45 degrees";
    return std::nullopt;
}

bool is_map_name(std::string_view name) {
    // A SHA-256 digest is 32 bytes, two hexadecimal digits each. Upper-case digits are refused, so
    // a digest has just one accepted spelling.
    if (name.size() != 64) return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> surface_fault(const SurfaceMapParams& surface) {
    if (!is_map_name(surface.map)) return "the map is named by its sha256, in lower-case hexadecimal";
    if (!(surface.arc_tolerance >= 0.001 && surface.arc_tolerance <= 0.1))
        return "the arc tolerance goes from 0.001 to 0.1 mm";
    return std::nullopt;
}

// Decodes only the shape of the parameters. A failure becomes an InvalidParams error that names
// the operation and carries the decoder's message; ranges are left to the fault functions.
template <typename Params>
JobResult<Params> read_params(const Operation& operation) {
    auto params = json::from_value<Params>(operation.params);
    if (!params) return std::unexpected(invalid_params(operation.type, params.error().message));
    return std::move(*params);
}

// Types other than "grid" and "rotate" are read as a surface map, so the caller must have turned
// away unknown types first. parse_operation_params does that through the registry.
JobResult<OperationParams> checked_params(const Operation& operation) {
    std::optional<std::string> fault;
    OperationParams checked;
    if (operation.type == "grid") {
        auto grid = read_params<GridParams>(operation);
        if (!grid) return std::unexpected(std::move(grid.error()));
        // Runs before the move below, which may leave the kept cells of *grid empty.
        fault = grid_fault(*grid);
        checked.params = std::move(*grid);
    } else if (operation.type == "rotate") {
        auto rotate = read_params<RotateParams>(operation);
        if (!rotate) return std::unexpected(std::move(rotate.error()));
        fault = rotate_fault(*rotate);
        checked.params = std::move(*rotate);
    } else {
        auto text = read_params<SurfaceMapParamsText>(operation);
        if (!text) return std::unexpected(std::move(text.error()));
        SurfaceMapParams surface;
        surface.map = std::move(text->map);
        // The default goes in before the range check, so it has to meet the same limits as a given
        // tolerance.
        surface.arc_tolerance = text->arc_tolerance.value_or(kDefaultArcTolerance);
        fault = surface_fault(surface);
        checked.params = std::move(surface);
    }
    // A faulty value has already been moved into checked by now, but it is dropped here and only
    // the error leaves the function.
    if (fault) return std::unexpected(invalid_params(operation.type, *fault));
    return checked;
}

}  // namespace

// Decodes without a version check; read_recipe_document is the entry that makes one.
json::Result<Recipe> read_recipe(const json::Value& value) {
    return json::from_value<Recipe>(value);
}

JobResult<Recipe> read_recipe_document(const json::Value& document) {
    // Comes before decoding so that a recipe from a newer format is reported as newer, not as
    // unreadable because of fields this decoder does not know.
    auto version = read_document_version(document, "recipe");
    if (!version) return std::unexpected(std::move(version.error()));
    auto recipe = read_recipe(document);
    if (!recipe) return std::unexpected(unreadable_document("recipe", recipe.error().message));
    // Version 0 is read exactly as version 1.
    recipe->version = kNewestDocumentVersion;
    return std::move(*recipe);
}

// Returns one entry for each operation, in the recipe's order, or the first error and no entries.
// An empty list passes and gives an empty result.
JobResult<std::vector<OperationParams>> parse_operation_params(const Recipe& recipe) {
    std::vector<const RegisteredOperation*> rows;
    for (const Operation& operation : recipe.operations) {
        const RegisteredOperation* row = registered(operation.type);
        // The version has to match exactly, so an older one is refused just like a newer one.
        if (!row || operation.version != row->version) {
            JobError error;
            error.code = JobErrorCode::UnknownOperation;
            error.message = "This server does not know \"" + operation.type + "\" version " +
                            std::to_string(operation.version) + ". Update it to use it.";
            error = with_text(std::move(error), "type", operation.type);
            error = with_detail(std::move(error), "version", json::Value(operation.version));
            return std::unexpected(std::move(error));
        }
        // Keeps rows parallel to recipe.operations, which lets the later passes use one index for
        // both.
        rows.push_back(row);
    }

    for (std::size_t k = 1; k < rows.size(); ++k) {
        // Ranks must rise strictly, which covers order and repetition in one test: ranks 0, 2
        // pass, while 1, 0 and 1, 1 fail. Comparing neighbours is enough, since a strictly rising
        // list holds no repeats.
        if (rank_of(rows[k]) <= rank_of(rows[k - 1])) {
            std::string order;
            for (const RegisteredOperation& row : kOperationRegistry) {
                if (!order.empty()) order += ", ";
                order += row.type;
            }
            JobError error;
            error.code = JobErrorCode::OperationOrder;
            error.message = "This change is not valid (operations go in this order, each once: " + order + ").";
            return std::unexpected(std::move(error));
        }
    }

    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Operation& operation = recipe.operations[k];
        // The feature written in the recipe has to agree with the registry's, which is the one
        // that counts; the error's details carry the type and the feature that was given.
        if (operation.feature != rows[k]->feature) {
            JobError error;
            error.code = JobErrorCode::FeatureMismatch;
            error.message = "This change is not valid (\"" + std::string(rows[k]->type) + "\" belongs to " +
                            std::string(rows[k]->feature) + ", not " + operation.feature + ").";
            error = with_text(std::move(error), "type", std::string(rows[k]->type));
            error = with_text(std::move(error), "feature", operation.feature);
            return std::unexpected(std::move(error));
        }
    }

    std::vector<OperationParams> checked;
    checked.reserve(recipe.operations.size());
    for (const Operation& operation : recipe.operations) {
        auto params = checked_params(operation);
        if (!params) return std::unexpected(std::move(params.error()));
        checked.push_back(std::move(*params));
    }
    return checked;
}

json::Value recipe_value(const Recipe& recipe) { return json::to_value(recipe); }

void write_recipe(json::Writer& writer, const Recipe& recipe) { json::write(writer, recipe); }

}  // namespace tessaline::job
