// Product builds over generated programs: "describe" (build_product: the
// facts and the time estimate, no text kept) and "prepare" (build_grid_program
// into a product file with its provenance file beside it), in MB of product
// per second and peak memory. Cases: no operation (a copy), a rotation, a full
// 50 x 50 surface map, and a 20 x 20 grid of a 1 MB source with both
// transforms. Each build runs in a child process of its own so that its peak
// memory is its own; it stays flat as the product grows, since builds stream.
//
//   job_product_bench [folder]   (default: the system's temporary folder)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessaline/job/product_builder.hpp"
#include "tessaline/job/program_scan.hpp"
#include "tessaline/job/provenance.hpp"
#include "tessaline/json/reader.hpp"

namespace {

using namespace tessaline::job;
using bench::Clock;
using bench::seconds_since;

// A router program of mixed moves within 60 x 60 mm.
void generate(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "(generated benchmark program)\nG21 G90 G17\nT1 M6\nM3 S12000\nG0 X0 Y0 Z5\nG1 F1200\n";
    // The size asked for goes to the moves alone; the opening and closing lines come on top of it.
    bench::write_router_moves(out, bytes);
    out << "M5\nM30\n";
}

// 50 x 50 points over a square of the given side, a gentle warp.
SurfaceMap make_map(double side) {
    SurfaceMap map;
    map.probed_at = 1;
    map.probed_with = ProbedWith{"G54", {0, 0, 0}};
    for (int j = 0; j < 50; ++j) {
        for (int i = 0; i < 50; ++i) {
            // Dividing by 49 puts the 50th point exactly on the far edge: for a side of 60 the
            // points lie about 1.22 apart, from 0 to 60.
            const double x = side * i / 49.0, y = side * j / 49.0;
            // The remainder runs from 0 to 10, so the third value stays between 0 and 0.05. For i
            // = 2 and j = 0, 14 % 11 is 3, which gives 0.015.
            map.points.push_back({x, y, 0.05 * ((i * 7 + j * 3) % 11) / 10.0});
        }
    }
    return map;
}

Operation operation(std::string type, std::string feature, const std::string& params) {
    // params must be valid JSON, because the parsed result is dereferenced at once.
    return Operation{std::move(type), 1, std::move(feature), *tessaline::json::parse(params)};
}

// Writes a build's output to a file through stdio. It owns the handle, and copying is ruled out so
// that the handle is closed once. A file that could not be opened is not reported by the
// constructor but by the first write or flush.
class FileWriter final : public cnc::io::ByteWriter {
public:
    explicit FileWriter(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {}
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter() override {
        if (file_) std::fclose(file_);
    }
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        // A short write counts as an error, so a success always means that the whole span was
        // taken.
        if (!file_ || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            return cnc::io::io_error(cnc::io::IoErrorKind::Other, "cannot write the file");
        }
        return bytes.size();
    }
    cnc::io::IoResult<void> flush() override {
        if (!file_ || std::fflush(file_) != 0)
            return cnc::io::io_error(cnc::io::IoErrorKind::Other, "cannot flush the file");
        return {};
    }

private:
    std::FILE* file_;
};

int in_child(const std::function<int()>& body) { return bench::in_child(body, "    peak memory"); }

struct Case {
    std::string name;
    std::filesystem::path source;
    Recipe recipe;
};

int run_case(const Case& c, const SurfaceMap& map, const std::filesystem::path& folder) {
    std::printf("%s\n", c.name.c_str());
    // Scanned once, outside both timed sections, because each build needs the analysis. A failed
    // scan counts as one failure and skips both builds.
    const auto scan = scan_program_file(c.source, EstimateSettings{});
    if (!scan) return 1;
    const cnc::io::ReaderOpener source = file_opener(c.source);
    // The name asked for is ignored and the caller's map is returned for any of them, so the map
    // passed to run_case must be the one that the recipe names.
    const SurfaceMapLookup maps = [&](std::string_view) { return std::optional<SurfaceMap>(map); };
    int failures = 0;
    failures += in_child([&] {
        const auto start = Clock::now();
        auto built = build_product(source, scan->analysis, c.recipe, maps, EstimateSettings{});
        const double elapsed = seconds_since(start);
        if (!built) {
            std::fprintf(stderr, "describe failed: %s\n", built.error().message.c_str());
            return 1;
        }
        // The rate is taken over the size of the product, not of the source, in units of 1,000,000
        // bytes.
        const double mb = double(built->product.size) / 1e6;
        std::printf("  describe: %8.3f s  %8.1f MB/s  (%.1f MB, %llu lines, estimate %.0f s)\n", elapsed, mb / elapsed,
                    mb, static_cast<unsigned long long>(built->product.lines), built->estimate.total_seconds());
        return 0;
    });
    failures += in_child([&] {
        // getpid() is called inside the child, so the names differ from those of other builds
        // running in the same folder.
        const auto product_path = folder / ("tessaline-product-bench-" + std::to_string(getpid()) + ".gcode");
        const auto runs_path = folder / ("tessaline-product-bench-" + std::to_string(getpid()) + ".runs.json");
        const auto start = Clock::now();
        FileWriter product_file(product_path);
        FileWriter runs_file(runs_path);
        auto provenance = begin_provenance(runs_file);
        if (!provenance) return 1;
        auto built = build_grid_program(source, scan->analysis, c.recipe, maps, product_file, *provenance);
        // The provenance is finished only after a successful build, and inside the timed section,
        // so its cost is part of the prepare time.
        const bool finished = built && finish_provenance(*provenance).has_value();
        const double elapsed = seconds_since(start);
        const double runs_kb = double(std::filesystem::file_size(runs_path)) / 1e3;
        // Removed before the result is checked, so that a failed build clears its two files as
        // well.
        std::filesystem::remove(product_path);
        std::filesystem::remove(runs_path);
        if (!built || !finished) {
            std::fprintf(stderr, "prepare failed\n");
            return 1;
        }
        const double mb = double(built->size) / 1e6;
        std::printf("  prepare:  %8.3f s  %8.1f MB/s  (%.1f MB written, provenance %.1f kB)\n", elapsed, mb / elapsed,
                    mb, runs_kb);
        return 0;
    });
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    // The process id keeps two benchmarks running in one folder from overwriting each other's
    // sources.
    const std::string stem = "tessaline-product-bench-" + std::to_string(getpid());
    const auto small = folder / (stem + "-1mb.gcode");
    const auto medium = folder / (stem + "-10mb.gcode");
    const auto large = folder / (stem + "-40mb.gcode");
    generate(small, 1000 * 1000);
    generate(medium, 10 * 1000 * 1000);
    generate(large, 40 * 1000 * 1000);

    const Operation rotate = operation("rotate", "squaring", "{\"degrees\":1.25,\"pivot\":{\"x\":10,\"y\":10}}");
    const SurfaceMap part_map = make_map(60);
    // 20 parts at a pitch of 70 need 1400: the last one starts at 19 * 70 = 1330 and its 60 mm end
    // at 1390, still within the map.
    const SurfaceMap grid_map = make_map(20 * 70);
    // The name is computed from the map itself, so the recipe follows when make_map changes.
    const std::string map_params = "{\"map\":\"" + surface_map_name(part_map) + "\",\"arcTolerance\":0.01}";
    const std::string grid_map_params = "{\"map\":\"" + surface_map_name(grid_map) + "\",\"arcTolerance\":0.01}";
    std::string kept;
    for (int r = 1; r <= 20; ++r) {
        // Lists all 400 cells as [column,row], counted from 1, with the column running fastest:
        // [1,1],[2,1] and so on. The brackets around the second part make it a std::string first;
        // without them two character pointers would be added, which does not compile.
        for (int c = 1; c <= 20; ++c) kept += (kept.empty() ? "" : ",") + ("[" + std::to_string(c) + "," + std::to_string(r) + "]");
    }
    const Operation grid = operation("grid", "repeat_in_grid",
                                     "{\"columns\":20,\"rows\":20,\"gap\":5,\"pitch\":{\"x\":70,\"y\":70},\"kept\":[" +
                                         kept +
                                         "],\"order\":\"rowsSerpentine\",\"link\":{\"machineZ\":-2,"
                                         "\"spindleDwellSeconds\":1}}");

    int failures = 0;
    failures += run_case({"copy, 10 MB source", medium, Recipe{}}, part_map, folder);
    // The same copy at four times the size: comparing its peak memory with the 10 MB case shows
    // whether memory grows with the product.
    failures += run_case({"copy, 40 MB source", large, Recipe{}}, part_map, folder);
    failures += run_case({"rotation, 10 MB source", medium, Recipe{1, {rotate}}}, part_map, folder);
    failures += run_case({"surface map 50 x 50, 10 MB source", medium,
                          Recipe{1, {operation("surfaceMap", "surface_map", map_params)}}},
                         part_map, folder);
    // This case takes grid_map, not part_map, in both places: in the operation's parameters and as
    // the map that the lookup returns.
    failures += run_case({"grid 20 x 20 of a 1 MB source, rotation and surface map", small,
                          Recipe{1, {grid, rotate, operation("surfaceMap", "surface_map", grid_map_params)}}},
                         grid_map, folder);
    std::filesystem::remove(small);
    std::filesystem::remove(medium);
    std::filesystem::remove(large);
    return failures == 0 ? 0 : 1;
}
