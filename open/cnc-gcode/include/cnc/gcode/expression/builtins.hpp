#pragma once
// The callable library of the expression language: the global functions
// (parseFloat, parseInt, Number, String, Boolean), Math, JSON.stringify,
// Date.now, the methods that member access binds (toFixed, toString,
// toUpperCase, toLowerCase, trim, join) and mapWCSToPValue.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cnc/gcode/expression/parser.hpp"
#include "cnc/gcode/expression/value.hpp"

namespace cnc::gcode {

// Only toFixed (a digit count outside 0..100) and toString (a radix other
// than 10) refuse their arguments; wrong kinds are converted instead.
ExpressionResult<Value> call_builtin(const Builtin& builtin, std::span<const Value> arguments);

// JSON.stringify without replacer or indent; none when the value has no JSON
// form (undefined or a function).
std::optional<std::string> json_stringify(const Value& value);
// A JSON string literal of the text.
std::string json_quote(std::string_view text);

// The function value "mapWCSToPValue" that the tool-change macro's variables
// hold: "G54".."G59" give 1..6, any other text 0.
inline Value map_wcs_to_p_value_function() { return Value::function(Builtin(BuiltinKind::MapWcsToPValue)); }

}  // namespace cnc::gcode
