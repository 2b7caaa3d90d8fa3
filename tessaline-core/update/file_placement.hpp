#pragma once
// The file operations of the apply step: re-pointing the plan's links and
// swapping a whole installed folder, also across file systems. Nothing here
// logs; every error goes up as the system's text for the apply step to word.

#include "error.hpp"
#include "update/plan.hpp"

#include <filesystem>
#include <functional>
#include <system_error>

namespace tessaline::update {

// Puts the staged version in place: the bundle first (installed to previous,
// staged to installed, an old previous removed before), then every link to
// its `to`. The first error ends it; what was switched stays switched.
Result<> switch_forward(const Switch& change);

// Puts the earlier version back: every link to its `from`, last to first,
// each tried whatever the others did; then the bundle (installed back to
// staged, previous to installed). The first link error wins over the bundle's.
Result<> switch_back(const Switch& change);

// The rename that move_into_place tries first; an error code as rename(2)
// gives it.
using RenameStep = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Renames source to target; where the two lie on different file systems,
// copies source into "<target>.partial" (a stale one removed first), renames
// that to target and removes source.
Result<> move_into_place(const std::filesystem::path& source, const std::filesystem::path& target);
Result<> move_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                         const RenameStep& rename);

// Copies a folder tree into target, which must not exist yet (its parent
// must). Folders keep their mode bits, files are copied with theirs, and a
// symbolic link, also one to a folder, is copied as a link, never followed.
Result<> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tessaline::update
