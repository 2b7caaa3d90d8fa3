#pragma once
// The shared data folder of the service and the desktop app: "Tessaline" in
// the program-data folder, with its "logs" folder, owned by root and shared
// with the group "users".

#include "error.hpp"

#include <filesystem>

namespace tessaline {

// The folder "Tessaline" in the program-data folder.
std::filesystem::path shared_data_folder();

// Creates the folder and its "logs" folder and sets who may use them: owner
// root, group "users", mode 3770 (the group's members may change what it
// holds; the sticky bit keeps one account from renaming or removing
// another's entries; setgid keeps new entries in the group). A link in
// place of either folder is refused. A failure to set the rights is
// "could not set who may use {folder}" with the system's error; the folders
// stay created.
[[nodiscard]] Result<std::filesystem::path> prepare_data_folder();

}  // namespace tessaline
