#pragma once
// The folders the system gives a program.

#include <filesystem>
#include <optional>

namespace tessaline::platform {

// The current user's profile (home) folder: $HOME when set and not empty,
// else the password database's entry; none when neither gives one.
std::optional<std::filesystem::path> profile_dir();

// The folder for data shared by every user: $PROGRAMDATA when set and not
// empty, else /var/lib.
std::filesystem::path program_data_dir();

}  // namespace tessaline::platform
