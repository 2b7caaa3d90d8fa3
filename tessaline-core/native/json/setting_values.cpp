/*
 * Reads the members of a settings body and writes per-axis numbers back out. The readers share a
 * two-layer result: the outer layer holds a refusal, the inner one is empty when the member is
 * absent or null, as given_member decides. setting_axis_numbers builds on setting_axes, so bad
 * axis names are refused before any number is checked.
 */
#include "native/json/setting_values.hpp"

#include <algorithm>
#include <cmath>

#include "cnc/controller/machine_command.hpp"
#include "native/json/values.hpp"

namespace tessaline::native {

namespace {

// The member of that name, or none when absent or null.
const json::Value* given_member(const json::Object& body, std::string_view name) {
    auto found = body.find(name);
    if (found == body.end() || found->second.is_null()) return nullptr;
    // The pointer reaches into the body and is valid only while that member stays in place.
    return &found->second;
}

std::string sentence(std::string_view name, std::string_view rest) {
    std::string text(name);
    text += rest;
    return text;
}

// The axis letter a member name stands for: exactly one of the six letters,
// in either case.
std::optional<char> axis_letter(std::string_view member) {
    // The length is checked first because front() needs a non-empty text. This also refuses names
    // such as "XY".
    if (member.size() != 1) return std::nullopt;
    const char letter = cnc::controller::upper_ascii(member.front());
    if (!cnc::controller::axis_index(letter)) return std::nullopt;
    return letter;
}

}  // namespace

json::Value axis_values_json(const std::optional<AxisNumbers>& axes) {
    if (!axes) return nullptr;
    json::Object out;
    // If an axis occurs twice, the later pair wins.
    for (const auto& [axis, value] : *axes) out.insert_or_assign(std::string(1, axis), number_value(value));
    return out;
}

std::expected<std::optional<bool>, std::string> setting_bool(const json::Object& body, std::string_view name) {
    const json::Value* value = given_member(body, name);
    if (!value) return std::nullopt;
    if (auto flag = value->if_bool()) return *flag;
    return std::unexpected(sentence(name, " must be true or false."));
}

std::expected<std::optional<AxisMembers>, std::string> setting_axes(const json::Object& body, std::string_view name) {
    const json::Value* value = given_member(body, name);
    if (!value) return std::nullopt;
    const json::Object* members = value->if_object();
    if (!members) return std::unexpected(sentence(name, " must give a value per axis."));
    AxisMembers axes;
    axes.reserve(members->size());
    for (const auto& [member, member_value] : *members) {
        auto letter = axis_letter(member);
        if (!letter) return std::unexpected(sentence(name, " has no axis " + member + "."));
        axes.emplace_back(*letter, member_value);
    }
    // The sort must be stable to keep two spellings of one axis in name order: {"X": 2, "Y": 1,
    // "x": 3} becomes X 2, X 3, Y 1. Dereferencing the index relies on axis_letter having accepted
    // each letter above.
    std::ranges::stable_sort(axes, {}, [](const auto& entry) { return *cnc::controller::axis_index(entry.first); });
    return axes;
}

std::expected<std::optional<AxisNumbers>, std::string> setting_axis_numbers(const json::Object& body,
                                                                            std::string_view name) {
    auto axes = setting_axes(body, name);
    if (!axes) return std::unexpected(std::move(axes.error()));
    // Not given ends here, while an empty object goes on and yields an empty list.
    if (!*axes) return std::nullopt;
    AxisNumbers numbers;
    numbers.reserve((*axes)->size());
    for (const auto& [axis, value] : **axes) {
        // A value that is not a JSON number, null included, gives no pointer and is refused. The
        // negated comparison also catches a NaN, for which >= is false.
        const json::Number* number = value.if_number();
        // Zero of either sign counts. A parsed number is always finite; a body
        // built in code could hold an infinity, which is no amount either.
        if (!number || !(number->as_double() >= 0) || !std::isfinite(number->as_double())) {
            return std::unexpected(sentence(name, " must be a number of 0 or more."));
        }
        numbers.emplace_back(axis, number->as_double());
    }
    return numbers;
}

}  // namespace tessaline::native
