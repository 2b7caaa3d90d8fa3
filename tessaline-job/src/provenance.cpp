/*
 * Writes a list of runs, which tie stretches of product lines to a piece and its source lines, and
 * uses it to trace the n-th non-blank product line back to its source. Writing goes begin, rows,
 * finish, and a failed row is reported only by finish. The reader moves forward through the
 * product and the runs and keeps its place in both between calls, so rising values of n need one
 * pass, while going back reopens a file.
 */
#include "tessaline/job/provenance.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/unicode_text.hpp"

namespace tessaline::job {

cnc::io::IoResult<ProvenanceWriter> begin_provenance(cnc::io::ByteWriter& output) {
    if (auto written = output.write_all("{\"version\":1,\"runs\":["); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return ProvenanceWriter(output);
}

void ProvenanceWriter::write_row(const ProvenanceRun& row) {
    if (!error_) {
        // The separator goes in front of the line feed that starts the next
        // row, so the last row needs none.
        std::string text = rows_ > 0 ? ",\n[" : "\n[";
        for (const std::uint64_t value : {row.first, row.count, row.piece, row.source_line, row.step}) {
            // Only the first number directly follows the bracket, so it alone gets no comma.
            if (text.back() != '[') text.push_back(',');
            text += std::to_string(value);
        }
        text.push_back(']');
        if (auto written = output_->write_all(text); !written) error_ = std::move(written.error());
    }
    ++rows_;
}

void write_provenance_row(ProvenanceWriter& writer, const ProvenanceRun& row) { writer.write_row(row); }

cnc::io::IoResult<void> finish_provenance(ProvenanceWriter& writer) {
    // A held row error comes first, and the closing brackets are then not written. The flush comes
    // last so that a failure to pass on buffered bytes is reported too.
    if (writer.error_) return std::unexpected(*writer.error_);
    if (auto written = writer.output_->write_all("\n]}\n"); !written) return written;
    return writer.output_->flush();
}

namespace {

std::unexpected<cnc::io::IoError> invalid(std::string message) {
    return cnc::io::io_error(cnc::io::IoErrorKind::InvalidData, std::move(message));
}

// An optional "+", then digits only.
template <typename T>
std::optional<T> read_unsigned(std::string_view text) {
    // Removed by hand because std::from_chars does not accept a plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches numbers too large for T: 4294967296 read as a std::uint32_t gives no value instead
    // of wrapping.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

cnc::io::IoResult<std::uint32_t> parse_provenance_header(std::string_view line) {
    constexpr std::string_view kHead = "{\"version\":";
    if (!line.starts_with(kHead)) return invalid("not a provenance file");
    std::string_view rest = line.substr(kHead.size());
    // Keeps what stands before the first comma, so {"version":1,"runs":[ leaves "1". Without a
    // comma the whole rest is kept, and {"version":1} fails because "1}" is not a number.
    rest = rest.substr(0, rest.find(','));
    const auto version = read_unsigned<std::uint32_t>(rest);
    if (!version) return invalid("not a provenance file");
    // Older versions, 0 included, are accepted and returned as they are.
    if (*version > kProvenanceVersion) {
        return invalid("provenance version " + std::to_string(*version) + ", newer than " +
                       std::to_string(kProvenanceVersion));
    }
    return *version;
}

// Has three outcomes: a run, an error for a bracketed line that does not hold one, and an empty
// optional for a line without brackets. The closing line "]}" is of the last kind, which the
// lookup takes as the end of the runs.
cnc::io::IoResult<std::optional<ProvenanceRun>> parse_provenance_row(std::string_view line) {
    line = cnc::gcode::trim_unicode_white_space(line);
    while (!line.empty() && line.back() == ',') line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
    const std::string_view inner = line.substr(1, line.size() - 2);
    std::array<std::uint64_t, 5> numbers{};
    std::size_t fields = 0;
    bool bad = false;
    for (std::size_t begin = 0;;) {
        const std::size_t comma = inner.find(',', begin);
        const std::string_view field =
            inner.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
        // Fields after the fifth are counted but not parsed, so a longer row is accepted whatever
        // its extra fields hold.
        if (fields < numbers.size()) {
            const auto value = read_unsigned<std::uint64_t>(cnc::gcode::trim_unicode_white_space(field));
            if (value) {
                numbers[fields] = *value;
            } else {
                bad = true;
            }
        }
        ++fields;
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
    // Fewer than five fields is an error. "[]" ends here too, since its empty inside counts as one
    // unreadable field.
    if (fields < numbers.size() || bad) return invalid("not a run: " + std::string(line));
    return ProvenanceRun{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
}

ProvenanceReader::ProvenanceReader(cnc::io::ReaderOpener product, std::optional<cnc::io::ReaderOpener> runs)
    : product_source_(std::move(product)), runs_source_(std::move(runs)) {}

cnc::io::IoResult<std::optional<TracedLine>> ProvenanceReader::read(std::uint64_t n) {
    auto traced = lookup(n);
    // A file that failed is read from its start again next time, so that
    // the same fault is reported again rather than skipped.
    if (!traced) {
        product_.reset();
        runs_.reset();
        run_.reset();
    }
    return traced;
}

cnc::io::IoResult<std::optional<TracedLine>> ProvenanceReader::lookup(std::uint64_t n) {
    if (n == 0) return std::nullopt;
    // Starts over only when n lies before the line already reached. When n equals it, the loop
    // below does not run and the remembered line number answers.
    if (!product_ || n < non_blank_read_) {
        auto opened = product_source_();
        if (!opened) return std::unexpected(std::move(opened.error()));
        product_ = std::make_unique<LineReader>(std::move(*opened));
        product_at_end_ = false;
        lines_read_ = non_blank_read_ = last_non_blank_line_ = 0;
    }
    while (non_blank_read_ < n) {
        if (product_at_end_) return std::nullopt;
        auto line = product_->next_program_line();
        if (!line) return std::unexpected(std::move(line.error()));
        if (!*line) {
            // Remembered so that later calls past the end return empty without reading again.
            product_at_end_ = true;
            continue;
        }
        ++lines_read_;
        const auto text = cnc::gcode::decode_line_text(without_terminator(**line));
        if (!cnc::gcode::is_blank_line(text)) {
            ++non_blank_read_;
            last_non_blank_line_ = lines_read_;
        }
    }
    const std::uint64_t m = last_non_blank_line_;
    // With no runs to consult, the product counts as its own source: each line maps to itself, in
    // piece 1.
    if (!runs_source_) return TracedLine{m, m, 1};

    // The runs are read forward only, so a current run that starts after m means the wanted one
    // may already have gone by. Keeping the place between calls relies on rows being in rising
    // order of first.
    if (!runs_ || (run_ && run_->first > m)) {
        auto opened = (*runs_source_)();
        if (!opened) return std::unexpected(std::move(opened.error()));
        runs_ = std::make_unique<LineReader>(std::move(*opened));
        header_read_ = false;
        run_.reset();
    }
    for (;;) {
        // Compares the distance from the start of the run rather than first + count, which could
        // overflow with large numbers from the file. The first test keeps the subtraction from
        // wrapping below zero.
        if (run_ && run_->first <= m && m - run_->first < run_->count) break;
        auto next = runs_->next_lf_line();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!header_read_) {
            // Set before the header is parsed, so exactly one line after each opening is treated
            // as the header.
            header_read_ = true;
            if (!*next) return invalid("not a provenance file");
            if (auto version = parse_provenance_header(without_terminator(**next)); !version) {
                return std::unexpected(std::move(version.error()));
            }
            continue;
        }
        // The end of the file, like a line that is not a row, means that no run covers m.
        if (!*next) return std::nullopt;
        auto row = parse_provenance_row(without_terminator(**next));
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::nullopt;
        run_ = **row;
    }
    if (run_->piece > std::numeric_limits<std::uint32_t>::max()) return invalid("a piece past u32");
    const std::uint64_t source = run_->piece != 0 ? (m - run_->first) * run_->step + run_->source_line : 0;
    return TracedLine{m, source, static_cast<std::uint32_t>(run_->piece)};
}

cnc::io::IoResult<std::optional<TracedLine>> read_provenance(ProvenanceReader& reader, std::uint64_t n) {
    return reader.read(n);
}

}  // namespace tessaline::job
