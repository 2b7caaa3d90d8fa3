/*
 * Works on an install root that holds one folder per version under "versions" and a "current" link
 * naming the one in use. Detection goes from the running program's path up to that root and
 * refuses anything that does not fit the shape. An update is built by place_component in a hidden
 * partial folder and renamed into place; switch_link is a separate step that points a link at a
 * folder, so placing a version does not yet put it to use. What a version contains is recorded in
 * its components.json, which installed_versions reads back. Failures come back as results carrying
 * the system's message, and no state is shared between calls beyond the logger.
 */
#include "update/install_layout.hpp"

#include "logging/logging.hpp"
#include "platform/program_path.hpp"
#include "utf8_text.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace tessaline::update {
namespace {

const Logger& layout_log() {
    static const Logger logger = log_target("tessaline_core::update::layout");
    return logger;
}

std::unexpected<Error> system_error(const std::error_code& ec) { return std::unexpected(Error(ec.message())); }

// The last name of a path as UTF-8 text; none when missing or not UTF-8.
std::optional<std::string> name_text(const fs::path& path) {
    auto name = path.filename().native();
    // These names are refused because the result is compared with and joined as a single folder
    // name, and ".." would lead out of the parent.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (to_valid_utf8(name) != name) return std::nullopt;
    return name;
}

// A path without the empty last name that a trailing separator leaves.
fs::path without_trailing_separator(fs::path path) {
    while (!path.empty() && path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    return path;
}

bool entry_exists(const fs::path& path) {
    // Looks at the entry itself and does not follow it, so a link whose target is gone still
    // counts as existing and gets cleared away by the callers.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

Result<> remove_entry_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return system_error(ec);
    return {};
}

}  // namespace

Result<> write_plain_file(const fs::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return system_error(std::error_code(errno, std::generic_category()));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // errno is kept before fclose, which may overwrite it. The first failure is the one reported.
    int saved = errno;
    // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed
    // write.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) return system_error(std::error_code(saved, std::generic_category()));
    return {};
}

std::optional<fs::path> InstallLayout::root() const {
    if (auto managed = std::get_if<Managed>(&form)) return managed->root;
    return std::nullopt;
}

std::string_view InstallLayout::reason() const {
    if (auto unmanaged = std::get_if<Unmanaged>(&form)) return unmanaged->reason;
    return {};
}

// Accepts two shapes: root/versions/1.4.0/program, where the root is two levels above the
// program's folder, and root/current/program, where it is one level above. In both cases the
// "current" link must also name an existing version folder. That version may differ from the one
// in the program's own path, as happens when the link was switched while the old program still
// runs.
InstallLayout locate_install(const fs::path& program) {
    auto refused = [] { return InstallLayout::unmanaged(std::string(kNotRunFromInstall)); };
    auto folder = program.parent_path();
    // The parent of a file system root is that root itself, so comparing the two stops the climb
    // there.
    if (folder.empty() || folder == program) return refused();
    auto up = folder.parent_path();
    if (up.empty() || up == folder) return refused();

    fs::path root;
    if (up.filename() == "versions") {
        root = up.parent_path();
        if (root.empty() || root == up) return refused();
        auto name = name_text(folder);
        if (!name || !parse_semver(*name)) return refused();
    } else if (folder.filename() == "current") {
        root = up;
    } else {
        return refused();
    }

    auto current = path_file_name_text(root / "current");
    if (!current || !parse_semver(*current)) return refused();
    std::error_code ec;
    // An error while looking gives false too, so a folder that cannot be examined is refused like
    // a missing one.
    if (!fs::is_directory(root / "versions" / *current, ec)) return refused();
    return InstallLayout::managed(root);
}

// Drops the reason for a refusal; detect_update_mode keeps it.
std::optional<fs::path> find_install() {
    auto program = platform::current_exe();
    if (!program) return std::nullopt;
    return locate_install(*program).root();
}

// The order decides which reason is reported when several apply: the app marker first, then the
// given driver, and only then the program's location.
InstallLayout detect_update_mode(bool app_marker, bool driver_given, const Result<fs::path>& program) {
    if (app_marker) return InstallLayout::unmanaged("the app the core runs in updates it");
    if (driver_given) return InstallLayout::unmanaged("the driver is given on the command line");
    if (!program) return InstallLayout::unmanaged(fmt::format("cannot tell where this program is: {}", program.error().message()));
    return locate_install(*program);
}

InstallLayout detect_update_mode(bool app_marker, bool driver_given) {
    return detect_update_mode(app_marker, driver_given, platform::current_exe());
}

// Turns root/versions/1.4.0/program into root/current/program, a path that stays valid after an
// update and the pruning of old versions. It works on the text of the path alone and does not
// check that the link exists. Any other shape is returned unchanged.
fs::path stable_program_path(const fs::path& program) {
    auto folder = program.parent_path();
    if (folder.empty() || folder == program || !program.has_filename()) return program;
    auto up = folder.parent_path();
    if (up.empty() || up == folder || up.filename() != "versions") return program;
    return up.parent_path() / "current" / program.filename();
}

// Follows one link by one step and does not require the target to exist. A relative target counts
// from the link's own folder: /opt/x/current pointing to versions/1.4.0/ gives
// /opt/x/versions/1.4.0. The result is absolute only if the link's path or the target is.
Result<fs::path> absolute_path(const fs::path& link) {
    std::error_code ec;
    auto status = fs::symlink_status(link, ec);
    if (ec) return system_error(ec);
    if (!fs::is_symlink(status)) return fail(fmt::format("{} is not a link", link.string()));
    auto target = fs::read_symlink(link, ec);
    if (ec) return system_error(ec);
    if (target.is_relative()) {
        auto parent = link.parent_path();
        target = (parent.empty() ? fs::path(".") : parent) / target;
    }
    // Normalizing keeps a trailing separator, which would leave the last name empty and make
    // path_file_name_text find no version.
    return without_trailing_separator(target.lexically_normal());
}

std::optional<std::string> path_file_name_text(const fs::path& link) {
    auto target = absolute_path(link);
    if (!target) return std::nullopt;
    return name_text(*target);
}

// Builds the new link under a temporary name beside the old one, then renames it over. Being in
// the same folder keeps both names on one file system, which rename needs.
Result<> switch_link(const fs::path& link, const fs::path& target) {
    auto name = link.filename();
    auto temporary = link;
    temporary.replace_filename(name.native() + ".switching");
    std::error_code ec;
    // A switch that was interrupted can leave its temporary link behind, and creating a link over
    // an existing entry fails.
    if (entry_exists(temporary)) {
        fs::remove(temporary, ec);
        if (ec) return system_error(ec);
    }
    // A relative target is taken from the link's folder, not from the working directory:
    // "versions/1.5.0" for /opt/x/current is stored as /opt/x/versions/1.5.0.
    fs::path absolute = target;
    if (target.is_relative()) {
        auto parent = link.parent_path();
        absolute = fs::absolute(parent.empty() ? fs::path(".") : parent, ec) / target;
        if (ec) return system_error(ec);
    }
    fs::create_directory_symlink(absolute.lexically_normal(), temporary, ec);
    if (ec) return system_error(ec);
    // rename(2) replaces the old link in one step: a program started through
    // the link meets either the old version or the new one, never nothing.
    fs::rename(temporary, link, ec);
    if (ec) return system_error(ec);
    return {};
}

// A missing, unreadable or malformed file gives an empty list, not an error; installed_versions
// then falls back to its defaults. Entries with an unknown kind or a version that is not a string
// are skipped and the rest kept.
ComponentVersions read_components(const fs::path& version_folder) {
    ComponentVersions components;
    std::ifstream in(version_folder / "components.json", std::ios::binary);
    if (!in) return components;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto value = json::parse(text);
    if (!value || !value->is_object()) return components;
    for (const auto& [name, version] : value->as_object()) {
        auto kind = parse_component_kind(name);
        if (!kind || !version.is_string()) continue;
        components[*kind] = version.as_string();
    }
    return components;
}

std::string components_json(const ComponentVersions& components) {
    json::Object object;
    for (const auto& [kind, version] : components) object.emplace(std::string(component_kind_text(kind)), version);
    return json::write_value(json::Value(std::move(object)), {.style = json::Style::Pretty});
}

// Writes to a sibling with the extension "partial" and renames it at the end, so the destination
// name never shows a half-copied file. A partial left by a failed attempt is overwritten by the
// next one.
Result<> copy_via_partial(const fs::path& source, const fs::path& destination) {
    auto partial = destination;
    partial.replace_extension("partial");
    std::error_code ec;
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) return system_error(ec);
    // The mode is set before the rename, so the program is executable from the moment it appears
    // under its final name.
    fs::permissions(partial, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return system_error(ec);
    fs::rename(partial, destination, ec);
    if (ec) return system_error(ec);
    return {};
}

// Fills the destination with hard links where possible, so unchanged files cost no extra space.
// Linked files share their contents with the source folder: writing to one in place would change
// both versions.
Result<> copy_tree_except(const fs::path& source, const fs::path& destination, const std::vector<std::string>& leave_out) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return system_error(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        auto name = name_text(entry.path());
        if (name && std::find(leave_out.begin(), leave_out.end(), *name) != leave_out.end()) continue;
        auto counterpart = destination / entry.path().filename();
        auto status = entry.symlink_status(ec);
        if (ec) return system_error(ec);
        // The status is that of the entry itself, so a link to a folder is not descended into but
        // carried over as a link.
        if (fs::is_directory(status)) {
            fs::create_directories(counterpart, ec);
            if (ec) return system_error(ec);
            // The list of names to leave out applies to the top level only; a file of the same
            // name in a subfolder is carried over.
            if (auto copied = copy_tree_except(entry.path(), counterpart, {}); !copied) return copied;
            continue;
        }
        fs::create_hard_link(entry.path(), counterpart, ec);
        if (!ec) continue;
        ec.clear();
        fs::copy(entry.path(), counterpart, fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
        if (ec) return system_error(ec);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and only this check tells the difference.
    if (ec) return system_error(ec);
    return {};
}

// Assembles the new version from the current one plus the staged components. With 1.4.0 installed
// and 1.5.0 staged, versions/.1.5.0.partial is filled from versions/1.4.0, receives the staged
// files and a new components.json, and becomes versions/1.5.0 by the last rename. A failure before
// that leaves the partial folder, which the next attempt for the same version removes.
Result<fs::path> place_component(const fs::path& root, std::string_view current_version, std::string_view new_version,
                                 const std::vector<std::pair<ComponentKind, fs::path>>& components,
                                 const ComponentVersions& new_components) {
    auto versions = root / "versions";
    auto current_dir = versions / std::string(current_version);
    auto new_dir = versions / std::string(new_version);
    auto partial = versions / fmt::format(".{}.partial", new_version);
    // Version texts become folder names: only ones that parsed may.
    for (auto text : {current_version, new_version}) {
        if (auto parsed = parse_version(text); !parsed) return fail(parsed.error().text());
    }

    // Leftovers must go first, or files of an earlier attempt would end up in the new version.
    if (entry_exists(partial)) {
        if (auto removed = remove_entry_tree(partial); !removed) return std::unexpected(removed.error());
    }
    if (entry_exists(new_dir)) {
        // Must come before the removal: the installed folder is the source of the copy and may
        // hold the running program.
        if (new_version == current_version) return fail(fmt::format("version {} is the one installed", new_version));
        if (auto removed = remove_entry_tree(new_dir); !removed) return std::unexpected(removed.error());
    }
    std::vector<std::string> leave_out;
    for (const auto& [kind, staged] : components) leave_out.emplace_back(component_file_name(kind));
    // components.json must not be linked from the current version, because write_plain_file
    // truncates the file in place and would overwrite the current version's list as well.
    leave_out.emplace_back("components.json");

    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) return system_error(ec);
    if (auto filled = copy_tree_except(current_dir, partial, leave_out); !filled) return std::unexpected(filled.error());
    for (const auto& [kind, staged] : components) {
        if (auto copied = copy_via_partial(staged, partial / component_file_name(kind)); !copied) {
            return std::unexpected(copied.error());
        }
    }
    if (auto written = write_plain_file(partial / "components.json", components_json(new_components)); !written) {
        return std::unexpected(written.error());
    }
    fs::rename(partial, new_dir, ec);
    if (ec) return system_error(ec);
    return new_dir;
}

// Removes version folders other than the two to keep. Names that do not parse as a version are
// left alone, so unrelated entries survive.
Result<> prune_versions(const fs::path& versions, std::string_view keep_a, std::string_view keep_b) {
    std::error_code ec;
    fs::directory_iterator it(versions, ec);
    if (ec) return system_error(ec);
    // The names are collected before anything is removed, so the folder does not change while it
    // is being read.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        auto name = name_text(it->path());
        if (!name || *name == keep_a || *name == keep_b || *name == "current" || !parse_semver(*name)) continue;
        doomed.push_back(it->path());
    }
    if (ec) return system_error(ec);
    for (const auto& path : doomed) {
        std::error_code removal;
        fs::remove_all(path, removal);
        // A folder that cannot be removed does not fail the call; it stays a candidate for the
        // next pruning.
        if (removal) layout_log()->debug("could not remove {}: {}", path.string(), removal.message());
    }
    return {};
}

