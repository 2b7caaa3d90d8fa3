/*
 * Turns a staged release into a version folder through a chain of gates, where the first failure
 * ends the run with its text. The files go from staging into update/incoming under a size cap, and
 * the later checks work on what was copied, so a change in staging after that has no effect. The
 * manifest, the version order and the recorded failures are settled before a component is copied.
 * The version folder is made last, once each needed file has passed.
 */
#include "service/staged_release.hpp"

#include "update/check_error.hpp"
#include "update/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tessaline {

namespace fs = std::filesystem;

fs::path update_settings_path(const fs::path& base) { return base / "update" / "tessaline-update.json"; }

bool failed_before(const update::UpdateSettings& settings, std::string_view version) {
    return std::ranges::any_of(settings.failed, [&](const update::Failure& f) { return f.version == version; });
}

namespace {

std::unexpected<std::string> path_failure(const fs::path& path, const std::error_code& ec) {
    return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
}

// Whether the file opens for reading; the system's text when not.
std::optional<std::error_code> open_failure(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    ::close(fd);
    return std::nullopt;
}

}  // namespace

std::expected<StagedRelease, std::string> prepare_staged_release(const TaskContext& context,
                                                                 const InstallRequest& request) {
    const fs::path staging = context.data_folder / "update" / "staging" / request.version;
    const fs::path incoming = context.install_root / "update" / "incoming";

    std::error_code ec;
    // symlink_status looks at the entry itself, so a link here counts as present even when its
    // target is gone, and remove_all then takes away the link, not what it points to. Starting
    // empty keeps files of an earlier run out of this one.
    if (fs::exists(fs::symlink_status(incoming, ec))) {
        fs::remove_all(incoming, ec);
        if (ec) return path_failure(incoming, ec);
    }
    fs::create_directories(incoming, ec);
    if (ec) return path_failure(incoming, ec);

    // No signed size is known yet, so the manifest and its signature have fixed caps; the
    // components below are capped by the sizes the manifest gives.
    auto manifest_bytes = copy_capped_file(staging / "manifest.json", incoming / "manifest.json", kManifestCap);
    if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
    auto signature_bytes =
        copy_capped_file(staging / "manifest.json.sig", incoming / "manifest.json.sig", kSignatureCap);
    if (!signature_bytes) return std::unexpected(signature_bytes.error());
    auto manifest = update::parse_signed_manifest(*manifest_bytes, *signature_bytes, context.trusted_keys);
    if (!manifest) return std::unexpected(fmt::format("manifest: {}", manifest.error().text()));
    // A good signature does not tie the manifest to the folder it lay in: a signed manifest for
    // 1.3.0 staged under 1.4.0 stops here.
    if (manifest->version != request.version)
        return std::unexpected(fmt::format("the manifest is for {}, not {}", manifest->version, request.version));

    auto installed = update::installed_versions(update::InstallLayout::managed(context.install_root), context.platform,
                                                context.own_version);
    // Compared as parsed versions, because as text 1.10.0 would sort before 1.9.0. An equal
    // version is refused as well.
    auto have = update::parse_version(installed.version);
    if (!have) return std::unexpected(have.error().text());
    auto offered = update::parse_version(manifest->version);
    if (!offered) return std::unexpected(offered.error().text());
    if (!(*offered > *have))
        return std::unexpected(
            fmt::format("{} is not newer than the installed {}", manifest->version, installed.version));

    auto settings = update::load_update_settings(update_settings_path(context.install_root));
    if (failed_before(settings, manifest->version))
        return std::unexpected(fmt::format("{} failed to install before", manifest->version));

    auto needed = update::needed_components(*manifest, context.platform, installed.components);
    if (!needed) return std::unexpected(fmt::format("manifest: {}", needed.error().text()));
    if (needed->empty()) return std::unexpected(fmt::format("{} changes nothing installed here", manifest->version));

    // Starts from the installed set and overwrites only what the release replaces, so the result
    // describes the whole new folder, including components carried over at their old version.
    update::ComponentVersions components = installed.components;
    std::vector<std::pair<update::ComponentKind, fs::path>> files;
    for (const auto& [kind, release] : *needed) {
        const std::string word(update::component_kind_text(kind));
        const fs::path copy = incoming / word;
        if (auto copied = copy_capped_file(staging / word, copy, release.size); !copied)
            return std::unexpected(copied.error());
        // Opening the copy first reports an unreadable file with its path and the system's own
        // text, apart from a failed verification.
        if (auto failure = open_failure(copy)) return path_failure(copy, *failure);
        if (auto verified = update::verify_download(copy, release, context.trusted_keys); !verified)
            return std::unexpected(fmt::format("{}: {}", word, verified.error().text()));
        components[kind] = release.version;
        files.emplace_back(kind, copy);
    }

    auto folder = update::place_component(context.install_root, installed.version, manifest->version, files, components);
    if (!folder)
        return std::unexpected(fmt::format("cannot prepare version {}: {}", manifest->version, folder.error().chain()));

    // The error is not looked at: the release is already placed, and a leftover folder is cleared
    // at the start of the next run.
    fs::remove_all(incoming, ec);
    return StagedRelease{installed.version, manifest->version, std::move(*folder), std::move(components)};
}

}  // namespace tessaline
