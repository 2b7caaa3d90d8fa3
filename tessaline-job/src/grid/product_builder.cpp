/*
 * Builds a program from a source program and a recipe, as one piece or repeated over the cells of
 * a grid. make_plan() turns the recipe into an optional grid and a chain of transforms before
 * output starts. build_grid_program() then picks a byte copy, a single pass through the chain, or
 * GridBuild, which rereads the source for each kept cell and writes link lines in between. The
 * last two paths send their lines through apply_transform_chain() to one ProductWriter, whose
 * counts feed the closing description.
 */
#include "tessaline/job/product_builder.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/modes.hpp"
#include "cnc/gcode/unicode_text.hpp"
#include "tessaline/job/estimate_sink.hpp"
#include "tessaline/job/program_line.hpp"
#include "tessaline/job/refusals.hpp"
#include "tessaline/job/rotate.hpp"
#include "tessaline/job/surface.hpp"
#include "tessaline/job/text.hpp"

namespace tessaline::job {

namespace {

using cnc::gcode::format_compact_number;
using Chain = std::vector<std::unique_ptr<Transform>>;

// A borrowed result means the decoder could use the bytes as they stand, without making a
// converted copy.
bool is_valid_utf8(std::string_view bytes) { return cnc::gcode::decode_line_text(bytes).is_borrowed(); }

// What the builder gets from the recipe before it reads a line.
struct Plan {
    std::optional<GridParams> grid;
    std::vector<Cell> cells;
    // Stages run in the order the recipe lists them, so swapping two operations can change the
    // product.
    Chain chain;
    // Kept apart from grid and chain because it alone decides whether the source is copied byte
    // for byte.
    bool any_operation = false;
};

// Problems with the recipe surface here, before a ProductWriter exists, so a refused recipe leaves
// the output untouched.
JobResult<Plan> make_plan(const Recipe& recipe, const Analysis& analysis, const SurfaceMapLookup& maps) {
    auto operations = checked_operations(recipe, analysis);
    if (!operations) return std::unexpected(std::move(operations.error()));
    Plan plan;
    plan.any_operation = !operations->empty();
    for (const OperationParams& operation : *operations) {
        if (const auto* grid = std::get_if<GridParams>(&operation.params)) {
            plan.grid = *grid;
            plan.cells = grid_cell_order(grid->columns, grid->rows, grid->order, grid->kept);
        } else if (const auto* rotate = std::get_if<RotateParams>(&operation.params)) {
            plan.chain.push_back(std::make_unique<RotateTransform>(rotate->degrees, rotate->pivot));
        } else if (const auto* surface = std::get_if<SurfaceMapParams>(&operation.params)) {
            // An empty lookup function is treated like a lookup that finds nothing: both end in
            // the SurfaceMapMissing refusal below.
            const std::optional<SurfaceMap> map = maps ? maps(surface->map) : std::nullopt;
            if (!map) {
                JobError error{JobErrorCode::SurfaceMapMissing,
                               "This surface map is no longer on the server. Probe again.",
                               {}};
                return std::unexpected(with_text(std::move(error), "map", surface->map));
            }
            auto interpolation = build_interpolation(*map);
            if (!interpolation) {
                return std::unexpected(invalid_params("surfaceMap", "the map has fewer than three probed points"));
            }
            plan.chain.push_back(std::make_unique<SurfaceTransform>(std::move(*interpolation), surface->arc_tolerance));
        }
    }
    return plan;
}

// Asks the opener for a new reader on each call. GridBuild depends on this to read the program
// again from its first line for every piece.
JobResult<LineReader> open_source(const cnc::io::ReaderOpener& source) {
    auto reader = source();
    if (!reader) return std::unexpected(unreadable_program_error(reader.error()));
    return LineReader(std::move(*reader));
}

// Call this after the last line has gone through the chain, since a stage reports here on what it
// has seen. Warnings keep the order of the stages.
std::vector<Warning> finish_chain(Chain& chain) {
    std::vector<Warning> warnings;
    for (auto& stage : chain) {
        for (Warning& warning : stage->finish()) warnings.push_back(std::move(warning));
    }
    return warnings;
}

// Reads the program once as the only piece, handing each line with its
// terminator and its origin to `take`.
template <typename Take>
JobResult<void> each_program_line(const cnc::io::ReaderOpener& source, Take&& take) {
    auto reader = open_source(source);
    if (!reader) return std::unexpected(std::move(reader.error()));
    for (std::uint64_t number = 1;; ++number) {
        // There are three outcomes: an error, an empty optional at the end of the program, or a
        // line that still carries its terminator.
        auto line = reader->next_program_line();
        if (!line) return std::unexpected(unreadable_program_error(line.error()));
        if (!*line) return {};
        // An error from the callback stops the reading at once and is passed on unchanged. Source
        // lines are numbered from 1.
        if (auto taken = take(**line, LineOrigin{LineKind::Piece, 1, number}); !taken) {
            return std::unexpected(std::move(taken.error()));
        }
    }
}

// The single piece sits in cell 1-1 with no offset. Its line range is left at 0, 0 here and filled
// in by assemble_description().
JobResult<BuiltProduct> single_piece_product(ProductWriter& writer, std::vector<Warning> warnings) {
    Description description = writer.assemble_description({Piece{1, {1, 1}, {0.0, 0.0}, {0, 0}}}, std::move(warnings));
    return writer.finish_product(std::move(description));
}

// Writes each line together with its own terminator, so CR LF endings and a last line without an
// ending survive and the product has the same bytes as the source.
JobResult<BuiltProduct> copy_build(const cnc::io::ReaderOpener& source, ProductWriter& writer) {
    auto read = each_program_line(source, [&](std::string_view line, const LineOrigin& origin) -> JobResult<void> {
        if (auto written = writer.write_product_text(line); !written) return written;
        // The observer gets the line without its terminator, and only after the write has
        // succeeded, so a failed write is not counted.
        writer.observe_product_line(ChainLine{std::string(without_terminator(line)), origin});
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return single_piece_product(writer, {});
}

// Terminators are dropped here and the end of the chain adds a plain LF, so a CR LF source comes
// out with LF endings, unlike in copy_build().
JobResult<BuiltProduct> straight_build(const cnc::io::ReaderOpener& source, Chain& chain, ProductWriter& writer) {
    auto read = each_program_line(source, [&](std::string_view line, const LineOrigin& origin) {
        return apply_transform_chain(chain, ChainLine{std::string(without_terminator(line)), origin}, writer);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return single_piece_product(writer, finish_chain(chain));
}

Warning grid_warning(std::string kind, std::string message) {
    Warning warning;
    warning.kind = std::move(kind);
    warning.operation = "grid";
    warning.message = std::move(message);
    return warning;
}

// JSON has no notation for NaN or infinity, so such values are stored as null.
json::Value finite_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(); }

// Writes one product from many passes over the same source. The members carry what must survive
// from one piece to the next: the tool left in the spindle, the program end held back, and the
// material for the warnings.
class GridBuild {
public:
    // The plan must contain a grid, because it is dereferenced here without a check. Plan, source,
    // analysis and writer are held by reference and must outlive this object.
    GridBuild(const cnc::io::ReaderOpener& source, const Analysis& analysis, Plan& plan, ProductWriter& writer)
        : source_(source),
          analysis_(analysis),
          grid_(*plan.grid),
          cells_(plan.cells),
          chain_(plan.chain),
          writer_(writer) {}

    // For three cells the output is piece 1, link 1, piece 2, link 2, piece 3, the end lines, and
    // then the held program end if there was one. Pieces are numbered from 1 in the order of
    // cells_, so k is also the position in that list plus one.
    JobResult<BuiltProduct> run() {
        const auto n = static_cast<std::uint32_t>(cells_.size());
        for (std::uint32_t k = 1; k <= n; ++k) {
            if (auto piece = write_piece(k); !piece) return std::unexpected(std::move(piece.error()));
            const std::vector<std::string> lines = k < n ? link_lines(k) : end_lines();
            for (const std::string& text : lines) {
                // Link lines go through the transforms too, so their travel moves get the same
                // treatment as the piece they lead to. They have no source line, hence the 0, and
                // they carry the number of the piece they follow.
                if (auto written = pass(ChainLine{text, LineOrigin{LineKind::Link, k, 0}}); !written) {
                    return std::unexpected(std::move(written.error()));
                }
            }
        }
        // The program end goes out once, after the final retract. It keeps its original source
        // line number so provenance can point back to it.
        if (held_end_) {
            if (auto written = pass(ChainLine{held_end_->first, LineOrigin{LineKind::End, n, held_end_->second}});
                !written) {
                return std::unexpected(std::move(written.error()));
            }
        }
        // Must wait until the lines above are written, because the warnings use counters filled
        // during the passes.
        std::vector<Warning> warnings = grid_warnings();
        std::vector<Piece> pieces;
        pieces.reserve(cells_.size());
        for (std::size_t index = 0; index < cells_.size(); ++index) {
            const Cell cell = cells_[index];
            // The 0, 0 range is replaced in assemble_description() with the lines the writer
            // recorded for this piece number.
            pieces.push_back(Piece{static_cast<std::uint32_t>(index + 1), cell, offset_of(cell), {0, 0}});
        }
        for (Warning& warning : finish_chain(chain_)) warnings.push_back(std::move(warning));
        Description description = writer_.assemble_description(std::move(pieces), std::move(warnings));
        return writer_.finish_product(std::move(description));
    }

private:
    // Cells count from 1, so cell 1-1 stays where the program put it. With a pitch of 50 by 40 mm,
    // cell 3-2 moves by 2 * 50 = 100 in X and 1 * 40 = 40 in Y.
    Xy offset_of(const Cell& cell) const {
        return Xy{(cell[0] - 1.0) * grid_.pitch.x, (cell[1] - 1.0) * grid_.pitch.y};
    }

    JobResult<void> pass(const ChainLine& line) { return apply_transform_chain(chain_, line, writer_); }

    // Reads the whole program once, moves its absolute coordinates to the cell of piece k and
    // passes the lines on. Lines that need no change keep their original bytes up to the
    // terminator.
    JobResult<void> write_piece(std::uint32_t k) {
        const Cell cell = cells_[k - 1];
        const Xy offset = offset_of(cell);
        // Starts afresh for each piece, because each pass begins at the top of the program. A G91
        // or G20 left on by the previous pass must not affect how this one is read.
        cnc::gcode::ModalState modal;
        bool tool_known = false;
        std::int64_t tool = 0;
        bool first_tool_change_seen = false;
        // The tool in the spindle after this piece's last tool change: the
        // next piece starts with it.
        std::optional<std::int64_t> loaded;

        auto reader = open_source(source_);
        if (!reader) return std::unexpected(std::move(reader.error()));
        for (std::uint64_t number = 1;; ++number) {
            auto next = reader->next_program_line();
            if (!next) return std::unexpected(unreadable_program_error(next.error()));
            if (!*next) break;
            const std::string_view bytes = without_terminator(**next);
            const ProgramLine parsed = parse_program_line(bytes);
            ChainLine line{std::string(bytes), LineOrigin{LineKind::Piece, k, number}};
            if (!parsed.words.empty()) {
                // The modes are updated before the coordinates are looked at, so a G91 or G20 on
                // this very line already counts for its own X and Y.
                cnc::gcode::apply_modal_words(modal, parsed.words);
                const auto& m = parsed.m_codes;
                // M codes are stored times ten, so 20 is M2 and 300 is M30. Written in place, such
                // a line would end the job after the first piece. Each piece overwrites the held
                // line, and run() emits it at the end.
                if (cnc::gcode::has_m_code(m, 20) || cnc::gcode::has_m_code(m, 300)) {
                    held_end_ = std::pair{std::string(bytes), number};
                    continue;
                }
                // Searching from the back makes the last T on a line count. The number stays in
                // force for later lines, so "T2" on one line and "M6" on another still belong
                // together.
                for (auto it = parsed.words.rbegin(); it != parsed.words.rend(); ++it) {
                    if (it->letter == 'T' && it->number) {
                        tool = tool_number(*it->number);
                        tool_known = true;
                        break;
                    }
                }
                bool leave_out = false;
                if (cnc::gcode::has_m_code(m, 60)) {
                    // Only the first tool change of a piece can be redundant with what the
                    // previous piece left behind. Later ones are kept, as they change tools within
                    // the piece.
                    if (!first_tool_change_seen) {
                        first_tool_change_seen = true;
                        // Decided from what the previous piece left in the
                        // spindle, not from the analysis's tool list: that
                        // list is cut short on programs with many changes.
                        if (k >= 2 && tool_known && loaded_after_previous_ && *loaded_after_previous_ == tool) {
                            // With T1 as the sole tool, piece 1 leaves 1 behind and the first
                            // change of pieces 2 and 3 is commented out. With T1 and then T2,
                            // piece 1 leaves 2 behind, so piece 2 keeps its change to T1.
                            leave_out = true;
                            if (already_loaded_.empty() || already_loaded_.back() != k) already_loaded_.push_back(k);
                            already_loaded_tool_ = tool;
                        }
                    }
                    // A tool change before any T word leaves an unknown tool. The empty value then
                    // makes the next piece keep its own first change.
                    loaded = tool_known ? std::optional<std::int64_t>(tool) : std::nullopt;
                }
                LineWords words = words_of_line(parsed);
                const auto command = cnc::gcode::classify_coordinate_command(parsed.g_codes);
                if (command == cnc::gcode::CoordinateCommand::None) {
                    // Incremental words are distances from the current point, so adding the offset
                    // would move the piece again at each line.
                    if (!modal.incremental) shift(parsed, modal.inches, offset, words);
                } else if (command == cnc::gcode::CoordinateCommand::MachineMove && k == 1) {
                    // Every pass meets the same machine moves. Counting them in the first piece
                    // alone gives the number in the program, not that number times the pieces.
                    ++machine_lines_;
                    if (!first_machine_line_) {
                        first_machine_line_ =
                            NumberedText{number, std::string(cnc::gcode::trim_unicode_white_space(parsed.text))};
                    }
                }
                // A shifted line is rendered from its words, and the tool change is then commented
                // out in that new text. Otherwise the source text is kept and only the tool change
                // is touched.
                if (words.changed) {
                    line.text = render_words(words);
                    if (leave_out) line.text = cnc::gcode::comment_out_tool_change(line.text);
                } else if (leave_out) {
                    // parsed.text may have been converted while decoding, so the result is brought
                    // back to the encoding of the source bytes.
                    line.text = reencode_like_source(bytes, cnc::gcode::comment_out_tool_change(parsed.text));
                }
            }
            if (auto written = pass(line); !written) return written;
        }
        // A piece without a tool change leaves the spindle as it found it, so the earlier value
        // stands.
        loaded_after_previous_ = first_tool_change_seen ? loaded : loaded_after_previous_;
        return {};
    }

    // Offsets are in millimetres while the words are in the units active on the line. With G20
    // active, an offset of 50.8 mm is 2 inches, so X10 becomes X12. Inches get four decimals and
    // millimetres three.
    static void shift(const ProgramLine& parsed, bool inches, const Xy& offset, LineWords& words) {
        const unsigned decimals = inches ? 4 : 3;
        const double scale = inches ? 25.4 : 1.0;
        const auto shift_axis = [&](char letter, double by) {
            const auto value = cnc::gcode::last_word_value(parsed.words, letter);
            // An axis missing from the line is not added, since that would create a move. A zero
            // offset changes nothing, which lets lines of cell 1-1 keep their original text.
            if (value && by != 0.0) set_word(words, letter, *value + by / scale, decimals);
        };
        shift_axis('X', offset.x);
        shift_axis('Y', offset.y);
    }

    // Used for link moves, which follow the units of the analysis. shift() instead uses the units
    // active on the line it edits.
    unsigned decimals() const { return analysis_.units == "in" ? 4 : 3; }

    // Requires k to be less than the number of cells. The order matters: stop and retract, restore
    // the modes, travel to the next cell, and then start the spindle.
    std::vector<std::string> link_lines(std::uint32_t k) const {
        const auto n = static_cast<std::uint32_t>(cells_.size());
        // k counts from 1 and the list from 0, so this index already points at the following
        // piece.
        const Cell cell = cells_[k];  // piece k + 1
        std::vector<std::string> lines;
        lines.push_back("(Tessaline: link to piece " + std::to_string(k + 1) + " of " + std::to_string(n) +
                        ", cell " + std::to_string(cell[0]) + "-" + std::to_string(cell[1]) + ")");
        const bool driven = analysis_.spindle.driven;
        for (std::string& text : link_retract_lines(grid_, driven)) lines.push_back(std::move(text));
        const bool inches = analysis_.units == "in";
        // The retract has just set G21, and the finished piece may have ended in incremental mode
        // or another plane. Units and G90 have to be right before the travel move below is read.
        lines.push_back(std::string("G17 G90 G94 ") + (inches ? "G20" : "G21"));
        // Travels to where the next piece begins its work. For cell 2-1, a pitch of 60 and a first
        // X of 5 mm this gives 65, or about 2.5591 in an inch program. Without a known first
        // position no travel line is written.
        if (const auto& first = analysis_.first_position) {
            double x = (cell[0] - 1.0) * grid_.pitch.x + first->x;
            double y = first->y + grid_.pitch.y * (cell[1] - 1.0);
            if (inches) {
                x /= 25.4;
                y /= 25.4;
            }
            lines.push_back("G0 X" + format_compact_number(x, decimals()) + " Y" +
                            format_compact_number(y, decimals()));
        }
        if (driven) {
            const std::string start = analysis_.spindle.direction == "ccw" ? "M4" : "M3";
            // Without a known speed the restart carries no S word and relies on the speed already
            // set.
            if (const auto speed = analysis_.spindle.speed) {
                lines.push_back("S" + format_compact_number(*speed, 3) + " " + start);
            } else {
                lines.push_back(start);
            }
            // The pause follows the start command so the spindle can reach speed before the next
            // piece. A value of zero or less writes no G4 line.
            if (grid_.link.spindle_dwell_seconds > 0.0) {
                lines.push_back("G4 P" + format_compact_number(grid_.link.spindle_dwell_seconds, 3));
            }
        }
        return lines;
    }

    // Like link_lines() but with no travel or spindle restart, since no piece follows.
    std::vector<std::string> end_lines() const {
        std::vector<std::string> lines{"(Tessaline: end)"};
        for (std::string& text : link_retract_lines(grid_, analysis_.spindle.driven)) lines.push_back(std::move(text));
        return lines;
    }

    // Combines what the passes collected with findings of the analysis, so it is meaningful only
    // after the last line has been passed on.
    std::vector<Warning> grid_warnings() const {
        std::vector<Warning> warnings;
        const std::uint64_t changes = writer_.tool_changes();
        if (changes >= 2) {
            Warning warning = grid_warning("toolChanges", "The program changes tools " + std::to_string(changes) +
                                                              " times: each piece runs its own tool changes, in "
                                                              "the program's order.");
            warning.extra.emplace("count", json::Value(changes));
            warnings.push_back(std::move(warning));
        }
        if (!already_loaded_.empty()) {
            std::string pieces;
            json::Array numbers;
            for (const std::uint32_t piece : already_loaded_) {
                if (!pieces.empty()) pieces += ", ";
                pieces += std::to_string(piece);
                numbers.emplace_back(piece);
            }
            Warning warning = grid_warning("toolAlreadyLoaded", "T" + std::to_string(already_loaded_tool_) +
                                                                    " is already in place when pieces " + pieces +
                                                                    " start: their first tool change is left out "
                                                                    "(commented).");
            warning.extra.emplace("pieces", json::Value(std::move(numbers)));
            warning.extra.emplace("tool", json::Value(already_loaded_tool_));
            warnings.push_back(std::move(warning));
        }
        if (machine_lines_ > 0) {
            warnings.push_back(machine_coordinates_warning("grid", machine_lines_, first_machine_line_, "shifted"));
        }
        // Matches the link lines, which leave out M5 and the restart in this case.
        if (!analysis_.spindle.driven) {
            warnings.push_back(grid_warning("spindleNotDriven",
                                            "The program does not drive the spindle: it is neither stopped nor "
                                            "started again between pieces."));
        }
        if (analysis_.first_cut && !analysis_.feed_before_first_cut) {
            Warning warning = grid_warning("feedNotSetBeforeCut",
                                           "The program cuts (line " + std::to_string(*analysis_.first_cut) +
                                               ") before it sets a feed: each piece after the first cuts at the "
                                               "last feed of the one before.");
            warning.extra.emplace("line", json::Value(*analysis_.first_cut));
            warnings.push_back(std::move(warning));
        }
        if (const auto& bounds = analysis_.bounds) {
            const auto overlap = [&](double extent, double pitch, std::uint32_t count, const char* axis) {
                // Written as a negated comparison so that a NaN extent gives no warning. A single
                // row or column has no neighbour to overlap. An extent of 52.5 mm on a pitch of 50
                // reports 2.5.
                if (!(extent > pitch) || count <= 1) return;
                const double by = extent - pitch;
                Warning warning = grid_warning("piecesOverlap", "Neighbouring pieces overlap by " +
                                                                    format_compact_number(by, 3) + " mm along " +
                                                                    axis + ".");
                warning.extra.emplace("axis", json::Value(axis));
                warning.extra.emplace("overlap", finite_or_null(by));
                warnings.push_back(std::move(warning));
            };
            overlap(bounds->max.x - bounds->min.x, grid_.pitch.x, grid_.columns, "x");
            overlap(bounds->max.y - bounds->min.y, grid_.pitch.y, grid_.rows, "y");
        }
        return warnings;
    }

    const cnc::io::ReaderOpener& source_;
    const Analysis& analysis_;
    const GridParams& grid_;
    const std::vector<Cell>& cells_;
    Chain& chain_;
    ProductWriter& writer_;

    // Empty until a piece has made a tool change with a known number, and empty again after a
    // change whose tool is unknown.
    std::optional<std::int64_t> loaded_after_previous_;
    // Piece numbers in rising order, without repeats, for the warning text and its JSON list.
    std::vector<std::uint32_t> already_loaded_;
    std::int64_t already_loaded_tool_ = 0;
    // Text and source line number of the latest M2 or M30 line. It stays empty for a program
    // without one, and then no program end is added.
    std::optional<std::pair<std::string, std::uint64_t>> held_end_;
    std::uint64_t machine_lines_ = 0;
    std::optional<NumberedText> first_machine_line_;
};

}  // namespace

Warning machine_coordinates_warning(std::string_view operation, std::uint64_t count,
                                    const std::optional<NumberedText>& first, std::string_view participle) {
    const std::uint64_t line = first ? first->first : 0;
    const std::string text = first ? first->second : std::string();
    Warning warning;
    warning.kind = "machineCoordinates";
    warning.operation = std::string(operation);
    warning.extra.emplace("count", json::Value(count));
    warning.extra.emplace("line", json::Value(line));
    warning.extra.emplace("text", json::Value(text));
    warning.message = "Line " + std::to_string(line) + " (" + text + ") is in machine coordinates: it is not " +
                      std::string(participle) + ". Check it does not pass over another piece.";
    return warning;
}

JobError unreadable_program_error(const cnc::io::IoError& error) {
    return JobError{JobErrorCode::Unreadable, "The program cannot be read: " + error.message + ".", {}};
}

// Takes UTF-8 text and returns it in the encoding of the source line, so an edited line does not
// mix two encodings in one file.
std::string reencode_like_source(std::string_view source_bytes, std::string_view new_text) {
    if (is_valid_utf8(source_bytes)) return std::string(new_text);
    // The source line was read as Latin-1: write it back in it.
    std::string out;
    out.reserve(new_text.size());
    for (std::size_t i = 0; i < new_text.size();) {
        const auto byte = static_cast<unsigned char>(new_text[i]);
        std::uint32_t code = byte;
        std::size_t length = 1;
        // A two byte sequence is decoded in full: C3 A9 gives 3 * 64 + 41 = 233, written as the
        // single byte E9. The length check keeps a cut sequence from being read past the end.
        if (byte >= 0xC0 && byte < 0xE0 && i + 1 < new_text.size()) {
            code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(new_text[i + 1]) & 0x3Fu);
            length = 2;
        } else if (byte >= 0xE0 && byte < 0xF0) {
            // Longer sequences lie beyond Latin-1, so their exact value is not needed. Any code
            // above 255 makes the line below write a question mark.
            length = 3;
            code = 0x800;
        } else if (byte >= 0xF0) {
            length = 4;
            code = 0x10000;
        }
        out.push_back(code <= 255 ? static_cast<char>(code) : '?');
        i += length;
    }
    return out;
}

// Lists the kept cells in machining order. A full grid of 3 columns and 2 rows in RowsSerpentine
// order gives 1-1, 2-1, 3-1, 3-2, 2-2, 1-2. The order of kept does not matter, duplicates in it
// count once, and cells outside the grid are ignored.
std::vector<Cell> grid_cell_order(std::uint32_t columns, std::uint32_t rows, GridOrder order,
                                  const std::vector<Cell>& kept) {
    std::vector<Cell> cells;
    if (columns == 0 || rows == 0) return cells;
    const auto keep = [&](std::uint32_t column, std::uint32_t row) {
        const Cell cell{column, row};
        if (std::find(kept.begin(), kept.end(), cell) != kept.end()) cells.push_back(cell);
    };
    const bool by_rows = order == GridOrder::Rows || order == GridOrder::RowsSerpentine;
    const bool serpentine = order == GridOrder::RowsSerpentine || order == GridOrder::ColumnsSerpentine;
    const std::uint32_t outer = by_rows ? rows : columns;
    const std::uint32_t inner = by_rows ? columns : rows;
    for (std::uint32_t a = 1; a <= outer; ++a) {
        // The direction depends on the row or column number, not on how many cells were kept, so
        // skipping a whole row does not reverse the ones after it.
        const bool descending = serpentine && a % 2 == 0;
        for (std::uint32_t step = 1; step <= inner; ++step) {
            // Counts down from inner to 1: with inner at 3, steps 1, 2, 3 give 3, 2, 1.
            const std::uint32_t b = descending ? inner + 1 - step : step;
            if (by_rows) {
                keep(b, a);
            } else {
                keep(a, b);
            }
        }
    }
    return cells;
}

// Stops the spindle if the program drives it, then raises Z in machine coordinates. G21 is needed
// because machine_z is written in millimetres, and it stays active, so a caller that continues in
// inches must set G20 again.
std::vector<std::string> link_retract_lines(const GridParams& grid, bool spindle_driven) {
    std::vector<std::string> lines;
    if (spindle_driven) lines.emplace_back("M5");
    lines.emplace_back("G21");
    lines.push_back("G53 G0 Z" + format_compact_number(grid.link.machine_z, 3));
    return lines;
}

// Sends a line through the stages by recursion. A stage may return several lines or none: if the
// first makes three and the second makes two of each, six are written, in order. Returning none
// drops the line from the product.
JobResult<void> apply_transform_chain(std::span<const std::unique_ptr<Transform>> stages, const ChainLine& line,
                                      ProductWriter& writer) {
    // Past the last stage the line is final. It is observed after both writes, so the writer
    // numbers and describes lines that really went out.
    if (stages.empty()) {
        if (auto written = writer.write_product_text(line.text); !written) return written;
        if (auto written = writer.write_product_text("\n"); !written) return written;
        writer.observe_product_line(line);
        return {};
    }
    std::vector<ChainLine> out;
    stages.front()->apply(line, out);
    for (const ChainLine& next : out) {
        if (auto written = apply_transform_chain(stages.subspan(1), next, writer); !written) return written;
    }
    return {};
}

// The output may hold a partial product if this fails after the plan is accepted, because lines
// are written as they are read.
JobResult<BuiltProduct> build_grid_program(const cnc::io::ReaderOpener& source, const Analysis& analysis,
                                           const Recipe& recipe, const SurfaceMapLookup& maps,
                                           cnc::io::ByteWriter& output, ProvenanceSink& provenance) {
    auto plan = make_plan(recipe, analysis, maps);
    if (!plan) return std::unexpected(std::move(plan.error()));
    ProductWriter writer(output, provenance);
    // An empty recipe must not pass through the chain, which would replace the line endings and so
    // change the checksum.
    if (!plan->any_operation) return copy_build(source, writer);
    if (!plan->grid) return straight_build(source, plan->chain, writer);
    return GridBuild(source, analysis, *plan, writer).run();
}

// Sends the product text straight into the estimator instead of storing it. The estimate is taken
// after the build succeeds, because take_estimate() also closes a last line that has no ending.
JobResult<BuiltWithEstimate> build_product(const cnc::io::ReaderOpener& source, const Analysis& analysis,
                                           const Recipe& recipe, const SurfaceMapLookup& maps,
                                           const EstimateSettings& settings) {
    EstimateSink sink(settings);
    IgnoreProvenance provenance;
    auto product = build_grid_program(source, analysis, recipe, maps, sink, provenance);
    if (!product) return std::unexpected(std::move(product.error()));
    return BuiltWithEstimate{std::move(*product), sink.take_estimate()};
}

}  // namespace tessaline::job
