#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cnc/gcode/expression/parser.hpp"

namespace cnc::gcode::expression_detail {

// Tokenizes the source of a template substitution found `depth` levels down.
ExpressionResult<std::vector<Token>> tokenize_at_depth(std::string_view text, std::size_t depth);

}  // namespace cnc::gcode::expression_detail
