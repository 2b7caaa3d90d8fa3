#pragma once
// The elevated update task's own check of what the unelevated server staged:
// the manifest pair and the newer components are copied into the install's
// update/incoming folder, checked there with the task's built-in keys (the
// staged files may have changed since the server checked them) and made into
// a new version folder beside the current one. The current version is not
// touched.

#include "service/update_task_exchange.hpp"
#include "update/install_layout.hpp"
#include "update/manifest.hpp"
#include "update/settings.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The fixed inputs of one run of the update task.
struct TaskContext {
    std::filesystem::path install_root;
    std::filesystem::path data_folder;
    std::vector<update::TrustedKey> trusted_keys;
    std::string own_version;
    update::ReleasePlatform platform = update::ReleasePlatform::LinuxX64;
};

struct StagedRelease {
    std::string from_version;
    std::string to_version;
    std::filesystem::path version_folder;
    update::ComponentVersions components;
};

// <base>/update/tessaline-update.json
std::filesystem::path update_settings_path(const std::filesystem::path& base);
// Whether a failure is recorded for exactly this version.
bool failed_before(const update::UpdateSettings& settings, std::string_view version);

inline constexpr std::size_t kManifestCap = 1'048'576;
inline constexpr std::size_t kSignatureCap = 4096;

// <data>/update/staging/<version> checked and placed as
// <install>/versions/<version>; the first failure is the text.
std::expected<StagedRelease, std::string> prepare_staged_release(const TaskContext& context,
                                                                 const InstallRequest& request);

}  // namespace tessaline
