#pragma once
// The G-code and macro variables that apps hand to the controller's feeder:
// the text an app sends split into the lines worth feeding, and the JSON
// variables of a macro as the expression language's values.

#include <cnc/gcode/expression/value.hpp>
#include <tessaline/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tessaline::hub {

// The text of a "gcode" argument: the elements of a list (each read with
// value_text) joined with a line feed, or any other value read as one text.
std::string gcode_text_form(const json::Value& value);

// The pieces between line feeds, each without one carriage return at its end,
// leaving out every piece that is empty once trimmed of white space; kept
// lines are not trimmed.
std::vector<std::string> text_lines(std::string_view text);

// One variable per member in byte order of the names, each set with
// context_set; a value that is no object gives no variables.
cnc::gcode::ExpressionContext json_to_context(const json::Value& value);

// null, booleans, numbers (as doubles), strings, arrays element by element
// and objects through json_to_context.
cnc::gcode::Value json_to_value(const json::Value& value);

}  // namespace tessaline::hub
