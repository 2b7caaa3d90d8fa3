/*
 * Builds a job's product by running the recipe over the source program, and sends the bytes to a
 * caller's writer, to the program store, or nowhere when only the facts are wanted.
 * write_product_program is the shared step that joins the builder to its output and provenance. An
 * empty recipe is a special case: the product is then the source, so a known estimate is reused
 * and preparing it stores nothing new. Failures travel back as JobError values, the store's own
 * errors being translated first.
 */
#include "job/job_product.hpp"

#include "job/program_arrival.hpp"

#include <tessaline/job/description.hpp>
#include <tessaline/job/provenance.hpp>
#include <tessaline/job/records.hpp>
#include <tessaline/json/json.hpp>

#include <fmt/format.h>

namespace tessaline::job {

namespace {

// The format must hold one placeholder for the cause; fmt::runtime defers its check to run time,
// where a malformed format throws.
JobError unreadable(std::string_view format, std::string_view cause) {
    return JobError{JobErrorCode::Unreadable, fmt::format(fmt::runtime(format), cause), {}};
}

JobError cannot_read(std::string_view cause) { return unreadable("The program cannot be read: {}.", cause); }
JobError cannot_write(std::string_view cause) { return unreadable("The program cannot be written: {}.", cause); }

JobError checksum_mismatch() {
    return JobError{JobErrorCode::ChecksumMismatch,
                         "The program prepared is not the one you saw. Nothing was sent.", {}};
}

cnc::io::ReaderOpener source_opener(const ProgramHandle& source) {
    return file_opener(program_handle_path(source));
}

// The store's refusal as the preparation reports it.
JobError preparation_failure(const ProgramError& error) {
    switch (error.kind()) {
        case ProgramError::Kind::Mismatch: return checksum_mismatch();
        case ProgramError::Kind::Io: return cannot_write(error.io_error());
        default: return cannot_write(program_error_text(error));
    }
}

}  // namespace

ProductInputs product_inputs(const ProductBuildInput& input) {
    // Captures the folder by itself, so that the lookup doesn't refer back to input after this
    // returns.
    SurfaceMapLookup maps = [folder = input.store.surface_maps_folder](std::string_view name) {
        return load_surface_map(folder, name);
    };
    return ProductInputs{input.source_program, input.job.source.analysis, input.job.recipe, std::move(maps)};
}

JobResult<BuiltProduct> write_product_program(const ProductInputs& build, cnc::io::ByteWriter& output,
                                                        cnc::io::ByteWriter* provenance) {
    auto source = source_opener(build.source);
    if (!provenance) {
        IgnoreProvenance ignore;
        return build_grid_program(source, build.analysis, build.recipe, build.maps, output, ignore);
    }
    auto rows = begin_provenance(*provenance);
    if (!rows) return std::unexpected(cannot_read(rows.error().message));
    auto built = build_grid_program(source, build.analysis, build.recipe, build.maps, output, *rows);
    if (!built) return built;
    // Finished only after a successful build; when the build fails, its own error is returned and
    // the provenance is left without this step.
    if (auto finished = finish_provenance(*rows); !finished)
        return std::unexpected(cannot_read(finished.error().message));
    return built;
}

JobResult<BuiltWithEstimate> describe_product(const ProductInputs& build,
                                                        const EstimateSettings& settings,
                                                        const std::optional<Estimate>& known_estimate) {
    // The builder still runs for the facts, with its bytes going to DiscardWriter; only the
    // estimate is spared.
    if (build.recipe.operations.empty() && known_estimate) {
        DiscardWriter discard;
        auto built = write_product_program(build, discard, nullptr);
        if (!built) return std::unexpected(std::move(built.error()));
        return BuiltWithEstimate{std::move(*built), *known_estimate};
    }
    return build_product(source_opener(build.source), build.analysis, build.recipe, build.maps, settings);
}

JobResult<ProductSummary> summarize_product(const ProductBuildInput& input, const EstimateSettings& settings) {
    bool plain = input.job.recipe.operations.empty();
    std::optional<Estimate> known;
    // Without a source analysis known stays empty, and describe_product gets the estimate from
    // build_product instead.
    if (plain && input.source_analysis) known = input.source_analysis->estimate;
    auto built = describe_product(product_inputs(input), settings, known);
    if (!built) return std::unexpected(std::move(built.error()));
    ProductSummary summary;
    summary.size = built->product.size;
    summary.lines = built->product.lines;
    summary.checksum = built->product.checksum;
    if (built->product.bounds) summary.bounds = json::to_value(*built->product.bounds);
    summary.estimate = built->estimate;
    summary.description = description_value(built->product.description);
    // Without operations the product is the source, so its analysis is the source's.
    if (plain) summary.analysis = input.source_analysis;
    return summary;
}

JobResult<ProgramHandle> prepare_product_program(const ProductInputs& build, ProgramStore& store,
                                                           std::string_view expected) {
    // Returns the source's own handle on a match; the store isn't touched.
    if (build.recipe.operations.empty()) {
        // exactly: the source's name is lower-case, and so is a checksum the app saw
        if (expected == build.source.sha256()) return build.source;
        return std::unexpected(checksum_mismatch());
    }
    auto writer = ProgramWriter::start(store, kProductSizeLimit);
    if (!writer) return std::unexpected(preparation_failure(writer.error()));
    auto runs = writer->runs_file();
    if (!runs) return std::unexpected(cannot_write(runs.error().message));
    auto built = write_product_program(build, *writer, *runs);
    if (!built) {
        // The build may have failed because the writer passed its size limit. The writer is asked
        // with a blank IoError, and only a TooLarge answer replaces the builder's own error.
        auto cut = writer->copy_failure(cnc::io::IoError{});
        if (cut.kind() == ProgramError::Kind::TooLarge) return std::unexpected(preparation_failure(cut));
        return std::unexpected(std::move(built.error()));
    }
    // The checksum can be compared only once all bytes are written; a Mismatch is then reported as
    // checksum_mismatch, not as a write error.
    auto stored = writer->finish(expected);
    if (!stored) return std::unexpected(preparation_failure(stored.error()));
    return std::move(*stored);
}

}  // namespace tessaline::job
