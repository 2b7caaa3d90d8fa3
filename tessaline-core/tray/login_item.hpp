#pragma once
// The tray menu's open-at-login item, its Show logs item and the warning
// shown while a job runs, on a freedesktop.org desktop: the login entry is an
// XDG autostart file, the log folder opens in the user's file manager.

#include "options/run_args.hpp"
#include "error.hpp"
#include "tray/texts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::tray {

// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/tessaline.desktop; none when
// neither names an absolute folder.
std::optional<std::filesystem::path> login_entry_path();

// The options a tray program started with, as the login entry starts it
// again: each run option that differs from its default, paths made absolute
// against the current folder (a login starts in another). The two options
// that act once, a new certificate and a pairing reset, are left out: every
// login would repeat them.
std::vector<std::string> login_arguments(const RunArgs& args);

// The login entry's text for a program path and its arguments, each an
// argument of Exec by the Desktop Entry rules: the path always quoted, an
// argument quoted when it is empty or holds a reserved character. A path or
// an argument with a control character in it is refused.
[[nodiscard]] std::optional<std::string> login_entry_text(const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments);

// Whether the text is a login entry that starts the program: a
// [Desktop Entry] group with Type=Application and without Hidden=true.
bool login_entry_present(std::string_view text);

struct LoginItemState {
    std::string_view label;  // the open-at-login wording of the table
    bool enabled = false;
};

// Read once, when the menu is built; none when the entry's place is unknown.
std::optional<LoginItemState> login_item_enabled(const TrayStrings& strings);

// Writes or removes the entry; the state now in force, or "could not change
// the login item (<errno>)" (EINVAL for a text the entry cannot hold). The
// written path is the running program's stable path, so that the entry
// outlives an update, with the arguments after it.
[[nodiscard]] Result<bool> set_login_item(bool wanted, const std::vector<std::string>& arguments);
// The same for a given entry path and program path.
[[nodiscard]] Result<bool> set_login_item_at(const std::filesystem::path& entry, const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, bool wanted);

// Opens the folder of the log file with xdg-open (from PATH), not waited
// for and reaped at once; a failure is ignored.
void show_logs(const std::filesystem::path& log_file);

}  // namespace tessaline::tray
