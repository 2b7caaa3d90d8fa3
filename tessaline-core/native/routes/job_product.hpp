#pragma once
// A job revision's product, built on the blocking pool whenever it is
// wanted and never kept as text while the job is edited: streamed to an app
// that downloads it (or its provenance), described after a change, and
// stored in the program store under its SHA-256 before a start, checked
// against the checksum the app saw.
//
// The build's inputs are the revision's source program, its analysis and
// recipe, and the lookup of its surface maps (in the job store's folder).

#include "job/program_store.hpp"

#include <tessaline/job/analysis.hpp>
#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/job_error.hpp>
#include <tessaline/job/planner.hpp>
#include <tessaline/job/product_builder.hpp>
#include <tessaline/job/recipe.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaline::native {

// The largest product stored: 1 GiB.
inline constexpr std::uint64_t kProductSizeLimit = 1073741824;

// What one build reads; a copy of a revision's parts, so that a build on
// the blocking pool holds the source program for as long as it runs.
struct ProductInputs {
    job::ProgramHandle source;
    job::Analysis analysis;
    job::Recipe recipe;
    job::SurfaceMapLookup maps;
};

// Writes the product to `output` and, when given, its provenance file to
// `provenance`. A provenance file that cannot be begun or finished is
// "unreadable" ("The program cannot be read: {}."); a build failure is the
// builder's own.
job::JobResult<job::BuiltProduct> write_product_program(const ProductInputs& build, cnc::io::ByteWriter& output,
                                                        cnc::io::ByteWriter* provenance);

// The product's facts and estimate. With no operations and a known estimate
// of the source, only the facts are built (the product is the source).
job::JobResult<job::BuiltWithEstimate> describe_product(const ProductInputs& build,
                                                        const job::EstimateSettings& settings,
                                                        const std::optional<job::Estimate>& known_estimate);

// The product kept in the program store, with its provenance file beside it.
// Without operations the product is the source: `expected` must be its
// SHA-256 byte for byte. With operations the product is built into the
// store's writer (1 GiB at most) and `expected` is compared without regard
// to ASCII case. No part file is left behind on any path.
job::JobResult<job::ProgramHandle> prepare_product_program(const ProductInputs& build, job::ProgramStore& store,
                                                           std::string_view expected);

}  // namespace tessaline::native
