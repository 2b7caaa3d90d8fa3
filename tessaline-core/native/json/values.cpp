#include "native/json/values.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tessaline::native {

json::Value number_value(double x) {
    if (!std::isfinite(x)) return nullptr;
    // Every whole double below 2^53 is an integer a JavaScript reader holds
    // exactly; beyond it the double stays a double.
    if (std::trunc(x) == x && std::fabs(x) < 0x1p53) return json::Number::from_i64(static_cast<std::int64_t>(x));
    return json::Number::from_double(x);
}

json::Value axes_object(std::span<const std::string> texts) {
    static constexpr std::array<std::string_view, 6> kNames = {"x", "y", "z", "a", "b", "c"};
    json::Object axes;
    for (std::size_t i = 0; i < texts.size() && i < kNames.size(); ++i) axes.emplace(kNames[i], texts[i]);
    return axes;
}

}  // namespace tessaline::native
