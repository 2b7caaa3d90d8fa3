#pragma once
// The two building blocks of every CNCjs-style document the apps receive:
// numbers that read as a JavaScript server would have sent them, and the
// per-axis objects of position texts.

#include <span>
#include <string>

#include "tessaline/json/value.hpp"

namespace tessaline::native {

// A double as a JSON number: null when not finite; an integer when it is
// whole and below 2^53 in magnitude (5.0 gives 5, -0.0 gives 0), so that it
// is written without ".0"; otherwise the double itself.
json::Value number_value(double x);

// {"x": texts[0], "y": texts[1], "z": ..., "a", "b", "c"}: one member per
// text, up to six, each value the text as a JSON string.
json::Value axes_object(std::span<const std::string> texts);

}  // namespace tessaline::native
