#pragma once
// The product builder: a source program and a recipe become the program the
// machine runs. Without operations the product is the source byte for byte;
// with transforms only, every line passes the chain (rotation, then surface
// correction); with a grid the source is written once per kept cell, shifted
// to its cell, with link moves between the copies. The product is streamed:
// one line is made, passed through the chain and written before the next is
// read, and a grid build reads the source once per piece.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaline/job/analysis.hpp"
#include "tessaline/job/byte_io.hpp"
#include "tessaline/job/chain.hpp"
#include "tessaline/job/job_error.hpp"
#include "tessaline/job/planner.hpp"
#include "tessaline/job/product_writer.hpp"
#include "tessaline/job/recipe.hpp"
#include "tessaline/job/surface_map.hpp"
#include "tessaline/job/transform.hpp"

namespace tessaline::job {

// The surface map kept under a 64-character name, or none.
using SurfaceMapLookup = std::function<std::optional<SurfaceMap>(std::string_view name)>;

struct BuiltWithEstimate {
    BuiltProduct product;
    Estimate estimate;
};

// Both builds open the source anew, at its first byte, for each pass over
// it; it must give the same bytes on every pass.

// The product's facts and its run-time estimate; the text is not kept.
JobResult<BuiltWithEstimate> build_product(const cnc::io::ReaderOpener& source, const Analysis& analysis,
                                           const Recipe& recipe, const SurfaceMapLookup& maps,
                                           const EstimateSettings& settings);

// Writes the product text to `output` and its provenance rows to
// `provenance`. Nothing is written before the recipe has passed its checks
// and every surface map has been loaded.
JobResult<BuiltProduct> build_grid_program(const cnc::io::ReaderOpener& source, const Analysis& analysis,
                                           const Recipe& recipe, const SurfaceMapLookup& maps,
                                           cnc::io::ByteWriter& output, ProvenanceSink& provenance);

// Passes one line through the remaining stages and writes what comes out,
// each line ended by a single LF.
JobResult<void> apply_transform_chain(std::span<const std::unique_ptr<Transform>> stages, const ChainLine& line,
                                      ProductWriter& writer);

// The kept cells in cutting order; the order of `kept` itself does not matter.
std::vector<Cell> grid_cell_order(std::uint32_t columns, std::uint32_t rows, GridOrder order,
                                  const std::vector<Cell>& kept);

// Spindle stop when the program drives it, then the retract in machine
// coordinates, always in millimetres.
std::vector<std::string> link_retract_lines(const GridParams& grid, bool spindle_driven);

// New text in the encoding the source line was read in: UTF-8, or Latin-1
// (characters above 255 as '?') when the source bytes are not valid UTF-8.
std::string reencode_like_source(std::string_view source_bytes, std::string_view new_text);

// "unreadable", "The program cannot be read: {cause}."
JobError unreadable_program_error(const cnc::io::IoError& error);

}  // namespace tessaline::job
