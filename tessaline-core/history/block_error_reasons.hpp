#pragma once
// Why a GRBL controller refuses a block, in words for the app's user, for the
// error numbers that the block check and the arc rules predict.

#include <cstdint>
#include <string_view>

namespace tessaline::history {

// A phrase that completes "the controller will refuse line N (...): ",
// or empty for an error number the check does not predict.
std::string_view block_error_reason(std::uint32_t error);

}  // namespace tessaline::history
