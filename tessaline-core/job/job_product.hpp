#pragma once
// A job revision's product, built whenever it is wanted and never kept as
// text while the job is edited: streamed to an app that downloads it (or its
// provenance), summarised after a change, and stored in the program store
// under its SHA-256 before a start, checked against the checksum the app saw.
// Each function runs to its end on the thread that calls it (a blocking job
// of the machine service, or a download's producer) and keeps nothing.
//
// The build's inputs are the revision's source program, its analysis and
// recipe, and the lookup of its surface maps (in the job store's folder).

#include "job/job_store.hpp"
#include "job/program_store.hpp"

#include <tessaline/job/analysis.hpp>
#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/job.hpp>
#include <tessaline/job/job_error.hpp>
#include <tessaline/job/planner.hpp>
#include <tessaline/job/product_builder.hpp>
#include <tessaline/job/program_scan.hpp>
#include <tessaline/job/recipe.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::job {

// The largest product stored: 1 GiB.
inline constexpr std::uint64_t kProductSizeLimit = 1073741824;

// What one build reads; a copy of a revision's parts, so that a build on
// the blocking pool holds the source program for as long as it runs.
struct ProductInputs {
    ProgramHandle source;
    Analysis analysis;
    Recipe recipe;
    SurfaceMapLookup maps;
};

// What a product is built from: one revision of the loaded job, as the
// machine service hands it to a blocking job.
struct ProductBuildInput {
    Job job;
    ProgramHandle source_program;
    std::shared_ptr<const ProgramScan> source_analysis;
    JobStore store;  // its surface maps
};

// The build inputs of a revision; its surface maps come from the job store's folder.
ProductInputs product_inputs(const ProductBuildInput& input);

// What a validation finds out about a product, without keeping its program.
struct ProductSummary {
    std::uint64_t size = 0;
    std::uint64_t lines = 0;
    std::string checksum;
    json::Value bounds;
    Estimate estimate;
    json::Value description;
    std::shared_ptr<const ProgramScan> analysis;  // the source's, when the product is the source
};

// Writes the product to `output` and, when given, its provenance file to
// `provenance`. A provenance file that cannot be begun or finished is
// "unreadable" ("The program cannot be read: {}."); a build failure is the
// builder's own.
JobResult<BuiltProduct> write_product_program(const ProductInputs& build, cnc::io::ByteWriter& output,
                                               cnc::io::ByteWriter* provenance);

// The product's facts and estimate. With no operations and a known estimate
// of the source, only the facts are built (the product is the source).
JobResult<BuiltWithEstimate> describe_product(const ProductInputs& build, const EstimateSettings& settings,
                                              const std::optional<Estimate>& known_estimate);

// The summary of a revision's product. Without operations the product is the
// source: the source's estimate and analysis are taken when it has them.
JobResult<ProductSummary> summarize_product(const ProductBuildInput& input, const EstimateSettings& settings);

// The product kept in the program store, with its provenance file beside it.
// Without operations the product is the source: `expected` must be its
// SHA-256 byte for byte. With operations the product is built into the
// store's writer (1 GiB at most) and `expected` is compared without regard
// to ASCII case. No part file is left behind on any path.
JobResult<ProgramHandle> prepare_product_program(const ProductInputs& build, ProgramStore& store,
                                                 std::string_view expected);

}  // namespace tessaline::job
