/*
 * Compares a job with the machine state in the context and collects the findings as warnings, each
 * with a kind, a message and detail members. check_job first reduces the recipe to a link height
 * and a surface map, then runs its checks in a fixed order, all appending to one list. The travel,
 * link-depth and surface-map checks add nothing when an input they need is absent, while a missing
 * estimate or height setting is itself a warning. check_fingerprint hashes the list in the order
 * it is given, so moving a check within check_job can change the fingerprint of an unchanged job.
 */
#include "history/job_check.hpp"

#include "history/block_error_reasons.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include <cnc/gcode/js.hpp>
#include <fmt/format.h>
#include <tessaline/job/product_writer.hpp>
#include <tessaline/json/writer.hpp>

namespace tessaline::history {
namespace {

// Travel, link-height and work-zero comparisons allow for the rounding of
// reported positions.
constexpr double kTravelTolerance = 0.01;
constexpr double kLinkTolerance = 0.01;
constexpr double kWorkZeroTolerance = 0.001;

// JSON has no form for infinity or NaN, so these become null; the member itself stays in the
// detail.
json::Value detail_number(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(); }

struct RecipeFacts {
    std::optional<double> link_machine_z;  // present when the recipe repeats in a grid
    std::optional<std::string> map;        // the first surface-map operation's map
};

RecipeFacts recipe_facts(const job::Recipe& recipe) {
    RecipeFacts facts;
    auto operations = job::parse_operation_params(recipe);
    // A recipe that does not parse leaves both facts empty, which turns off the link and
    // surface-map checks of check_job instead of failing the whole check.
    if (!operations) return facts;
    for (const auto& operation : *operations) {
        if (const auto* grid = std::get_if<job::GridParams>(&operation.params)) {
            // A height once set is not replaced by later grids, so one recipe gives at most one
            // set of link warnings.
            if (!facts.link_machine_z) facts.link_machine_z = grid->link.machine_z;
        } else if (const auto* surface = std::get_if<job::SurfaceMapParams>(&operation.params)) {
            if (!facts.map) facts.map = surface->map;
        }
    }
    return facts;
}

// Adds the offset (machine minus work) to the program's bounds to get machine positions, which
// must lie between -travel and 0 on each axis. Without homing, bounds, travel or offset there is
// nothing to compare, and no warning is given.
void check_travel(const job::Job& job, const JobCheckContext& context, std::vector<job::Warning>& out) {
    if (!job.product || !job.product->bounds || !context.homed || !context.travel || !context.offset) return;
    const job::Bounds& bounds = *job.product->bounds;
    struct Axis {
        const char* name;
        double min, max, offset, travel;
    } axes[] = {
        {"X", bounds.min.x, bounds.max.x, context.offset->x, context.travel->x},
        {"Y", bounds.min.y, bounds.max.y, context.offset->y, context.travel->y},
        {"Z", bounds.min.z, bounds.max.z, context.offset->z, context.travel->z},
    };
    for (const Axis& axis : axes) {
        const char* side = nullptr;
        double overshoot = 0;
        // With max 120 and offset -100 the tool reaches machine position 20, an overshoot of 20.
        // This side is tested first, so an axis that is too long on both sides gives one warning,
        // for the positive side.
        if (axis.max + axis.offset > kTravelTolerance) {
            side = "positive";
            overshoot = axis.max + axis.offset;
        } else if (axis.min + axis.offset < -axis.travel - kTravelTolerance) {
            // With min -5, offset -300 and travel 300 the tool reaches -305, which is below
            // -300.01, and the overshoot is -300 - (-305) = 5. The tolerance decides only whether
            // to warn; it is not taken off the overshoot.
            side = "negative";
            overshoot = -axis.travel - (axis.min + axis.offset);
        }
        if (!side) continue;
        json::Object detail;
        detail.emplace("axis", axis.name);
        detail.emplace("side", side);
        detail.emplace("overshoot", detail_number(overshoot));
        out.push_back(new_check_warning(
            "outOfTravel", fmt::format("The job goes {:.3f} mm past the machine's travel on {}.", overshoot, axis.name),
            detail));
    }
}

// Where the links run against the work, in machine Z: known only with the
// work offset. The program's top is the highest Z the product reaches.
struct LinkDepth {
    std::optional<double> work_zero;    // set when the links run below the work zero
    std::optional<double> program_top;  // set when they run below the program's top instead
    bool goes_down() const { return work_zero || program_top; }
};

// Sets at most one of the two references. The work zero is tested first and needs no product. With
// the work offset at Z-50, a link at Z-60 sets work_zero to -50. A link at Z-48 passes that test,
// but if the program's top is work Z5, which is machine Z-45, it sets program_top to -45.
LinkDepth link_depth(double link_z, const job::Job& job, const JobCheckContext& context) {
    LinkDepth depth;
    if (!context.offset) return depth;
    const double zero = context.offset->z;
    if (link_z < zero - kLinkTolerance) {
        depth.work_zero = zero;
    } else if (job.product && job.product->bounds) {
        const double top = job.product->bounds->max.z + zero;
        if (link_z < top - kLinkTolerance) depth.program_top = top;
    }
    return depth;
}

std::string machine_z_text(double z) { return cnc::gcode::format_compact_number(z, 3); }

// `recipe` is the link height in machine Z. Past the first line the reference lies above it by
// more than the tolerance, so the depth is positive: a link at Z-60 against a work zero at Z-50
// runs 10 mm below.
void check_link_depth(double recipe, const LinkDepth& depth, std::vector<job::Warning>& out) {
    if (!depth.goes_down()) return;
    const bool below_zero = depth.work_zero.has_value();
    const double reference = below_zero ? *depth.work_zero : *depth.program_top;
    json::Object detail;
    detail.emplace("recipe", detail_number(recipe));
    // The member is named after the reference used, so the two kinds of warning differ in the
    // shape of their detail.
    detail.emplace(below_zero ? "workZero" : "programTop", detail_number(reference));
    detail.emplace("depth", detail_number(reference - recipe));
    const std::string height = cnc::gcode::js_number_to_string(recipe);
    if (below_zero) {
        out.push_back(new_check_warning(
            "linkBelowWorkZero",
            fmt::format("The links between pieces run at Z{} in machine coordinates, {:.3f} mm below the work zero "
                        "(Z{}): the tool would move through the stock between pieces.",
                        height, reference - recipe, machine_z_text(reference)),
            detail));
    } else {
        out.push_back(new_check_warning(
            "linkBelowProgramTop",
            fmt::format("The links between pieces run at Z{} in machine coordinates, {:.3f} mm below the highest "
                        "point of the program (Z{}): the tool moves between pieces lower than the program itself "
                        "goes.",
                        height, reference - recipe, machine_z_text(reference)),
            detail));
    }
}

// The word letters GRBL 1.1 reads; it refuses any other with error:20.
bool has_letter_grbl_lacks(std::string_view text) {
    static constexpr std::string_view kGrblLetters = "FGIJKLMNPRSTXYZ";
    // Text in parentheses, or after a semicolon outside them, is comment and does not count. A
    // stray closing parenthesis cannot take the depth below zero, and one left open hides the rest
    // of the line. "G1 X5 E2" gives true because of the E, "g1 x5 (E2)" gives false.
    int depth = 0;
    for (const char ch : text) {
        if (ch == ';' && depth == 0) break;
        if (ch == '(') ++depth;
        if (ch == ')' && depth > 0) --depth;
        if (depth > 0 || ch == ')') continue;
        // Folds ASCII letters only; digits, signs and other bytes stay as they are and fail the
        // range test below.
        const char upper = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
        if (upper >= 'A' && upper <= 'Z' && kGrblLetters.find(upper) == std::string_view::npos) return true;
    }
    return false;
}

// The analysis predicts GRBL's answer; the connected firmware answers some
// lines with a code of its own: FluidNC reads every letter and refuses one
// no command of the line uses as unused words (error:36).
std::uint32_t firmware_error_code(CheckFirmware firmware, std::uint32_t grbl_code, std::string_view text) {
    // A code 20 on a line without such a letter has another cause and keeps its number, as does
    // every code for Grbl and grblHAL.
    if (firmware == CheckFirmware::FluidNC && grbl_code == 20 && has_letter_grbl_lacks(text)) return 36;
    return grbl_code;
}

// One warning per refused line the analysis lists, then one for those it
// only counts.
void check_refused_lines(const job::Analysis& analysis, CheckFirmware firmware, std::vector<job::Warning>& out) {
    if (!analysis.refused_lines) return;
    const job::RefusedLines& refused = *analysis.refused_lines;
    for (const job::RefusedLine& line : refused.lines) {
        const std::uint32_t code = firmware_error_code(firmware, line.error, line.text);
        json::Object detail;
        detail.emplace("line", line.line);
        detail.emplace("text", line.text);
        detail.emplace("error", static_cast<std::uint64_t>(code));
        // Looked up with the translated code, so the text belongs to the error number shown. When
        // the reason is empty, the message gives the number alone.
        const std::string_view reason = block_error_reason(code);
        out.push_back(new_check_warning(
            "refusedLine",
            reason.empty()
                ? fmt::format("The controller will refuse line {} ({}) with error:{}.", line.line, line.text, code)
                : fmt::format("The controller will refuse line {} ({}): {} (error:{}).", line.line, line.text, reason,
                              code),
            detail));
    }
    // The test also guards the unsigned subtraction, which would wrap if fewer lines were counted
    // than listed. With 25 counted and 20 listed, the message speaks of 5 more lines.
    if (refused.count > refused.lines.size()) {
        const std::uint64_t more = refused.count - refused.lines.size();
        json::Object detail;
        detail.emplace("count", more);
        out.push_back(new_check_warning(
            "moreRefusedLines",
            fmt::format("The controller will refuse {} more {} of this program.", more, more == 1 ? "line" : "lines"),
            detail));
    }
}

// A move on one axis is enough. X10.0005 against a probed X10 is within the tolerance, X10.002 is
// a move.
bool work_zero_moved(const WorkZero& now, const job::ProbedWith& probed) {
    // Another coordinate system counts as moved even when its offset is the same.
    if (now.wcs != probed.wcs) return true;
    // A difference that is not a number compares false and so does not count.
    return std::fabs(now.offset.x - probed.wco.x) > kWorkZeroTolerance ||
           std::fabs(now.offset.y - probed.wco.y) > kWorkZeroTolerance ||
           std::fabs(now.offset.z - probed.wco.z) > kWorkZeroTolerance;
}

}  // namespace

job::Warning new_check_warning(std::string kind, std::string message, const json::Value& detail) {
    job::Warning warning;
    warning.kind = std::move(kind);
    warning.message = std::move(message);
    if (const json::Object* members = detail.if_object()) {
        for (const auto& [name, value] : *members) warning.extra.emplace(name, value);
    }
    return warning;
}

json::Value warning_to_json(const job::Warning& warning) { return job::warning_value(warning); }

std::vector<std::string> recipe_surface_maps(const job::Recipe& recipe) {
    std::vector<std::string> names;
    auto operations = job::parse_operation_params(recipe);
    if (!operations) return names;
    for (const auto& operation : *operations) {
        // A map used by two operations is listed twice, whereas recipe_facts keeps only the first
        // operation's map.
        if (const auto* surface = std::get_if<job::SurfaceMapParams>(&operation.params)) names.push_back(surface->map);
    }
    return names;
}

// `recipe_map` is taken as the record of the map that the recipe's first surface-map operation
// names. Nothing here compares the two, so the caller must pass the matching one.
std::vector<job::Warning> check_job(const job::Job& job, const JobCheckContext& context,
                                    const std::optional<job::SurfaceMap>& recipe_map) {
    std::vector<job::Warning> out;
    const RecipeFacts facts = recipe_facts(job.recipe);

    if (context.alarm) {
        out.push_back(new_check_warning(
            "alarm", "The machine is in alarm: unlock it or home it before the job starts.", json::Value()));
    }

    check_travel(job, context, out);

    if (facts.link_machine_z) {
        const double recipe = *facts.link_machine_z;
        // Worked out before the messages because their verb depends on it. check_link_depth gets
        // the same result, so the wording and the depth warning agree.
        const LinkDepth depth = link_depth(recipe, job, context);
        // Only a link known to stay at or above everything the program
        // reaches rises to its height; one below it is said to run there.
        const std::string_view verb = depth.goes_down() ? "run at" : "rise to";
        // This does not stop the link checks below, so a machine that has not homed can get their
        // warnings as well, while check_travel stays silent until it has.
        if (!context.homed) {
            out.push_back(new_check_warning(
                "notHomed",
                fmt::format("The machine has not homed since it was switched on: the links between pieces {} a "
                            "machine height that means nothing yet.",
                            verb),
                json::Value()));
        }
        if (!context.link_z_setting) {
            json::Object detail;
            detail.emplace("recipe", detail_number(recipe));
            out.push_back(new_check_warning(
                "linkZNotSet",
                fmt::format("No safe height is set for this machine: the links {} Z{} in machine coordinates.", verb,
                            cnc::gcode::js_number_to_string(recipe)),
                detail));
        } else if (std::fabs(*context.link_z_setting - recipe) > std::numeric_limits<double>::epsilon()) {
            // The threshold is about 2.2e-16, not the 0.01 of the depth check, so a setting of -5
            // against a recipe of -5.001 is reported.
            const double setting = *context.link_z_setting;
            json::Object detail;
            detail.emplace("recipe", detail_number(recipe));
            detail.emplace("setting", detail_number(setting));
            out.push_back(new_check_warning(
                "linkZChanged",
                fmt::format("The links {} Z{} in machine coordinates; the machine's setting is now Z{}.", verb,
                            cnc::gcode::js_number_to_string(recipe), cnc::gcode::js_number_to_string(setting)),
                detail));
        }
        check_link_depth(recipe, depth, out);
    }

    if (facts.map && context.current_surface_map && context.current_surface_map->name != *facts.map) {
        json::Object recipe_map_detail;
        recipe_map_detail.emplace("map", *facts.map);
        // Null when no record of the recipe's map was passed; the warning itself needs only the
        // name from the recipe.
        recipe_map_detail.emplace("probedAt", recipe_map ? json::Value(recipe_map->probed_at) : json::Value());
        json::Object current_detail;
        current_detail.emplace("map", context.current_surface_map->name);
        current_detail.emplace("probedAt", json::Value(context.current_surface_map->probed_at));
        json::Object detail;
        detail.emplace("recipeMap", std::move(recipe_map_detail));
        detail.emplace("currentMap", std::move(current_detail));
        out.push_back(
            new_check_warning("newerSurfaceMap", "A newer surface map exists; this job uses an older one.", detail));
    }

    // Needs the map's own record, since probed_with holds the work zero to compare with. It does
    // not depend on the check above, so both map warnings can appear together.
    if (facts.map && recipe_map && context.work_zero && work_zero_moved(*context.work_zero, recipe_map->probed_with)) {
        json::Object detail;
        detail.emplace("map", *facts.map);
        out.push_back(
            new_check_warning("workZeroMoved", "The work zero moved since this surface map was probed.", detail));
    }

    // This also covers a job with no product at all, which check_travel and link_depth pass over
    // in silence.
    if (!job.product || !job.product->estimate) {
        out.push_back(new_check_warning("estimateUnavailable",
                                        "This job has no estimated time: its end time will not be shown.",
                                        json::Value()));
    }

    check_refused_lines(job.source.analysis, context.firmware, out);

    // Copied as they stand and placed last; nothing merges them with the warnings above.
    if (job.description) {
        for (const auto& warning : job.description->warnings) out.push_back(warning);
    }
    return out;
}

std::string check_fingerprint(std::uint64_t revision, std::string_view checksum,
                              const std::vector<job::Warning>& warnings) {
    // The array keeps the order of the warnings, so the same ones in another order hash
    // differently. Their messages count too: an overshoot that goes from 5.000 to 5.001 mm changes
    // the fingerprint although kind and axis stay the same.
    json::Array list;
    list.reserve(warnings.size());
    for (const auto& warning : warnings) list.push_back(warning_to_json(warning));
    json::Object document;
    document.emplace("checksum", std::string(checksum));
    // Together with the checksum, this keeps apart two states of a job that raise identical
    // warnings.
    document.emplace("revision", revision);
    document.emplace("warnings", std::move(list));
    job::Sha256 hash;
    hash.update(json::write_value(document));
    return hash.finish_hex();
}

}  // namespace tessaline::history
