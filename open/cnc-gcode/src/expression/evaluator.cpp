/*
 * Computes the value of an expression tree with JavaScript's conversions and operators, within
 * fixed limits on depth, size and total work. Evaluator::eval is the gate for each node: it guards
 * the recursion, lets eval_node do the work and charges the resulting value to a running count of
 * units. Names are looked up in the caller's context first and then among the built-in globals. A
 * method call takes two steps: member_of binds the method to its object, and call hands the bound
 * function to call_builtin. Failures come back as results and end the evaluation at once.
 */
#include "cnc/gcode/expression/evaluator.hpp"

#include <charconv>
#include <cmath>
#include <numbers>
#include <utility>

#include "cnc/gcode/expression/builtins.hpp"
#include "expression/measure.hpp"
#include "expression/unicode.hpp"

namespace cnc::gcode {

using namespace expression_detail;

namespace {

// The order must match the enumerators of MathFunction, because math_object casts the position in
// this table to the enum. A name out of place would silently call another function.
constexpr std::string_view kMathNames[kMathFunctionCount] = {
    "abs", "acos", "asin", "atan", "atan2", "cbrt", "ceil", "cos", "exp", "floor", "hypot", "log",
    "log10", "log2", "max", "min", "pow", "round", "sign", "sin", "sqrt", "tan", "trunc",
};

// Built anew each time the name Math is evaluated, so member_of may freely move an entry out of
// it. The whole object is charged to the evaluation's units, even when one constant is wanted.
Value math_object() {
    Object entries;
    entries.reserve(8 + kMathFunctionCount);
    entries.push_back({"E", Value::number(std::numbers::e)});
    entries.push_back({"LN10", Value::number(std::numbers::ln10)});
    entries.push_back({"LN2", Value::number(std::numbers::ln2)});
    entries.push_back({"LOG10E", Value::number(std::numbers::log10e)});
    entries.push_back({"LOG2E", Value::number(std::numbers::log2e)});
    entries.push_back({"PI", Value::number(std::numbers::pi)});
    entries.push_back({"SQRT1_2", Value::number(0.7071067811865476)});
    entries.push_back({"SQRT2", Value::number(std::numbers::sqrt2)});
    for (int i = 0; i < kMathFunctionCount; ++i) {
        entries.push_back({std::string(kMathNames[i]), Value::function(Builtin::math(static_cast<MathFunction>(i)))});
    }
    return Value::object(std::move(entries));
}

Value single_entry_object(std::string name, Builtin builtin) {
    Object entries;
    entries.push_back({std::move(name), Value::function(std::move(builtin))});
    return Value::object(std::move(entries));
}

// Reached only when the context has no entry of that name, so a context can replace any of these.
std::optional<Value> global(std::string_view name) {
    if (name == "Math") return math_object();
    if (name == "JSON") return single_entry_object("stringify", Builtin(BuiltinKind::JsonStringify));
    if (name == "Date") return single_entry_object("now", Builtin(BuiltinKind::DateNow));
    if (name == "Number") return Value::function(Builtin(BuiltinKind::Number));
    if (name == "String") return Value::function(Builtin(BuiltinKind::String));
    if (name == "Boolean") return Value::function(Builtin(BuiltinKind::Boolean));
    if (name == "parseInt") return Value::function(Builtin(BuiltinKind::ParseInt));
    if (name == "parseFloat") return Value::function(Builtin(BuiltinKind::ParseFloat));
    return std::nullopt;
}

// "0", or ASCII digits not starting with "0" whose value fits 64 bits.
std::optional<std::uint64_t> index_key(std::string_view key) {
    if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

// Reads the 32 bits as a signed number, as JavaScript's bit operators do: 0xFFFFFFFF becomes -1.
std::int32_t as_int32(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

using Result = ExpressionResult<Value>;

std::unexpected<ExpressionFailure> invalid() { return std::unexpected(ExpressionFailure::Invalid); }

// Elements that each passed the limits can together form a value that is too deep or too large, so
// array and object literals are measured once more as a whole.
Result checked(Value value) {
    const Measure m = measure_value(value);
    if (m.too_deep) return std::unexpected(ExpressionFailure::NestingLimit);
    if (m.too_large) return std::unexpected(ExpressionFailure::SizeLimit);
    return value;
}

// Takes the object by value so that a found element can be moved out instead of copied. An unknown
// name gives undefined, but asking undefined or null for any member is a failure.
Result member_of(Value object, const std::string& key) {
    // Moves the object into the new function, so its result must be returned at once: `object` is
    // no longer usable afterwards.
    const auto bound = [&](Method method) { return Value::function(Builtin::bound(method, std::move(object))); };
    switch (object.kind()) {
        case ValueKind::Undefined:
        case ValueKind::Null: return invalid();
        case ValueKind::Boolean:
            if (key == "toString") return bound(Method::ToString);
            return Value::undefined();
        case ValueKind::Number:
            if (key == "toString") return bound(Method::ToString);
            if (key == "toFixed") return bound(Method::ToFixed);
            return Value::undefined();
        case ValueKind::String: {
            // Length counts code points, where JavaScript counts UTF-16 units: an emoji of one
            // code point has length 1 here and 2 there. The index below counts in the same way.
            if (key == "length") return Value::number(static_cast<double>(code_point_count(object.as_string())));
            if (key == "trim") return bound(Method::Trim);
            if (key == "toString") return bound(Method::ToString);
            if (key == "toUpperCase") return bound(Method::ToUpperCase);
            if (key == "toLowerCase") return bound(Method::ToLowerCase);
            if (const auto index = index_key(key)) {
                const std::string& text = object.as_string();
                std::size_t i = 0;
                // Characters differ in byte length, so the n-th one is found by walking from the
                // start. An index past the end runs out of text and gives undefined.
                for (std::uint64_t n = 0; i < text.size(); ++n) {
                    const char32_t c = next_code_point(text, i);
                    if (n == *index) {
                        std::string one;
                        append_utf8(one, c);
                        return Value::string(std::move(one));
                    }
                }
            }
            return Value::undefined();
        }
        case ValueKind::Array: {
            auto& elements = object.as_array();
            if (key == "length") return Value::number(static_cast<double>(elements.size()));
            if (key == "join") return bound(Method::Join);
            if (const auto index = index_key(key); index && *index < elements.size()) {
                return std::move(elements[*index]);
            }
            return Value::undefined();
        }
        case ValueKind::Object: {
            for (auto& entry : object.as_object()) {
                if (entry.name == key) return std::move(entry.value);
            }
            return Value::undefined();
        }
        // Functions have no members here, not even a name or length.
        case ValueKind::Function: return Value::undefined();
    }
    return invalid();
}

// Serves one evaluation and holds only references to the context and the unit count, so both must
// outlive it.
class Evaluator {
public:
    Evaluator(const ExpressionContext& context, std::size_t& units) : context_(context), units_(units) {}

    Result eval(const Expr& e) {
        // The parser bounds the height of its trees; a tree built by hand is
        // held to the same bound here.
        if (depth_ >= kMaxTreeHeight) return std::unexpected(ExpressionFailure::NestingLimit);
        ++depth_;
        Result r = eval_node(e);
        --depth_;
        if (r) {
            // Each node's value is measured, intermediate ones too: "1 + 2" is charged for 1, for
            // 2 and for 3. The remaining budget is an unsigned difference, so the count must not
            // exceed the maximum on entry; adding to it only after both checks keeps that true.
            const Measure m = measure_value(*r, kMaxValueDepth + 1, kMaxEvaluationUnits - units_);
            if (m.too_deep) return std::unexpected(ExpressionFailure::NestingLimit);
            if (m.too_large) return std::unexpected(ExpressionFailure::WorkLimit);
            units_ += m.units;
        }
        return r;
    }

private:
    // Each kind of node has a function of its own, kept out of line, so that
    // the frames on the recursive path stay small.
    Result eval_node(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::Literal: return e.literal;
            case Expr::Kind::Identifier: return identifier(e);
            case Expr::Kind::This: {
                // `this` is an ordinary context entry under that name, and without one the
                // expression fails.
                if (const Value* v = context_get(context_, "this")) return *v;
                return invalid();
            }
            case Expr::Kind::ArrayLiteral: return array_literal(e);
            case Expr::Kind::ObjectLiteral: return object_literal(e);
            case Expr::Kind::Unary: {
                Result operand = eval(e.operand());
                if (!operand) return operand;
                return apply_unary(e.text, *operand);
            }
            case Expr::Kind::Binary: {
                // Both sides are always evaluated, && and || included.
                Result left = eval(e.left());
                if (!left) return left;
                Result right = eval(e.right());
                if (!right) return right;
                return apply_binary(e.text, std::move(*left), std::move(*right));
            }
            case Expr::Kind::Conditional: {
                Result test = eval(e.children[0]);
                if (!test) return test;
                // Only the chosen branch is evaluated, so a failure waiting in the other does no
                // harm. With && and || it would: "false && missing" fails when the name is
                // unknown.
                return eval(e.children[is_truthy(*test) ? 1 : 2]);
            }
            case Expr::Kind::Member: return member(e);
            case Expr::Kind::Call: return call(e);
            case Expr::Kind::Template: return template_literal(e);
            // These forms are refused only when evaluation reaches them; in a branch that is not
            // taken they go unnoticed.
            case Expr::Kind::Assign:
            case Expr::Kind::Sequence:
            case Expr::Kind::Unsupported: return invalid();
        }
        return invalid();
    }

    // An unknown name is a failure, not undefined, so a misspelt variable cannot slip into a
    // result.
    [[gnu::noinline]] Result identifier(const Expr& e) {
        if (const Value* v = context_get(context_, e.text)) return *v;
        if (auto g = global(e.text)) return std::move(*g);
        return invalid();
    }

    [[gnu::noinline]] Result array_literal(const Expr& e) {
        Array elements;
        elements.reserve(e.children.size());
        for (const auto& child : e.children) {
            Result v = eval(child);
            if (!v) return v;
            elements.push_back(std::move(*v));
        }
        return checked(Value::array(std::move(elements)));
    }

    [[gnu::noinline]] Result object_literal(const Expr& e) {
        Object entries;
        for (std::size_t i = 0; i < e.children.size(); ++i) {
            Result v = eval(e.children[i]);
            if (!v) return v;
            // keys[i] names the value of children[i], so the tree must hold a key for every child.
            context_set(entries, e.keys[i], std::move(*v));
        }
        return checked(Value::object(std::move(entries)));
    }

    [[gnu::noinline]] Result member(const Expr& e) {
        Result object = eval(e.children[0]);
        if (!object) return object;
        std::string key = e.text;
        if (e.computed) {
            Result k = eval(e.children[1]);
            if (!k) return k;
            // A computed key becomes text, whatever its type, so both forms of access share
            // member_of.
            key = value_to_string(*k);
        }
        return member_of(std::move(*object), key);
    }

    // The first child is the callee and the rest are arguments, so a call node must have at least
    // one child or the reserve below would wrap. For [1, 2].join("-") the callee comes back as a
    // join bound to the array, and the call with "-" gives "1-2".
    [[gnu::noinline]] Result call(const Expr& e) {
        Result callee = eval(e.children[0]);
        if (!callee) return callee;
        if (!callee->is_function()) return invalid();
        std::vector<Value> arguments;
        arguments.reserve(e.children.size() - 1);
        for (std::size_t i = 1; i < e.children.size(); ++i) {
            Result v = eval(e.children[i]);
            if (!v) return v;
            arguments.push_back(std::move(*v));
        }
        return call_builtin(callee->as_function(), arguments);
    }

    // `keys` holds the fixed pieces and `children` the values between them: pieces "X" and "Y"
    // around the value 1 give "X1Y".
    [[gnu::noinline]] Result template_literal(const Expr& e) {
        std::string text = e.keys.empty() ? std::string() : e.keys[0];
        for (std::size_t i = 0; i < e.children.size(); ++i) {
            Result v = eval(e.children[i]);
            if (!v) return v;
            const std::string part = value_to_string(*v);
            // Binding to a const reference keeps the temporary string alive to the end of the loop
            // body.
            const std::string& after = i + 1 < e.keys.size() ? e.keys[i + 1] : std::string();
            // Tested before appending, so an oversized text is refused without being built.
            if (text.size() + part.size() + after.size() > kMaxValueUnits) {
                return std::unexpected(ExpressionFailure::SizeLimit);
            }
            text += part;
            text += after;
        }
        return Value::string(std::move(text));
    }

    [[gnu::noinline]] static Result apply_unary(const std::string& op, const Value& operand) {
        if (op == "!") return Value::boolean(!is_truthy(operand));
        if (op == "+") return Value::number(js_to_number(operand));
        if (op == "-") return Value::number(-js_to_number(operand));
        if (op == "~") {
            // ~5 flips 5 to 0xFFFFFFFA, which reads as -6. NaN and the infinities count as 0 in
            // bit operations, hence -1.
            const double x = js_to_number(operand);
            if (!std::isfinite(x)) return Value::number(-1);
            return Value::number(as_int32(~to_uint32(operand)));
        }
        return invalid();
    }

    // The operator arrives as text and both operands are already evaluated. Text that matches no
    // operator is a failure.
    [[gnu::noinline]] static Result apply_binary(const std::string& op, Value a, Value b) {
        if (op == "+") {
            // Both sides are reduced to primitives before choosing between joining and adding,
            // since an array or object may turn into a string. "G" + 1 gives "G1", while 1 + true
            // gives 2.
            const Value pa = to_primitive(a);
            const Value pb = to_primitive(b);
            if (pa.is_string() || pb.is_string()) {
                std::string x = value_to_string(pa);
                const std::string y = value_to_string(pb);
                if (x.size() + y.size() > kMaxValueUnits) return std::unexpected(ExpressionFailure::SizeLimit);
                x += y;
                return Value::string(std::move(x));
            }
            return Value::number(js_to_number(pa) + js_to_number(pb));
        }
        if (op == "-") return Value::number(js_to_number(a) - js_to_number(b));
        if (op == "*") return Value::number(js_to_number(a) * js_to_number(b));
        if (op == "/") return Value::number(js_to_number(a) / js_to_number(b));
        // fmod takes the sign of the left side, as JavaScript does: -7 % 3 is -1.
        if (op == "%") return Value::number(std::fmod(js_to_number(a), js_to_number(b)));
        if (op == "&") return Value::number(as_int32(to_uint32(a) & to_uint32(b)));
        if (op == "|") return Value::number(as_int32(to_uint32(a) | to_uint32(b)));
        if (op == "^") return Value::number(as_int32(to_uint32(a) ^ to_uint32(b)));
        if (op == "==") return Value::boolean(loose_equals(a, b));
        if (op == "!=") return Value::boolean(!loose_equals(a, b));
        if (op == "===") return Value::boolean(strict_equals(a, b));
        if (op == "!==") return Value::boolean(!strict_equals(a, b));
        if (const auto compare = compare_op_from_text(op)) return Value::boolean(compare_values(a, b, *compare));
        // The result is one of the operands, not a boolean: 0 || 5 gives 5 and 0 && 5 gives 0.
        if (op == "&&") return is_truthy(a) ? std::move(b) : std::move(a);
        if (op == "||") return is_truthy(a) ? std::move(a) : std::move(b);
        return invalid();
    }

    const ExpressionContext& context_;
    std::size_t depth_ = 0;
    std::size_t& units_;  // of every value computed so far, bounded by kMaxEvaluationUnits
};

}  // namespace

// Starts a fresh budget for this one expression.
ExpressionResult<Value> evaluate(const Expr& expr, const ExpressionContext& context) {
    std::size_t units = 0;
    return evaluate(expr, context, units);
}

// Continues the caller's count, so several expressions can share one budget. After a failure
// `units` still holds what was charged up to then. The depth starts from zero on each call.
ExpressionResult<Value> evaluate(const Expr& expr, const ExpressionContext& context, std::size_t& units) {
    return Evaluator(context, units).eval(expr);
}

}  // namespace cnc::gcode
