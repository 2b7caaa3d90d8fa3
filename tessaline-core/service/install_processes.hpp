#pragma once
// Finding the running server of an install: which processes run its
// programs, and how to read the answer they give to GET "/api/update/local".

#include "error.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The path as text (invalid bytes as U+FFFD). Separators and letter case
// stay: paths here are case-sensitive, and folding case would count another
// install's programs as this one's.
std::string normalise_path_text(const std::filesystem::path& path);

// Whether image_path is <root>/versions/<version>/<name> or
// <root>/current/<name> with <name> among names (ASCII case ignored).
bool is_install_program_path(const std::filesystem::path& image_path, const std::filesystem::path& install_root,
                             const std::vector<std::string>& names);

// The ids of the other processes that run one of names from the install,
// in the order the system lists them. The root is resolved first, as the
// system gives resolved program paths.
std::vector<std::uint32_t> find_install_processes(const std::filesystem::path& install_root,
                                                  const std::vector<std::string>& names);
// The same, or the system's text when the process list cannot be taken.
[[nodiscard]] Result<std::vector<std::uint32_t>> list_install_processes(const std::filesystem::path& install_root,
                                                                        const std::vector<std::string>& names);

// The ids of the other processes named like one of names (ASCII case
// ignored), in list order.
std::vector<std::uint32_t> processes_named(const std::vector<std::string>& names);

// A blocker of code "machine-busy" or "job-active": its message when that is
// a string, else "the machine is busy". Anything else: none.
std::optional<std::string> busy_message_from_answer(const json::Value& answer);

// handover must equal version ("the running server did not ask for {}"),
// and there must be no blocker (its message, else "the machine is busy").
[[nodiscard]] Result<> check_handover_answer(const json::Value& answer, std::string_view version);

}  // namespace tessaline
