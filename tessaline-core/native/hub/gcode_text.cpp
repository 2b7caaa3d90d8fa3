/*
 * Prepares what an app sends for the controller's feeder. Text goes through gcode_text_form and
 * then text_lines, which yields the lines to feed; macro variables go through json_to_context and
 * json_to_value, which call each other to convert nested objects.
 */
#include "native/hub/gcode_text.hpp"

#include "native/hub/command_args.hpp"

#include <cnc/gcode/unicode_text.hpp>

#include <algorithm>

namespace tessaline::hub {

namespace {

// Blank by the white space the G-code library itself trims and skips.
bool is_blank(std::string_view piece) { return cnc::gcode::trim_unicode_white_space(piece).empty(); }

}  // namespace

std::string gcode_text_form(const json::Value& value) {
    if (!value.is_array()) return value_text(value);
    std::string text;
    bool first = true;
    for (const json::Value& element : value.as_array()) {
        // Tracks the first element by flag rather than by empty text, so an empty first element
        // still gets its line feed: ["", "G0"] gives "\nG0".
        if (!first) text += '\n';
        first = false;
        text += value_text(element);
    }
    return text;
}

std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With "G0\n" the pieces start at 0 and 3; the second is empty and dropped, then start becomes
    // 4 and the loop ends. Clamping a failed find to the size is what lets the last piece through.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view piece = text.substr(start, end - start);
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        if (!is_blank(piece)) lines.emplace_back(piece);
        start = end + 1;
    }
    return lines;
}

cnc::gcode::ExpressionContext json_to_context(const json::Value& value) {
    cnc::gcode::ExpressionContext context;
    if (!value.is_object()) return context;
    // The object holds its members in byte order of their names, each name once.
    for (const auto& [name, member] : value.as_object()) cnc::gcode::context_set(context, name, json_to_value(member));
    return context;
}

cnc::gcode::Value json_to_value(const json::Value& value) {
    using cnc::gcode::Value;
    switch (value.kind()) {
    case json::Kind::Null: return Value::null();
    case json::Kind::Bool: return Value::boolean(value.as_bool());
    // A double holds whole numbers exactly up to 2^53; larger ones may be rounded.
    case json::Kind::Number: return Value::number(value.as_number().as_double());
    case json::Kind::String: return Value::string(value.as_string());
    case json::Kind::Array: {
        cnc::gcode::Array elements;
        elements.reserve(value.as_array().size());
        for (const json::Value& element : value.as_array()) elements.push_back(json_to_value(element));
        return Value::array(std::move(elements));
    }
    case json::Kind::Object: return Value::object(json_to_context(value));
    }
    return Value::null();
}

}  // namespace tessaline::hub
