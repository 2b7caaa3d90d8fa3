#pragma once
// Per-axis values, booleans and numbers of the machine settings as the apps
// see and write them: one writer for per-axis numbers and the readers of a
// settings body's members. Every refusal is a sentence for the app's user
// naming the member.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaline/json/value.hpp"

namespace tessaline::native {

// (axis letter, value) pairs: "X", "Y", "Z", "A", "B" or "C".
using AxisNumbers = std::vector<std::pair<char, double>>;
using AxisMembers = std::vector<std::pair<char, json::Value>>;

// null without a list; else {"X": ..., ...} with each number by the number
// rule of `number_value`.
json::Value axis_values_json(const std::optional<AxisNumbers>& axes);

// Absent or null: none; true or false; else "{name} must be true or false.".
std::expected<std::optional<bool>, std::string> setting_bool(const json::Object& body, std::string_view name);

// Absent or null: none. An object: its members in name order, each name
// upper-cased to one of the six axis letters ("{name} has no axis {member}."
// with the member's name as written), then ordered X, Y, Z, A, B, C (members
// naming one axis twice, "x" and "X", stay in name order). Anything else:
// "{name} must give a value per axis.".
std::expected<std::optional<AxisMembers>, std::string> setting_axes(const json::Object& body, std::string_view name);

// `setting_axes`, then every value a JSON number of 0 or more, else
// "{name} must be a number of 0 or more.".
std::expected<std::optional<AxisNumbers>, std::string> setting_axis_numbers(const json::Object& body,
                                                                            std::string_view name);

}  // namespace tessaline::native
