#pragma once
// The records a product line travels in from the builder through the
// transforms to the product writer, and the receiver of the provenance rows
// that trace every product line back to its piece and source line.

#include <cstdint>
#include <string>

namespace tessaline::job {

enum class LineKind {
    Piece,  // a line of a piece, taken from the source program
    Link,   // a line the builder adds between pieces or after the last one
    End,    // the source's program end, written once at the very end of a grid product
};

struct LineOrigin {
    LineKind kind = LineKind::Piece;
    // From 1. A link line names the piece after which the link runs; the end
    // line names the last piece.
    std::uint32_t piece = 1;
    std::uint64_t source_line = 0;  // from 1; 0 on link lines
    friend bool operator==(const LineOrigin&, const LineOrigin&) = default;
};

struct ChainLine {
    // Without terminator; usually UTF-8, but a line copied unchanged from a
    // source line that is not valid UTF-8 keeps the source's bytes.
    std::string text;
    LineOrigin origin;
    friend bool operator==(const ChainLine&, const ChainLine&) = default;
};

// One provenance row: product lines first .. first + count - 1 belong to
// `piece` (0 for link lines) and come from `source_line` on, one source line
// per product line when step is 1, all from the same one when step is 0.
struct ProvenanceRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t piece = 0;
    std::uint64_t source_line = 0;
    std::uint64_t step = 1;
    friend bool operator==(const ProvenanceRun&, const ProvenanceRun&) = default;
};

// Receives a build's provenance rows in order. It cannot fail the build: a
// receiver that cannot store a row keeps its own error.
class ProvenanceSink {
public:
    virtual ~ProvenanceSink() = default;
    virtual void write_row(const ProvenanceRun& row) = 0;
};

class IgnoreProvenance final : public ProvenanceSink {
public:
    void write_row(const ProvenanceRun&) override {}
};

}  // namespace tessaline::job
