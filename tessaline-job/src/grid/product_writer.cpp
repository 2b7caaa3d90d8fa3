/*
 * Writes product text to an output while hashing and sizing it, and reads the finished lines for
 * positions, tool changes, markers and origins. Text goes through write_product_text() and then
 * the whole line through observe_product_line(), which numbers lines by counting its own calls.
 * assemble_description() reads what was gathered, and finish_product() comes last because it
 * closes the open provenance run, flushes the output and finalizes the hash. The free functions at
 * the end forward to the methods.
 */
#include "tessaline/job/product_writer.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tessaline/job/program_line.hpp"

namespace tessaline::job {

// The type is complete only here, so the constructor, moves and destructor of Sha256 are defined
// in this file. EVP_MD_CTX_free() accepts null, which covers a failed allocation.
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // If this throws, state_ is already built, so its destructor still frees the context.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        // Only an exhausted allocator gets here; nothing can be hashed then.
        throw std::bad_alloc();
    }
}
// A moved-from object has a null state_ and must not be hashed into again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

// Finalizing ends the digest, so no bytes may be added afterwards. The 32 bytes of SHA-256 become
// 64 lowercase digits, high half first: A5 gives "a5".
std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// Drops the fraction, so 3.7 gives 3, and clamps what does not fit, since casting an out-of-range
// double is undefined. NaN gives 0.
std::int64_t tool_number(double value) {
    if (std::isnan(value)) return 0;
    const double truncated = std::trunc(value);
    // This constant is 2^63, one above the largest int64, so equality must clamp too. The lower
    // limit is itself a valid int64, so the next test is strict.
    if (truncated >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (truncated < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(truncated);
}

ProductWriter::ProductWriter(cnc::io::ByteWriter& output, ProvenanceSink& provenance)
    : output_(&output), provenance_(&provenance) {}

namespace {

JobError unwritable(const cnc::io::IoError& error) {
    return JobError{JobErrorCode::Unreadable, "The product cannot be written: " + error.message + ".", {}};
}

Marker marker(std::string type, std::uint64_t line, std::uint32_t piece, std::uint64_t source_line,
              std::string member, json::Value value) {
    Marker out;
    out.type = std::move(type);
    out.version = 1;
    out.line = line;
    out.piece = piece;
    out.source_line = source_line;
    out.extra.emplace(std::move(member), std::move(value));
    return out;
}

bool has(const std::vector<std::int64_t>& codes, std::int64_t code) {
    for (const auto c : codes) {
        if (c == code) return true;
    }
    return false;
}

}  // namespace

// The hash and size advance only after the write succeeds, so they describe text the output
// accepted.
JobResult<void> ProductWriter::write_product_text(std::string_view bytes) {
    if (auto written = output_->write_all(bytes); !written) return std::unexpected(unwritable(written.error()));
    hash_.update(bytes);
    size_ += bytes.size();
    return {};
}

// Comparisons with NaN are false, so a NaN cannot replace a number already stored. A NaN that came
// first is replaced by the first real number.
void ProductWriter::widen(std::size_t axis, double value) {
    auto& least = least_[axis];
    auto& greatest = greatest_[axis];
    if (!least || (std::isnan(*least) && !std::isnan(value)) || value < *least) least = value;
    if (!greatest || (std::isnan(*greatest) && !std::isnan(value)) || value > *greatest) greatest = value;
}

void ProductWriter::observe_product_line(const ChainLine& line) {
    const std::uint64_t n = ++lines_;
    const bool link = line.origin.kind == LineKind::Link;
    // Pieces count from 1, which leaves 0 free to mark link lines in provenance and markers.
    const std::uint32_t piece = link ? 0 : line.origin.piece;
    const std::uint64_t source = link ? 0 : line.origin.source_line;

    if (!run_) {
        run_ = ProvenanceRun{n, 1, piece, source, 1};
    } else if (run_->piece != piece) {
        provenance_->write_row(*run_);
        run_ = ProvenanceRun{n, 1, piece, source, 1};
    } else if (piece == 0) {
        ++run_->count;
    } else {
        const std::uint64_t last = run_->source_line + (run_->step == 1 ? run_->count - 1 : 0);
        if (run_->step == 1 && source == last + 1) {
            ++run_->count;
        } else if (source == last && run_->count == 1) {
            // A run of one line has no direction yet, so a repeat simply turns it into a step 0
            // run.
            run_->count = 2;
            run_->step = 0;
        } else if (source == last && run_->step == 1) {
            // The line before this one starts a run of its own with this one.
            --run_->count;
            provenance_->write_row(*run_);
            run_ = ProvenanceRun{n - 1, 2, piece, source, 0};
        } else if (source == last && run_->step == 0) {
            ++run_->count;
        } else {
            provenance_->write_row(*run_);
            run_ = ProvenanceRun{n, 1, piece, source, 1};
        }
    }

    // Records the first and last product line of each piece and link. The held program end is left
    // out, because it comes after the end lines and would stretch the last piece over them. Links
    // are keyed by the piece they follow.
    if (line.origin.kind != LineKind::End) {
        auto& ranges = link ? link_lines_ : piece_lines_;
        auto [it, inserted] = ranges.try_emplace(line.origin.piece, std::array<std::uint64_t, 2>{n, n});
        if (!inserted) it->second[1] = n;
    }

    const ProgramLine parsed = parse_program_line(line.text);
    if (parsed.has_expression) ++expressions_;
    if (parsed.macro_line) {
        const auto& macro = *parsed.macro_line;
        if (!(macro.kind == cnc::gcode::MacroLine::Kind::Statement && macro.text.empty())) ++percent_commands_;
        return;
    }
    if (parsed.words.empty()) return;

    // The last T on the line counts and stays in force, so a later M6 without a T still gets its
    // tool number in the marker.
    for (auto it = parsed.words.rbegin(); it != parsed.words.rend(); ++it) {
        if (it->letter == 'T' && it->number) {
            tool_ = tool_number(*it->number);
            break;
        }
    }
    const auto& m = parsed.m_codes;
    if (has(m, 60)) {
        ++tool_changes_;
        // M codes are stored times ten, so 60 is M6 and 10 is M1. The tool is null when no T has
        // appeared yet.
        markers_.push_back(marker("toolChange", n, piece, source, "tool", tool_ ? json::Value(*tool_) : json::Value()));
    }
    if (has(m, 0)) markers_.push_back(marker("pause", n, piece, source, "command", json::Value("M0")));
    if (has(m, 10)) markers_.push_back(marker("pause", n, piece, source, "command", json::Value("M1")));
    if (has(m, 20) || has(m, 300)) {
        markers_.push_back(
            marker("programEnd", n, piece, source, "command", json::Value(has(m, 300) ? "M30" : "M2")));
    }

    if (const auto step = track_position(modal_, position_, parsed)) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (step->end[axis]) widen(axis, *step->end[axis]);
        }
        if (step->motion == cnc::gcode::MotionKind::G2 || step->motion == cnc::gcode::MotionKind::G3) {
            // An arc can bulge past its end points, so its box widens the two axes of the plane as
            // well.
            if (const auto box = arc_extent(modal_.plane, *step)) {
                for (std::size_t k = 0; k < 2; ++k) {
                    widen(box->axes[k], box->min[k]);
                    widen(box->axes[k], box->max[k]);
                }
            }
        }
    }
}

