#pragma once
// The watch folder: the one folder of this computer whose G-code files the
// apps may browse and open, chosen once when the machine service starts, and
// the reading of the names the apps send into places inside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessaline/json/value.hpp"

namespace tessaline::native {

// The folder named by `option` (the run option --watch-directory), else by
// the text member "watchDirectory" of the CNCjs configuration `cncrc` when not
// empty, else `base`/"Tessaline", which alone is created (with its parents)
// when missing. Gives it when it is an existing folder (links followed);
// otherwise logs why and gives none. The server runs on either way.
std::optional<std::filesystem::path> resolve_watch_folder(const std::optional<std::filesystem::path>& option,
                                                          const std::optional<json::Value>& cncrc,
                                                          const std::filesystem::path& base);

// The base that the machine service's start gives `resolve_watch_folder`: the
// user's profile folder, or "." when the system gives none.
std::filesystem::path watch_folder_base();

// The path below the watch folder that an app's name stands for, "/"-joined
// and empty for the folder itself; none when the name is refused. Both "/"
// and "\" separate names and leading ones are ignored; "." is skipped; ".."
// drops the name before it and is refused at the folder itself, never
// clamped to it; a drive ("C:", any letter and a colon) is refused wherever
// it stands, and so is a NUL, which no file name can hold. Purely lexical:
// where links lead is checked when the path is opened.
std::optional<std::string> relative_in_watch_folder(std::string_view name);

// `folder` joined with `relative_in_watch_folder(name)`: the folder itself
// for an empty name, none for a refused one.
std::optional<std::filesystem::path> resolve_in_watch_folder(const std::filesystem::path& folder,
                                                             std::string_view name);

}  // namespace tessaline::native
