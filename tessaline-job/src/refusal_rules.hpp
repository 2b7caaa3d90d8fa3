#pragma once
// Which line keeps an operation from being applied to a program, and the
// sentence that tells the user why.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaline/job/analysis.hpp"

namespace tessaline::job {

struct Refusal {
    std::string reason;                // "originMove", "homeReturn", ...
    std::optional<std::uint64_t> line;  // none for "noFootprint"
    std::string text;                  // the line's text; empty when none
    std::string message;
};

std::optional<Refusal> find_refusal(std::string_view operation, const Analysis& analysis);

}  // namespace tessaline::job
