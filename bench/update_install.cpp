// A driver-only version folder built by the install (links to the running
// version's files, the new driver copied in, components.json written) beside
// `cp -a` of the same folder in the same run: the time of each and the disk
// space each adds, counted over the files that are not links to the running
// version's.
//
//   update_install [folder]   (default: the system's temporary folder)

#include "bench_support.hpp"

#include "update/install_layout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void write_random(const fs::path& path, std::size_t bytes, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < bytes;) {
        for (auto& word : block) word = random();
        auto n = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// The bytes of disk that the folder's files take beyond those whose inode
// the reference folder's files already hold.
std::uint64_t blocks_added(const fs::path& folder, const fs::path& reference) {
    std::set<std::pair<dev_t, ino_t>> known;
    for (const auto& entry : fs::recursive_directory_iterator(reference)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0) known.emplace(st.st_dev, st.st_ino);
    }
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || known.contains({st.st_dev, st.st_ino})) continue;
        bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessaline;
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path root = base / ("tessaline-update-install-bench-" + std::to_string(getpid()));
    const fs::path running = root / "versions" / "0.6.0";
    fs::create_directories(running / "share");
    write_random(running / "tessaline-core", 60'000'000, 1);
    write_random(running / "tessaline-driver", 40'000'000, 2);
    for (int i = 0; i < 24; ++i) write_random(running / "share" / ("note-" + std::to_string(i) + ".txt"), 4'096, 10 + i);
    write_random(running / "LICENSE", 12'000, 3);
    {
        std::ofstream(running / "components.json") << R"({"core": "0.6.0", "driver": "0.6.0"})";
    }
    fs::create_directory_symlink("versions/0.6.0", root / "current");
    const fs::path staged = root / "staged-driver";
    write_random(staged, 40'000'000, 4);
    // Warm the page cache, so that neither way pays for the first read alone.
    (void)std::system(("cat '" + root.string() + "'/versions/0.6.0/* '" + staged.string() + "' > /dev/null 2>&1").c_str());

    std::printf("a version folder of a 60 MB core, a 40 MB driver and 26 small files; the new driver 40 MB\n");
    int failures = 0;
    double best_place = 1e9;
    double best_copy = 1e9;
    std::uint64_t place_bytes = 0;
    std::uint64_t copy_bytes = 0;
    update::ComponentVersions versions{{update::ComponentKind::Core, "0.6.0"}, {update::ComponentKind::Driver, "0.6.1"}};
    for (int round = 0; round < 3; ++round) {
        const auto start = bench::Clock::now();
        auto placed = update::place_component(root, "0.6.0", "0.6.1", {{update::ComponentKind::Driver, staged}}, versions);
        const double place_s = bench::seconds_since(start);
        if (!placed) {
            std::printf("place_component failed: %s\n", placed.error().message().c_str());
            failures = 1;
            break;
        }
        best_place = std::min(best_place, place_s);
        place_bytes = blocks_added(*placed, running);
        fs::remove_all(*placed);

        const fs::path copy = root / "versions" / "copy";
        const auto copy_start = bench::Clock::now();
        const std::string command = "cp -a '" + running.string() + "' '" + copy.string() + "'";
        if (std::system(command.c_str()) != 0) {
            std::printf("cp -a failed\n");
            failures = 1;
            break;
        }
        best_copy = std::min(best_copy, bench::seconds_since(copy_start));
        copy_bytes = blocks_added(copy, running);
        fs::remove_all(copy);
    }
    if (failures == 0) {
        std::printf("place_component: %.1f ms, %.1f MB added (best of 3)\n", best_place * 1e3, double(place_bytes) / 1e6);
        std::printf("cp -a:           %.1f ms, %.1f MB added (best of 3)\n", best_copy * 1e3, double(copy_bytes) / 1e6);
        std::printf("time share:      %.2f\nspace share:     %.2f\n", best_place / best_copy,
                    double(place_bytes) / double(copy_bytes));
    }
    fs::remove_all(root);
    return failures;
}
