// Source programs come from outside as arbitrary bytes: every way of building
// a product (a copy, the transform chain, a grid with both transforms) must
// take any lines without crashing, give the same bytes on a second build, and
// cover every product line with exactly one provenance row.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tessaline/job/product_builder.hpp"
#include "tessaline/job/program_marks.hpp"
#include "tessaline/json/reader.hpp"

namespace {

using namespace tessaline::job;

// Reads from a view it does not own, so the viewed bytes must outlive the reader.
class ViewReader final : public cnc::io::ByteReader {
public:
    explicit ViewReader(std::string_view text) : text_(text) {}
    // The view shrinks from the front by what was handed out; once it is empty, each read returns
    // 0.
    cnc::io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const std::size_t count = std::min(buffer.size(), text_.size());
        std::memcpy(buffer.data(), text_.data(), count);
        text_.remove_prefix(count);
        return count;
    }

private:
    std::string_view text_;
};

// Keeps the whole product in memory, so that two builds can be compared byte for byte.
class KeepWriter final : public cnc::io::ByteWriter {
public:
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        text.append(cnc::io::text_of(bytes));
        return bytes.size();
    }
    cnc::io::IoResult<void> flush() override { return {}; }
    std::string text;
};

// Aborts on a gap, an overlap or an empty row: after a row with first 1 and count 3, the next must
// have first 4.
struct CheckedRows final : ProvenanceSink {
    void write_row(const ProvenanceRun& row) override {
        if (row.first != next || row.count == 0) std::abort();
        next += row.count;
    }
    // The first product line no row has covered yet; after a complete build it is one more than
    // the line count.
    std::uint64_t next = 1;
};

// The parse result is dereferenced without a check, so params must be valid JSON.
Operation operation(std::string type, std::string feature, std::string_view params) {
    return Operation{std::move(type), 1, std::move(feature), *tessaline::json::parse(params)};
}

SurfaceMap small_map() {
    SurfaceMap map;
    map.points = {{0, 0, 0}, {10, 0, 0.5}, {0, 10, -0.25}, {10, 10, 0.125}, {20, 5, 1}};
    return map;
}

// Builds the same product twice from the same source. The first build is checked against its rows
// and reported size, the second against the first.
void build_twice(const cnc::io::ReaderOpener& source, const Analysis& analysis, const Recipe& recipe,
                 std::string_view original) {
    const SurfaceMap map = small_map();
    // Answers every map name with the same small map.
    const SurfaceMapLookup maps = [&](std::string_view) { return std::optional<SurfaceMap>(map); };
    KeepWriter first;
    CheckedRows rows;
    const auto built = build_grid_program(source, analysis, recipe, maps, first, rows);
    // A refused build is an accepted outcome for arbitrary input; only a build that succeeds has
    // to meet the checks below.
    if (!built) return;
    if (rows.next != built->lines + 1 || built->size != first.text.size()) std::abort();
    // With no operations the product must be the source itself, line terminators included.
    if (recipe.operations.empty() && first.text != original) std::abort();
    KeepWriter second;
    IgnoreProvenance ignore;
    const auto again = build_grid_program(source, analysis, recipe, maps, second, ignore);
    if (!again || second.text != first.text || again->checksum != built->checksum) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;  // arcs may be cut into many segments: keep each run short
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Each call makes a new reader at the start of the text, so one opener serves every pass and
    // every build.
    const cnc::io::ReaderOpener source = [text]() -> cnc::io::IoResult<std::unique_ptr<cnc::io::ByteReader>> {
        return std::make_unique<ViewReader>(text);
    };

    ProgramMarks marks;
    std::uint64_t number = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find_first_of("\r\n");
        const std::string_view bytes = rest.substr(0, end);
        if (end != std::string_view::npos && rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ++end;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        scan_program_marks(marks, ++number, parse_program_line(bytes));
    }
    const Analysis analysis = analysis_from_marks(marks);

    static const std::string map_params =
        "{\"map\":\"" + surface_map_name(small_map()) + "\",\"arcTolerance\":0.05}";
    const Operation rotate = operation("rotate", "squaring", "{\"degrees\":7.5,\"pivot\":{\"x\":1,\"y\":2}}");
    const Operation surface = operation("surfaceMap", "surface_map", map_params);
    // The grid keeps three of its four cells, so the build also has to cope with a cell left out.
    const Operation grid = operation("grid", "repeat_in_grid",
                                     "{\"columns\":2,\"rows\":2,\"gap\":1,\"pitch\":{\"x\":12,\"y\":9},"
                                     "\"kept\":[[1,1],[2,1],[2,2]],\"order\":\"rowsSerpentine\","
                                     "\"link\":{\"machineZ\":-3,\"spindleDwellSeconds\":0.5}}");
    // The empty recipe is the one that triggers the comparison with the source text.
    build_twice(source, analysis, Recipe{}, text);
    build_twice(source, analysis, Recipe{1, {rotate, surface}}, text);
    build_twice(source, analysis, Recipe{1, {grid, rotate, surface}}, text);
    return 0;
}
