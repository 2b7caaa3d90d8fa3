#pragma once
// Size and depth of values, for the bounds in limits.hpp.

#include <cstddef>

#include "cnc/gcode/expression/limits.hpp"
#include "cnc/gcode/expression/value.hpp"

namespace cnc::gcode::expression_detail {

struct Measure {
    std::size_t units = 0;  // bytes of text plus kValueNodeUnits per value
    bool too_deep = false;
    bool too_large = false;
    bool ok() const { return !too_deep && !too_large; }
};

// Stops early once a bound is passed; `units` is then meaningless. The
// budget lets a caller measure a part of something larger.
Measure measure_value(const Value& value, std::size_t depth_budget = kMaxValueDepth,
                      std::size_t unit_budget = kMaxValueUnits);

}  // namespace cnc::gcode::expression_detail
