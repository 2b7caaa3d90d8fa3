/*
 * Tables that tie the JSON member names of the job documents to struct fields, one per record,
 * each used for reading and writing alike. A json_record overload is picked by its empty tag
 * argument, and because the tag names a type of tessaline::job, argument-dependent lookup finds
 * the overload only while it stands in that namespace. The tables nest: a Job reaches its Source,
 * which reaches the Analysis and its entries. Warnings take another path, a Codec specialization
 * over a record defined out of line. The quoted names are the stored format, so a C++ field can be
 * renamed freely but its string cannot.
 */
#pragma once
// How each document record of the job library is read and written as JSON:
// its member names, which may be absent, and in which order they are written.
// Other records (history, provenance) embed these as members of their own.

#include "tessaline/job/analysis.hpp"
#include "tessaline/job/description.hpp"
#include "tessaline/job/job.hpp"
#include "tessaline/job/points.hpp"
#include "tessaline/job/recipe.hpp"
#include "tessaline/job/surface_map.hpp"
#include "tessaline/json/record.hpp"

namespace tessaline::job::detail {
// A warning's extra members stand between its operation and its message.
const json::Record<Warning>& warning_record();
}  // namespace tessaline::job::detail

namespace tessaline::json {

// Must be declared before anything makes the compiler instantiate Codec<job::Warning>, so it
// stands ahead of the Description table whose warnings use it.
template <>
struct Codec<job::Warning> {
    template <class S>
    static bool read(S& s, job::Warning& out) {
        // The record comes by reference from one accessor, and its success or failure is passed on
        // unchanged.
        return job::detail::warning_record().read(s, out);
    }
    // Text goes straight to the writer here, while to_value builds a Value; a member added to
    // warnings has to appear in both forms.
    static void write(Writer& w, const job::Warning& warning);
    static Value to_value(const job::Warning& warning);
};

}  // namespace tessaline::json

