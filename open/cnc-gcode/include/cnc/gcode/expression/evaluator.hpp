#pragma once
// Computes the value of an expression tree against the variables of a macro
// run, with JavaScript's semantics for what the language supports. The
// context is only read: assignments are carried out by execute_statement.
// A name that is not defined, a member of undefined or null, calling a
// non-function and every unsupported construct fail the whole expression.

#include "cnc/gcode/expression/parser.hpp"
#include "cnc/gcode/expression/value.hpp"

namespace cnc::gcode {

ExpressionResult<Value> evaluate(const Expr& expr, const ExpressionContext& context);

// As evaluate, adding the units of the values it computes to `units`, which
// several evaluations share (the brackets of one line, the parts of one
// statement): past kMaxEvaluationUnits in sum they fail with WorkLimit.
ExpressionResult<Value> evaluate(const Expr& expr, const ExpressionContext& context, std::size_t& units);

}  // namespace cnc::gcode
