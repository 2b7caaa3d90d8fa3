#pragma once
// How macros use the expression language: the bracketed expressions of a
// line (G0 X[xmin + 0.1]) are replaced by the text of their values, and the
// assignments of a "%" statement line (% x0 = posx, y0 = posy) store
// variables in the context that the following lines of the macro see.
//
// The language itself reports nothing: a bracket that does not parse or
// evaluate stays as written, and a statement that cannot be computed stores
// undefined. Only input that would harm the server is refused with an error:
// nesting or values beyond the bounds of limits.hpp, an array grown too far
// by an index assignment, and a value whose text would split its line.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cnc/gcode/expression/builtins.hpp"
#include "cnc/gcode/expression/evaluator.hpp"
#include "cnc/gcode/expression/limits.hpp"
#include "cnc/gcode/expression/parser.hpp"
#include "cnc/gcode/expression/value.hpp"

namespace cnc::gcode {

struct ExpressionError {
    std::string message;
};

// Replaces every "[...]" of the line (comments included) by its value's
// text. Brackets do not nest: the expression ends at the first "]". The
// context is only read, so every bracket of a line sees the same variables.
std::expected<std::string, ExpressionError> substitute_expressions(std::string_view line,
                                                                   const ExpressionContext& context);

// Carries out the assignments of the first statement of the text, in order,
// so later ones see the effect of earlier ones; other items are skipped
// without being evaluated. Fails, changing nothing, when the text does not
// parse; a refused assignment keeps the effects of the items before it.
std::expected<void, ExpressionError> execute_statement(std::string_view statement, ExpressionContext& context);

// The keys that an assignment target names: a for a, [o, p, q] for o.p[q]
// (a computed key is its value's text; one that fails is "undefined").
std::vector<std::string> resolve_target_path(const Expr& target, const ExpressionContext& context);

// Stores the value under the key path, creating the objects and arrays on
// the way: a key of ASCII digits (no leading zero) makes an array, any other
// key an object, and a value that is neither is overwritten.
std::expected<void, ExpressionError> store_at_path(ExpressionContext& context, std::span<const std::string> keys,
                                                   Value value);

}  // namespace cnc::gcode