Result<fs::path> copy_program_into(const fs::path& program, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return system_error(ec);
    auto name = program.filename();
    if (name.empty() || name == "." || name == "..") return fail("the program has no name");
    auto copy = folder / name;
    if (auto copied = copy_via_partial(program, copy); !copied) return std::unexpected(copied.error());
    return copy;
}

// Selects a path and copies nothing: in a managed install the driver under "current" wins if it
// exists, otherwise the driver found by the caller is returned.
std::optional<fs::path> copy_driver_out_of_app(const InstallLayout& layout, const std::optional<fs::path>& found_driver,
                                               std::string_view) {
    auto root = layout.root();
    if (!root) return found_driver;
    auto driver = *root / "current" / component_file_name(ComponentKind::Driver);
    std::error_code ec;
    if (fs::exists(driver, ec)) return driver;
    return found_driver;
}

InstalledState installed_versions(const InstallLayout& layout, ReleasePlatform platform, std::string_view own_version) {
    InstalledState state;
    auto kinds = platform_component_kinds(platform);
    auto root = layout.root();
    // Without a managed root there is no version folder to consult, so each component except the
    // installer is reported at this program's own version.
    if (!root) {
        state.version = own_version;
        for (auto kind : kinds) {
            if (kind != ComponentKind::Installer) state.components[kind] = own_version;
        }
        return state;
    }
    auto current = path_file_name_text(*root / "current").value_or(std::string(own_version));
    auto listed = read_components(*root / "versions" / current);
    state.version = current;
    for (auto kind : kinds) {
        if (kind == ComponentKind::Installer) continue;
        if (auto found = listed.find(kind); found != listed.end()) {
            state.components[kind] = found->second;
        } else {
            // For a component that is not listed, the driver is taken to have the version of the
            // current folder and the others that of this program. With current at 1.5.0, no list
            // and this program at 1.4.0, the driver is reported as 1.5.0 and the rest as 1.4.0.
            state.components[kind] = kind == ComponentKind::Driver ? current : std::string(own_version);
        }
    }
    return state;
}

}  // namespace tessaline::update
