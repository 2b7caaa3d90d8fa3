/*
 * Adds up the size of a value by a depth-first walk in which all calls share one Measure: it
 * collects the units, and once either of its flags is set the enclosing calls return without
 * visiting further siblings.
 */
#include "expression/measure.hpp"

namespace cnc::gcode::expression_detail {

namespace {

void walk(const Value& value, std::size_t depth, std::size_t depth_budget, std::size_t unit_budget, Measure& m) {
    if (!m.ok()) return;
    m.units += kValueNodeUnits;
    switch (value.kind()) {
        case ValueKind::String: m.units += value.as_string().size(); break;
        case ValueKind::Array:
            // The top value has depth 0, so with a depth budget of 2 arrays may sit at depths 0
            // and 1. One at depth 2 is refused even when empty, while a number there is fine.
            if (depth >= depth_budget) {
                m.too_deep = true;
                return;
            }
            for (const auto& element : value.as_array()) {
                walk(element, depth + 1, depth_budget, unit_budget, m);
                if (!m.ok()) return;
            }
            break;
        case ValueKind::Object:
            if (depth >= depth_budget) {
                m.too_deep = true;
                return;
            }
            for (const auto& entry : value.as_object()) {
                m.units += entry.name.size();
                walk(entry.value, depth + 1, depth_budget, unit_budget, m);
                if (!m.ok()) return;
            }
            break;
        case ValueKind::Function:
            if (value.as_function().kind() == BuiltinKind::BoundMethod) {
                if (depth >= depth_budget) {
                    m.too_deep = true;
                    return;
                }
                walk(value.as_function().receiver(), depth + 1, depth_budget, unit_budget, m);
            }
            break;
        default: break;
    }
    // Reaching the budget exactly still fits. Every element is its own walk, so a long array is
    // checked after each element.
    if (m.units > unit_budget) m.too_large = true;
}

}  // namespace

Measure measure_value(const Value& value, std::size_t depth_budget, std::size_t unit_budget) {
    Measure m;
    walk(value, 0, depth_budget, unit_budget, m);
    return m;
}

}  // namespace cnc::gcode::expression_detail
