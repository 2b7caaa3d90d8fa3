#pragma once
// One stage of the product builder's transform chain: it takes each product
// line in order and gives the lines that replace it, then, once after the
// last line, the warnings the app shows with the product.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaline/job/chain.hpp"
#include "tessaline/job/description.hpp"

namespace tessaline::job {

class Transform {
public:
    virtual ~Transform() = default;
    // Appends none, one or several lines, each with the given line's origin.
    virtual void apply(const ChainLine& line, std::vector<ChainLine>& out) = 0;
    virtual std::vector<Warning> finish() = 0;
};

// A line's number and its text, trimmed.
using NumberedText = std::pair<std::uint64_t, std::string>;

// The warning of lines in machine coordinates, which an operation cannot
// move ("shifted", "turned"). Without a first line it names line 0 and "".
Warning machine_coordinates_warning(std::string_view operation, std::uint64_t count,
                                    const std::optional<NumberedText>& first, std::string_view participle);

}  // namespace tessaline::job