Description ProductWriter::assemble_description(std::vector<Piece> pieces, std::vector<Warning> warnings) const {
    Description description;
    description.version = 1;
    for (Piece& piece : pieces) {
        // A piece for which no lines were recorded gets the range 0, 0.
        const auto it = piece_lines_.find(piece.piece);
        piece.lines = it != piece_lines_.end() ? it->second : std::array<std::uint64_t, 2>{0, 0};
    }
    description.pieces = std::move(pieces);
    for (const auto& [after, lines] : link_lines_) description.links.push_back(Link{after, lines});
    description.markers = markers_;
    description.warnings = std::move(warnings);
    if (tool_changes_ > 0) description.runtime_additions.push_back({"toolChangeMacro", tool_changes_});
    description.runtime_additions.push_back({"endOfProgramWait", 1});
    if (percent_commands_ > 0) description.runtime_additions.push_back({"percentCommands", percent_commands_});
    if (expressions_ > 0) description.runtime_additions.push_back({"expressions", expressions_});
    return description;
}

JobResult<BuiltProduct> ProductWriter::finish_product(Description description) {
    // The last run is still open here, because a row is written only when a following line breaks
    // it.
    if (run_) {
        provenance_->write_row(*run_);
        run_.reset();
    }
    if (auto flushed = output_->flush(); !flushed) return std::unexpected(unwritable(flushed.error()));
    BuiltProduct product;
    product.checksum = hash_.finish_hex();
    // A product that moves in Z alone has no bounds. Otherwise an axis that was not reached counts
    // as 0.
    if (least_[0] || least_[1]) {
        Bounds bounds;
        bounds.min = {least_[0].value_or(0.0), least_[1].value_or(0.0), least_[2].value_or(0.0)};
        bounds.max = {greatest_[0].value_or(0.0), greatest_[1].value_or(0.0), greatest_[2].value_or(0.0)};
        product.bounds = bounds;
    }
    product.description = std::move(description);
    product.size = size_;
    product.lines = lines_;
    return product;
}

JobResult<void> write_product_text(ProductWriter& writer, std::string_view bytes) {
    return writer.write_product_text(bytes);
}
void observe_product_line(ProductWriter& writer, const ChainLine& line) { writer.observe_product_line(line); }
Description assemble_description(const ProductWriter& writer, std::vector<Piece> pieces,
                                 std::vector<Warning> warnings) {
    return writer.assemble_description(std::move(pieces), std::move(warnings));
}
JobResult<BuiltProduct> finish_product(ProductWriter& writer, Description description) {
    return writer.finish_product(std::move(description));
}

}  // namespace tessaline::job
