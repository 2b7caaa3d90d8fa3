/*
 * Builds a revision's product from its inputs and turns failures into job errors.
 * `write_product_program` does the writing to whatever output it is given: `describe_product`
 * gives it one that discards the bytes, and `prepare_product_program` gives it the store's writer
 * and a provenance file. The preparation then lets the store compare the checksum before it hands
 * out the finished program.
 */
#include "native/routes/job_product.hpp"

#include "job/program_arrival.hpp"

#include <tessaline/job/provenance.hpp>

#include <fmt/format.h>

namespace tessaline::native {

namespace {

job::JobError unreadable(std::string_view format, std::string_view cause) {
    // The format arrives as a parameter, so fmt cannot check it at compile time; it must hold one
    // `{}` for the cause.
    return job::JobError{job::JobErrorCode::Unreadable, fmt::format(fmt::runtime(format), cause), {}};
}

job::JobError cannot_read(std::string_view cause) { return unreadable("The program cannot be read: {}.", cause); }
job::JobError cannot_write(std::string_view cause) { return unreadable("The program cannot be written: {}.", cause); }

job::JobError checksum_mismatch() {
    return job::JobError{job::JobErrorCode::ChecksumMismatch,
                         "The program prepared is not the one you saw. Nothing was sent.", {}};
}

cnc::io::ReaderOpener source_opener(const job::ProgramHandle& source) {
    return job::file_opener(job::program_handle_path(source));
}

// The store's refusal as the preparation reports it.
job::JobError preparation_failure(const job::ProgramError& error) {
    switch (error.kind()) {
        case job::ProgramError::Kind::Mismatch: return checksum_mismatch();
        case job::ProgramError::Kind::Io: return cannot_write(error.io_error());
        // Takes the remaining kinds, such as a product over `kProductSizeLimit`, and puts the
        // store's own sentence into the write error.
        default: return cannot_write(job::program_error_text(error));
    }
}

}  // namespace

job::JobResult<job::BuiltProduct> write_product_program(const ProductInputs& build, cnc::io::ByteWriter& output,
                                                        cnc::io::ByteWriter* provenance) {
    auto source = source_opener(build.source);
    if (!provenance) {
        // The builder needs somewhere to put its provenance rows even when none are wanted.
        job::IgnoreProvenance ignore;
        return job::build_grid_program(source, build.analysis, build.recipe, build.maps, output, ignore);
    }
    auto rows = job::begin_provenance(*provenance);
    if (!rows) return std::unexpected(cannot_read(rows.error().message));
    auto built = job::build_grid_program(source, build.analysis, build.recipe, build.maps, output, *rows);
    if (!built) return built;
    // Finished only after a successful build; when the build fails, its error is returned and the
    // provenance file stays unfinished.
    if (auto finished = job::finish_provenance(*rows); !finished)
        return std::unexpected(cannot_read(finished.error().message));
    return built;
}

job::JobResult<job::BuiltWithEstimate> describe_product(const ProductInputs& build,
                                                        const job::EstimateSettings& settings,
                                                        const std::optional<job::Estimate>& known_estimate) {
    // Both conditions are needed: with operations the product differs from the source, so the
    // source's estimate would not fit it. The build still runs here for its facts, and only the
    // estimating is spared.
    if (build.recipe.operations.empty() && known_estimate) {
        job::DiscardWriter discard;
        auto built = write_product_program(build, discard, nullptr);
        if (!built) return std::unexpected(std::move(built.error()));
        return job::BuiltWithEstimate{std::move(*built), *known_estimate};
    }
    return job::build_product(source_opener(build.source), build.analysis, build.recipe, build.maps, settings);
}

job::JobResult<job::ProgramHandle> prepare_product_program(const ProductInputs& build, job::ProgramStore& store,
                                                           std::string_view expected) {
    if (build.recipe.operations.empty()) {
        // exactly: the source's name is lower-case, and so is a checksum the app saw
        if (expected == build.source.sha256()) return build.source;
        return std::unexpected(checksum_mismatch());
    }
    auto writer = job::ProgramWriter::start(store, kProductSizeLimit);
    if (!writer) return std::unexpected(preparation_failure(writer.error()));
    // Taken before the build, because the provenance rows are written alongside the product.
    auto runs = writer->runs_file();
    if (!runs) return std::unexpected(cannot_write(runs.error().message));
    auto built = write_product_program(build, *writer, *runs);
    if (!built) {
        // A product cut off at the size limit reaches the builder as a failed write. Asking the
        // writer, with an empty I/O error, tells whether the limit was the cause; if so its
        // refusal replaces the builder's error, and otherwise the builder's error is kept.
        auto cut = writer->copy_failure(cnc::io::IoError{});
        if (cut.kind() == job::ProgramError::Kind::TooLarge) return std::unexpected(preparation_failure(cut));
        return std::unexpected(std::move(built.error()));
    }
    // The checksum can be compared only now, when the whole product is written. A mismatch comes
    // back as a store refusal and leaves through `preparation_failure` as `ChecksumMismatch`.
    auto stored = writer->finish(expected);
    if (!stored) return std::unexpected(preparation_failure(stored.error()));
    return std::move(*stored);
}

}  // namespace tessaline::native
