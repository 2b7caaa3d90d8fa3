/*
 * Converts JSON values by their kind, handing texts to a reader that strips white space and the
 * sign before the literal is parsed. A value that cannot be read comes back as NaN rather than as
 * an error, so callers must test for it or use comparisons that NaN fails.
 */
#include "machine/config/json_number.hpp"

#include <cnc/gcode/js.hpp>
#include <cnc/gcode/unicode_text.hpp>

#include <cmath>
#include <limits>
#include <string_view>

namespace tessaline::machine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

double text_number(std::string_view text) {
    text = cnc::gcode::trim_unicode_white_space(text);
    if (text.empty()) return 0;
    std::size_t signs = 0;
    while (signs < text.size() && (text[signs] == '+' || text[signs] == '-')) ++signs;
    // Counting the signs here refuses "--1" and "+-1" at once, and the remaining text cannot start
    // with another sign.
    if (signs > 1) return kNaN;
    const bool negative = signs == 1 && text[0] == '-';
    const std::string_view rest = text.substr(signs);
    if (rest == "Infinity") return negative ? -kInfinity : kInfinity;
    // Texts that start with a letter stop here, so "inf" and "nan" give NaN whatever the literal
    // reader accepts.
    if (!rest.empty() && is_ascii_letter(rest[0])) return kNaN;
    const auto value = cnc::gcode::read_decimal_literal(rest);
    if (!value) return kNaN;
    return negative ? -*value : *value;
}

}  // namespace

double json_number(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: return 0;
        case json::Kind::Bool: return value.as_bool() ? 1 : 0;
        case json::Kind::Number: return value.as_number().as_double();
        case json::Kind::String: return text_number(value.as_string());
        case json::Kind::Array: {
            const auto& items = value.as_array();
            if (items.empty()) return 0;
            // The element may not be a list or object itself, so the recursion goes one level
            // deep: ["5"] gives 5 and [["5"]] gives NaN.
            if (items.size() > 1 || items[0].is_array() || items[0].is_object()) return kNaN;
            return json_number(items[0]);
        }
        case json::Kind::Object: return kNaN;
    }
    return kNaN;
}

bool json_truthy(const json::Value& value) {
    switch (value.kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return value.as_bool();
    case json::Kind::Number: {
        const double x = value.as_number().as_double();
        // NaN needs its own test because it compares unequal to 0 and would otherwise count as
        // true.
        return x != 0 && !std::isnan(x);
    }
    case json::Kind::String: return !value.as_string().empty();
    case json::Kind::Array:
    case json::Kind::Object: return true;
    }
    return false;
}

}  // namespace tessaline::machine