namespace tessaline::job {

// The order of the field calls is the order of writing, here x before y.
inline auto json_record(json::tag<Xy>) {
    return json::Record<Xy>("Xy").field("x", &Xy::x).field("y", &Xy::y);
}
inline auto json_record(json::tag<Xyz>) {
    return json::Record<Xyz>("Xyz").field("x", &Xyz::x).field("y", &Xyz::y).field("z", &Xyz::z);
}
// Each corner is a nested Xyz object: bounds from (0, 0, -1) to (10, 5, 3) give a "min" with z -1
// and a "max" with x 10.
inline auto json_record(json::tag<Bounds>) {
    return json::Record<Bounds>("Bounds").field("min", &Bounds::min).field("max", &Bounds::max);
}

// The analysis and its records.
inline auto json_record(json::tag<Entry>) {
    // The scan gathers origin moves, home returns, work offset changes, expressions and machine
    // coordinates as entries of this form, so a change here alters all of those lists.
    return json::Record<Entry>("Entry").field("line", &Entry::line).field("text", &Entry::text);
}
inline auto json_record(json::tag<FirstPosition>) {
    return json::Record<FirstPosition>("FirstPosition")
        .field("x", &FirstPosition::x)
        .field("y", &FirstPosition::y)
        .field("line", &FirstPosition::line);
}
inline auto json_record(json::tag<ToolChange>) {
    return json::Record<ToolChange>("ToolChange").field("tool", &ToolChange::tool).field("line", &ToolChange::line);
}
inline auto json_record(json::tag<Spindle>) {
    return json::Record<Spindle>("Spindle")
        .field("driven", &Spindle::driven)
        .field("line", &Spindle::line)
        .field("direction", &Spindle::direction)
        .field("speed", &Spindle::speed);
}
inline auto json_record(json::tag<ProgramEnd>) {
    return json::Record<ProgramEnd>("ProgramEnd")
        .field("line", &ProgramEnd::line)
        .field("command", &ProgramEnd::command);
}
inline auto json_record(json::tag<RefusedLine>) {
    return json::Record<RefusedLine>("RefusedLine")
        .field("line", &RefusedLine::line)
        .field("text", &RefusedLine::text)
        .field("error", &RefusedLine::error);
}
// The count is kept beside the list because the list stops growing at its limit while counting
// goes on; it can therefore exceed the number of lines listed.
inline auto json_record(json::tag<RefusedLines>) {
    return json::Record<RefusedLines>("RefusedLines")
        .field("count", &RefusedLines::count)
        .field("lines", &RefusedLines::lines);
}
// The scan records a list that overflowed by its member name, so renaming a list here also means
// changing the name handed to record_entry. A document without "truncated" can still be read and
// keeps the field's default.
inline auto json_record(json::tag<Analysis>) {
    return json::Record<Analysis>("Analysis")
        .field("version", &Analysis::version)
        .field("units", &Analysis::units)
        .field("bounds", &Analysis::bounds)
        .field("firstPosition", &Analysis::first_position)
        .field("firstCut", &Analysis::first_cut)
        .field("tools", &Analysis::tools)
        .field("toolChanges", &Analysis::tool_changes)
        .field("spindle", &Analysis::spindle)
        .field("feedBeforeFirstCut", &Analysis::feed_before_first_cut)
        .field("originMoves", &Analysis::origin_moves)
        .field("homeReturns", &Analysis::home_returns)
        .field("workOffsetChanges", &Analysis::work_offset_changes)
        .field("expressions", &Analysis::expressions)
        .field("machineCoordinates", &Analysis::machine_coordinates)
        .field("relativeBeforeFirstPosition", &Analysis::relative_before_first_position)
        .field("programEnd", &Analysis::program_end)
        .field("truncated", &Analysis::truncated, json::defaulted)
        // Written only when a line is refused, so that the documents of
        // programs the controller takes whole keep their form.
        .field("refusedLines", &Analysis::refused_lines, json::defaulted | json::omit_empty);
}

// The recipe.
inline auto json_record(json::tag<Operation>) {
    // Absent params are accepted at this stage, since their content is examined only by
    // parse_operation_params.
    return json::Record<Operation>("Operation")
        .field("type", &Operation::type)
        .field("version", &Operation::version)
        .field("feature", &Operation::feature)
        .field("params", &Operation::params, json::defaulted);
}
// Version is not marked defaulted although the struct starts at 1: a missing version must not pass
// for version 1, and read_recipe_document has its own message for it.
inline auto json_record(json::tag<Recipe>) {
    return json::Record<Recipe>("Recipe")
        .field("version", &Recipe::version)
        .field("operations", &Recipe::operations);
}

// The description.
inline auto json_record(json::tag<Piece>) {
    return json::Record<Piece>("Piece")
        .field("piece", &Piece::piece)
        .field("cell", &Piece::cell)
        .field("offset", &Piece::offset)
        .field("lines", &Piece::lines)
        .no_array_form();
}
inline auto json_record(json::tag<Link>) {
    return json::Record<Link>("Link").field("after", &Link::after).field("lines", &Link::lines).no_array_form();
}
// Members not named here are collected in extra instead of being lost. Giving one of them a named
// field takes it out of extra, so code that looks for it there has to change too.
inline auto json_record(json::tag<Marker>) {
    return json::Record<Marker>("Marker")
        .field("type", &Marker::type)
        .field("version", &Marker::version)
        .field("line", &Marker::line)
        .field("piece", &Marker::piece)
        .field("sourceLine", &Marker::source_line)
        .rest(&Marker::extra);
}
inline auto json_record(json::tag<RuntimeAddition>) {
    return json::Record<RuntimeAddition>("RuntimeAddition")
        .field("kind", &RuntimeAddition::kind)
        .field("count", &RuntimeAddition::count)
        .no_array_form();
}
inline auto json_record(json::tag<Description>) {
    return json::Record<Description>("Description")
        .field("version", &Description::version)
        .field("pieces", &Description::pieces)
        .field("links", &Description::links)
        .field("markers", &Description::markers)
        .field("warnings", &Description::warnings)
        .field("runtimeAdditions", &Description::runtime_additions)
        .no_array_form();
}

// The job document.
inline auto json_record(json::tag<Device>) {
    return json::Record<Device>("Device")
        .field("deviceId", &Device::device_id)
        .field("deviceName", &Device::device_name);
}
inline auto json_record(json::tag<Source>) {
    return json::Record<Source>("Source")
        .field("version", &Source::version)
        .field("kind", &Source::kind)
        .field("sha256", &Source::sha256)
        .field("size", &Source::size)
        .field("lines", &Source::lines)
        .field("origin", &Source::origin, json::omit_empty)
        .field("generator", &Source::generator, json::omit_empty)
        .field("analysis", &Source::analysis);
}
// These words are the stored form of the state; a new enumerator needs a row here to have a text.
inline auto json_enum(json::tag<ProductState>) {
    return json::Enumeration<ProductState>{
        {"pending", ProductState::Pending}, {"ready", ProductState::Ready}, {"failed", ProductState::Failed}};
}
// Only state and engine are written unconditionally. The rest are left out while empty, so a
// pending product can consist of those two members alone.
inline auto json_record(json::tag<Product>) {
    return json::Record<Product>("Product")
        .field("state", &Product::state)
        .field("engine", &Product::engine)
        .field("checksum", &Product::checksum, json::omit_empty)
        .field("size", &Product::size, json::omit_empty)
        .field("lines", &Product::lines, json::omit_empty)
        .field("bounds", &Product::bounds, json::omit_empty)
        .field("estimate", &Product::estimate, json::omit_empty)
        .field("error", &Product::error, json::omit_empty);
}
// Context may be missing on reading but is still written, as it lacks omit_empty; updatedBy,
// product and description disappear from the text while unset.
inline auto json_record(json::tag<Job>) {
    return json::Record<Job>("Job")
        .field("version", &Job::version)
        .field("id", &Job::id)
        .field("revision", &Job::revision)
        .field("port", &Job::port)
        .field("name", &Job::name)
        .field("context", &Job::context, json::defaulted)
        .field("createdAt", &Job::created_at)
        .field("updatedAt", &Job::updated_at)
        .field("updatedBy", &Job::updated_by, json::omit_empty)
        .field("source", &Job::source)
        .field("recipe", &Job::recipe)
        .field("product", &Job::product, json::omit_empty)
        .field("description", &Job::description, json::omit_empty)
        .field("run", &Job::run);
}

// The surface map.
inline auto json_record(json::tag<ProbedWith>) {
    return json::Record<ProbedWith>("ProbedWith").field("wcs", &ProbedWith::wcs).field("wco", &ProbedWith::wco);
}
// Stricter than the other tables: a member not listed here fails the read, so a new one must be
// added to this table before documents may carry it.
inline auto json_record(json::tag<SurfaceMap>) {
    return json::Record<SurfaceMap>("SurfaceMap")
        .field("version", &SurfaceMap::version)
        .field("probedAt", &SurfaceMap::probed_at)
        .field("probedWith", &SurfaceMap::probed_with)
        .field("units", &SurfaceMap::units)
        .field("points", &SurfaceMap::points)
        .deny_unknown()
        .no_array_form();
}

}  // namespace tessaline::job
