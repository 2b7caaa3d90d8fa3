#pragma once
// The history's frozen copy of what a run executed: the job's identity, its
// source and product programs, its recipe and description as they ran, and
// where the run stopped. The embedded job-model documents are read back with
// no version check: a recorded recipe comes back as it was stored.

#include <cstdint>
#include <optional>
#include <string>

#include <tessaline/job/description.hpp>
#include <tessaline/job/recipe.hpp>
#include <tessaline/job/records.hpp>
#include <tessaline/json/record.hpp>

#include "history/history_record.hpp"

namespace tessaline::history {

struct RanSource {
    std::string sha256;
    std::uint64_t size = 0;
    std::uint64_t lines = 0;
    std::optional<json::Value> origin;
    friend bool operator==(const RanSource&, const RanSource&) = default;
};

struct RanProduct {
    std::string checksum;
    std::uint64_t size = 0;
    std::uint64_t lines = 0;
    std::optional<std::uint32_t> engine;
    friend bool operator==(const RanProduct&, const RanProduct&) = default;
};

struct StoppedAt {
    std::uint32_t piece = 1;
    std::uint64_t source_line = 0;
    std::uint64_t product_line = 0;
    friend bool operator==(const StoppedAt&, const StoppedAt&) = default;
};

struct RanJob {
    std::optional<std::string> id;
    std::uint64_t revision = 1;
    RanSource source;
    job::Recipe recipe;
    job::Description description;
    RanProduct product;
    std::optional<StoppedAt> stopped_at;
    friend bool operator==(const RanJob&, const RanJob&) = default;
};

// A run without a matching job, described by the program that ran alone:
// revision 1, that program as source and product, an empty recipe and one
// piece over all its lines.
RanJob ran_job_of_bare_program(const RunRecord& record);

// The optional members last in their record may be left off the array form.
inline auto json_record(json::tag<RanSource>) {
    return json::Record<RanSource>("RanSource")
        .field("sha256", &RanSource::sha256)
        .field("size", &RanSource::size)
        .field("lines", &RanSource::lines)
        .field("origin", &RanSource::origin, json::defaulted | json::omit_empty);
}
inline auto json_record(json::tag<RanProduct>) {
    return json::Record<RanProduct>("RanProduct")
        .field("checksum", &RanProduct::checksum)
        .field("size", &RanProduct::size)
        .field("lines", &RanProduct::lines)
        .field("engine", &RanProduct::engine, json::defaulted | json::omit_empty);
}
inline auto json_record(json::tag<StoppedAt>) {
    return json::Record<StoppedAt>("StoppedAt")
        .field("piece", &StoppedAt::piece)
        .field("sourceLine", &StoppedAt::source_line)
        .field("productLine", &StoppedAt::product_line);
}
inline auto json_record(json::tag<RanJob>) {
    return json::Record<RanJob>("RanJob")
        .field("id", &RanJob::id, json::omit_empty)
        .field("revision", &RanJob::revision)
        .field("source", &RanJob::source)
        .field("recipe", &RanJob::recipe)
        .field("description", &RanJob::description)
        .field("product", &RanJob::product)
        .field("stoppedAt", &RanJob::stopped_at, json::defaulted | json::omit_empty);
}

}  // namespace tessaline::history
