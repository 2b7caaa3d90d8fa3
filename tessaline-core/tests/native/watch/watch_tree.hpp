#pragma once
// A watch folder on real files, with every kind of entry its readers must
// tell apart, and a neighbour folder outside it that no name may reach.

#include <tessaline/testing/temp_dir.hpp>

#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>

namespace tessaline::testing {

// dir/watch is the watch folder; dir/secret.nc and dir/outside/ are not in it.
class WatchTree {
public:
    // 1969-12-01T00:00:00Z
    static constexpr std::time_t kBefore1970 = -31 * 24 * 3600;

    WatchTree() {
        namespace fs = std::filesystem;
        const fs::path w = folder();
        fs::create_directories(w / "A");
        fs::create_directories(dir_ / "outside");
        write_file(dir_ / "secret.nc", "secret");
        write_file(dir_ / "outside/x.nc", "outside");
        write_file(w / ".gitkeep", "");
        write_file(w / "A/inner.nc", "G0 X1\n");
        write_file(w / "b.nc", "bbb");
        write_file(w / "Zeta", "z");
        write_file(w / "alpha", "a");
        write_file(w / "\xff.nc", "not utf-8");
        write_file(w / "old.nc", "1969");
        using KernelTime = decltype(stat::st_atim);  // seconds and nanoseconds
        const KernelTime old[2] = {{kBefore1970, 0}, {kBefore1970, 0}};  // accessed, written
        ::utimensat(AT_FDCWD, (w / "old.nc").c_str(), old, 0);
        ::mkfifo((w / "fifo").c_str(), 0644);
        fs::create_symlink("b.nc", w / "link_in");
        fs::create_symlink(w / "b.nc", w / "link_abs_in");
        fs::create_symlink("../watch/b.nc", w / "link_back_in");
        fs::create_directory_symlink("A", w / "link_dir_in");
        fs::create_symlink("../secret.nc", w / "link_out");
        fs::create_symlink(dir_ / "secret.nc", w / "link_out_abs");
        fs::create_directory_symlink("../outside", w / "link_dir_out");
        fs::create_symlink("missing.nc", w / "dangling");
        fs::create_symlink("loop", w / "loop");
        fs::create_symlink("../link_out", w / "A/link_up_out");
        fs::create_symlink("../b.nc", w / "A/link_up_in");
    }

    std::filesystem::path folder() const { return dir_ / "watch"; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace tessaline::testing
