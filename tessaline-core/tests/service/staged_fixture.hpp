#pragma once
// A managed install at 0.6.0 (core and driver) and, in its data folder, a
// staged release whose manifest the test writes and signs as the publisher.

#include "service/staged_release.hpp"

#include "tests/update/publisher.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <string>

namespace tessaline::test_support {

namespace fs = std::filesystem;
using tessaline::testing::read_file;
using tessaline::testing::write_file;

// An install at 0.6.0 (core and driver) and, in the data folder, a staged
// release whose manifest the test writes and signs.
struct Staged {
    tessaline::testing::TempDir dir;
    fs::path root = dir / "T";
    fs::path data = dir / "data";
    update::test_support::Publisher publisher;
    std::string version = "0.6.1";
    std::string core = "core 0.6.1";
    std::string driver = "driver 0.6.1";
    std::string core_release_version = "0.6.1";
    std::string driver_release_version = "0.6.0";

    Staged() {
        fs::create_directories(root / "versions" / "0.6.0");
        write_file(root / "versions" / "0.6.0" / "tessaline-core", "core 0.6.0");
        write_file(root / "versions" / "0.6.0" / "tessaline-driver", "driver 0.6.0");
        write_file(root / "versions" / "0.6.0" / "components.json", R"({"core": "0.6.0", "driver": "0.6.0"})");
        fs::create_directory_symlink(fs::path("versions") / "0.6.0", root / "current");
    }

    fs::path staging() const { return data / "update" / "staging" / version; }
    fs::path incoming() const { return root / "update" / "incoming"; }

    std::string manifest(const update::ComponentRelease& core_release, const update::ComponentRelease& driver_release) const {
        auto component = [](const update::ComponentRelease& r) {
            return fmt::format(R"({{"version": "{}", "url": "https://u/x", "sha256": "{}", "size": {}, "key_id": "{}", "signature": "{}"}})",
                               r.version, r.sha256, r.size, r.key_id, r.signature);
        };
        return fmt::format(
            R"({{"schema": 1, "channel": "stable", "version": "{}", "protocol": 3, "published_at": "2026-12-01T00:00:00Z", "platforms": {{"linux-x64": {{"core": {}, "driver": {}}}}}}})",
            version, component(core_release), component(driver_release));
    }

    // Writes the staging folder as the server would have left it.
    void stage() {
        fs::create_directories(staging());
        auto text = manifest(publisher.release(core_release_version, core), publisher.release(driver_release_version, driver));
        write_file(staging() / "manifest.json", text);
        write_file(staging() / "manifest.json.sig", publisher.signature_document(text));
        write_file(staging() / "core", core);
        write_file(staging() / "driver", driver);
    }

    TaskContext context() const { return {root, data, {publisher.key}, "0.6.0", update::ReleasePlatform::LinuxX64}; }
    std::expected<StagedRelease, std::string> prepare(std::string requested = "") const {
        if (requested.empty()) requested = version;
        return prepare_staged_release(context(), InstallRequest{"id", requested, *update::parse_version(requested)});
    }
};

}  // namespace tessaline::test_support
