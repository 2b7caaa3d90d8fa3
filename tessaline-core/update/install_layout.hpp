#pragma once
// The layout of a managed install on disk and the operations on it:
//
//   <root>/versions/<version>/          one folder per installed version: its
//                                       programs and components.json
//   <root>/versions/.<version>.partial/ a version folder under construction
//   <root>/current -> versions/<v>/     symbolic link to the version in use
//   <root>/current.switching            only while current is re-pointed
//
// No operation keeps state; each works on the file system directly. The app
// form of a desktop bundle does not exist in this build.

#include "error.hpp"
#include "update/release_platform.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaline::update {

namespace fs = std::filesystem;

// Decided once at start-up.
struct InstallLayout {
    struct Unmanaged {
        std::string reason;
        friend bool operator==(const Unmanaged&, const Unmanaged&) = default;
    };
    struct Managed {
        fs::path root;
        friend bool operator==(const Managed&, const Managed&) = default;
    };
    std::variant<Unmanaged, Managed> form;

    static InstallLayout unmanaged(std::string reason) { return {Unmanaged{std::move(reason)}}; }
    static InstallLayout managed(fs::path root) { return {Managed{std::move(root)}}; }

    bool is_managed() const { return std::holds_alternative<Managed>(form); }
    // The install root of a managed layout, else none.
    std::optional<fs::path> root() const;
    // The reason of an unmanaged layout, else empty.
    std::string_view reason() const;

    friend bool operator==(const InstallLayout&, const InstallLayout&) = default;
};

// The reason every refused program path gets.
inline constexpr std::string_view kNotRunFromInstall = "not run from <root>/versions/<version>";

// Whether a program path runs from a managed install: the program sits in
// <root>/versions/<version>/ (a version text) or <root>/current/, and the
// install's current link names an existing version folder. Never fails.
InstallLayout locate_install(const fs::path& program);
// The install root of the running program, if it runs from one.
std::optional<fs::path> find_install();

// The layout the server runs in, given whether an embedding app updates it,
// whether the driver is given on the command line and the program's own path.
InstallLayout detect_update_mode(bool app_marker, bool driver_given, const Result<fs::path>& program);
// The same for the running program.
InstallLayout detect_update_mode(bool app_marker, bool driver_given);

// The path under which the system registers a program of a managed install:
// <root>/versions/<name>/<file> becomes <root>/current/<file>, so that
// registrations outlive a switch. Any other path is returned as it is; the
// file system is not asked.
fs::path stable_program_path(const fs::path& program);

// The absolute target of a link (a relative target taken from the link's
// folder); an error when the entry is missing or no symbolic link.
Result<fs::path> absolute_path(const fs::path& link);
// The last name of a link's absolute target ("0.6.0" for current); none when
// the link cannot be read or the name is missing or not UTF-8.
std::optional<std::string> path_file_name_text(const fs::path& link);

// Re-points link at target: a new link <link>.switching, holding the absolute
// target, is renamed over link in one step, so the link never goes missing.
Result<> switch_link(const fs::path& link, const fs::path& target);

// Component versions of one version folder, from its components.json; a
// missing or unreadable file, and names that are no kind, count as none.
using ComponentVersions = std::map<ComponentKind, std::string>;
ComponentVersions read_components(const fs::path& version_folder);
// The text of components.json: names in byte order, two-space indent, no
// final newline; an empty map is "{}".
std::string components_json(const ComponentVersions& components);

// Creates or truncates the file and writes the bytes: for files that no
// reader sees yet (a version folder under construction, a staging folder).
Result<> write_plain_file(const fs::path& path, std::string_view bytes);

// Copies source to destination through <stem>.partial beside it, placed as a
// program (mode 0755) and renamed over destination once complete.
Result<> copy_via_partial(const fs::path& source, const fs::path& destination);
// Fills destination from source: folders are copied, everything else becomes
// a hard link (a copy where no link can be made); names left out are skipped
// at the top level.
Result<> copy_tree_except(const fs::path& source, const fs::path& destination, const std::vector<std::string>& leave_out);
// Builds versions/<new> from versions/<current> through versions/.<new>.partial:
// links to the current version's files, the staged components copied in, the
// new components.json written. Gives the new folder.
Result<fs::path> place_component(const fs::path& root, std::string_view current_version, std::string_view new_version,
                                 const std::vector<std::pair<ComponentKind, fs::path>>& components,
                                 const ComponentVersions& new_components);
// Removes every version folder of the folder except the two kept ones; names
// that are no version (".x.partial", "current", notes) stay. A removal that
// fails is logged at debug level and skipped.
Result<> prune_versions(const fs::path& versions, std::string_view keep_a, std::string_view keep_b);
// Copies a program into folder (made with its parents) under its own name.
Result<fs::path> copy_program_into(const fs::path& program, const fs::path& folder);

// The driver program to run: in a managed install <root>/current/tessaline-driver
// (through the link, so a restarted driver is the switched one) when it exists,
// else the driver found next to the program.
std::optional<fs::path> copy_driver_out_of_app(const InstallLayout& layout, const std::optional<fs::path>& found_driver,
                                               std::string_view own_version);

// What this system runs now: the install's version and one version per
// component kind of the platform (installer left out).
struct InstalledState {
    std::string version;
    ComponentVersions components;
    friend bool operator==(const InstalledState&, const InstalledState&) = default;
};
InstalledState installed_versions(const InstallLayout& layout, ReleasePlatform platform, std::string_view own_version);

}  // namespace tessaline::update
