// The file side of applying an update: move_into_place of a 200 MB version
// folder from /dev/shm (tmpfs) to a disk folder, where the rename crosses file
// systems and the folder is copied through "<target>.partial", beside `mv` of
// the same tree in the same run. Prints seconds, MB/s and the ratio.
//
//   update_apply [disk folder]   (default: the system's temporary folder)

#include "bench_support.hpp"

#include "update/file_placement.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMegabyte = 1000 * 1000;

void write_bytes(const fs::path& path, std::size_t size, unsigned seed) {
    std::string block(64 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + seed) & 0xff);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t left = size; left > 0;) {
        const auto n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// A version folder of about 200 MB: three programs (120, 40 and 20 MB), and
// 20 MB in 1,000 small files over 20 folders, with a link or two. The bytes.
std::size_t make_version_folder(const fs::path& root) {
    fs::create_directories(root);
    std::size_t total = 0;
    const std::pair<const char*, std::size_t> programs[] = {
        {"tessaline-core", 120 * kMegabyte}, {"tessaline-driver", 40 * kMegabyte}, {"tessaline-app", 20 * kMegabyte}};
    unsigned seed = 1;
    for (const auto& [name, size] : programs) {
        write_bytes(root / name, size, seed++);
        fs::permissions(root / name, fs::perms(0755));
        total += size;
    }
    for (int folder = 0; folder < 20; ++folder) {
        const auto dir = root / "share" / ("part-" + std::to_string(folder));
        fs::create_directories(dir);
        for (int file = 0; file < 50; ++file) {
            write_bytes(dir / ("data-" + std::to_string(file) + ".bin"), 20 * 1000, seed++);
            total += 20 * 1000;
        }
    }
    fs::create_symlink("tessaline-core", root / "core");
    fs::create_directory_symlink("share", root / "resources");
    std::ofstream(root / "components.json") << R"({"core":"0.6.1","driver":"0.6.1"})";
    return total;
}

dev_t device_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path disk_base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const auto tag = std::to_string(::getpid());
    const fs::path memory = fs::path("/dev/shm") / ("tessaline-update-apply-" + tag);
    const fs::path disk = disk_base / ("tessaline-update-apply-" + tag);
    fs::create_directories(memory);
    fs::create_directories(disk);
    if (device_of(memory) == device_of(disk)) {
        std::fprintf(stderr, "%s and /dev/shm are one file system: no cross-device move to measure\n", disk_base.c_str());
        fs::remove_all(memory);
        fs::remove_all(disk);
        return 1;
    }

    int failures = 0;
    const auto bytes = make_version_folder(memory / "0.6.1");
    const double megabytes = double(bytes) / 1e6;
    std::printf("version folder: %.1f MB, 1,000 small files, /dev/shm -> %s\n", megabytes, disk.c_str());

    // The first move of the program's own; the same tree made again for mv.
    ::sync();
    auto start = bench::Clock::now();
    auto moved = tessaline::update::move_into_place(memory / "0.6.1", disk / "0.6.1");
    ::sync();
    const double own = bench::seconds_since(start);
    if (!moved) {
        std::fprintf(stderr, "move_into_place failed: %s\n", moved.error().message().c_str());
        ++failures;
    }

    make_version_folder(memory / "0.6.1-mv");
    ::sync();
    start = bench::Clock::now();
    const std::string command = "mv '" + (memory / "0.6.1-mv").string() + "' '" + (disk / "0.6.1-mv").string() + "'";
    const int status = std::system(command.c_str());
    ::sync();
    const double mv = bench::seconds_since(start);
    if (status != 0) ++failures;

    std::printf("move_into_place: %.3f s (%.0f MB/s, synced)\n", own, megabytes / own);
    std::printf("mv:              %.3f s (%.0f MB/s, synced)\n", mv, megabytes / mv);
    std::printf("ratio move_into_place / mv: %.2f\n", own / mv);

    fs::remove_all(memory);
    fs::remove_all(disk);
    return failures == 0 ? 0 : 1;
}
