/*
 * Turns values and parsed trees into one-line strings, so that a test can compare a deeply nested
 * result with a single literal. The two show overloads recurse through children, and the tree form
 * hands its literals to the value form. parsed and evaluated both start with the parser and then
 * format what comes back, with a fixed word standing for a failed step. The short builders at the
 * end make the Values that tests pass in or compare with.
 */
#pragma once
// Helpers shared by the expression tests: evaluating a text, and a compact
// written form of values and trees to compare against.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "cnc/gcode/expression.hpp"
#include "cnc/gcode/js.hpp"

namespace cnc::gcode::testing {

// A value in a form that tells kinds apart: 'text', numbers as JavaScript
// writes them (with -0 kept), [..] and {k: v}, undefined, null, true.
inline std::string show(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Undefined: return "undefined";
        case ValueKind::Null: return "null";
        case ValueKind::Boolean: return v.as_boolean() ? "true" : "false";
        case ValueKind::Number: {
            const double x = v.as_number();
            // Negative zero compares equal to 0, and js_number_to_string writes both as "0", so
            // the sign has to be looked at first.
            if (x == 0 && std::signbit(x)) return "-0";
            return js_number_to_string(x);
        }
        case ValueKind::String: return "'" + v.as_string() + "'";
        case ValueKind::Array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.as_array().size(); ++i) {
                if (i) out += ", ";
                out += show(v.as_array()[i]);
            }
            return out + "]";
        }
        case ValueKind::Object: {
            std::string out = "{";
            // Entries are written in stored order, so two objects with the same entries in another
            // order give different texts.
            for (std::size_t i = 0; i < v.as_object().size(); ++i) {
                if (i) out += ", ";
                out += v.as_object()[i].name + ": " + show(v.as_object()[i].value);
            }
            return out + "}";
        }
        case ValueKind::Function: return "function";
    }
    return "?";
}

// Parentheses around each operator node make grouping visible: a + node over 1 and a * node over 2
// and 3 gives "(1 + (2 * 3))".
inline std::string show(const Expr& e) {
    // Joins items from index `from` on. A call passes 1, because its child 0 is the callee and
    // only the rest are arguments.
    const auto list = [](const auto& items, std::size_t from) {
        std::string out;
        for (std::size_t i = from; i < items.size(); ++i) {
            if (i > from) out += ", ";
            out += show(items[i]);
        }
        return out;
    };
    switch (e.kind) {
        case Expr::Kind::Literal: return show(e.literal);
        case Expr::Kind::Identifier: return e.text;
        case Expr::Kind::This: return "this";
        case Expr::Kind::ArrayLiteral: return "[" + list(e.children, 0) + "]";
        case Expr::Kind::ObjectLiteral: {
            std::string out = "{";
            // keys and children run in parallel here: keys[i] names the value in children[i].
            for (std::size_t i = 0; i < e.keys.size(); ++i) {
                if (i) out += ", ";
                out += e.keys[i] + ": " + show(e.children[i]);
            }
            return out + "}";
        }
        case Expr::Kind::Unary: return e.text + "(" + show(e.operand()) + ")";
        case Expr::Kind::Binary: return "(" + show(e.left()) + " " + e.text + " " + show(e.right()) + ")";
        case Expr::Kind::Conditional:
            return "(" + show(e.children[0]) + " ? " + show(e.children[1]) + " : " + show(e.children[2]) + ")";
        case Expr::Kind::Member:
            if (e.computed) return show(e.children[0]) + "[" + show(e.children[1]) + "]";
            return show(e.children[0]) + "." + e.text;
        case Expr::Kind::Call: return show(e.children[0]) + "(" + list(e.children, 1) + ")";
        case Expr::Kind::Template: {
            std::string out = "`";
            // Here keys holds the literal pieces between the substitutions. Pieces "a" and "b"
            // with one child x give `a${x}b`; the size check lets the last piece stand without a
            // substitution after it.
            for (std::size_t i = 0; i < e.keys.size(); ++i) {
                out += e.keys[i];
                if (i < e.children.size()) out += "${" + show(e.children[i]) + "}";
            }
            return out + "`";
        }
        case Expr::Kind::Assign: return "(" + show(e.children[0]) + " " + e.text + " " + show(e.children[1]) + ")";
        case Expr::Kind::Sequence: return "(" + list(e.children, 0) + ")";
        case Expr::Kind::Unsupported: return "<unsupported>";
    }
    return "?";
}

// The parsed tree's written form, or "none".
inline std::string parsed(std::string_view text) {
    auto e = parse_expression(text);
    return e ? show(*e) : std::string("none");
}

// The value's written form, or "failure".
inline std::string evaluated(std::string_view text, const ExpressionContext& context) {
    auto e = parse_expression(text);
    // A text that doesn't parse gets its own wording, so a test can tell it from an expression
    // that parsed but failed to evaluate.
    if (!e) return "parse failure";
    auto v = evaluate(*e, context);
    return v ? show(*v) : std::string("failure");
}

inline Value str(std::string text) { return Value::string(std::move(text)); }
inline Value num(double x) { return Value::number(x); }

// Entries are appended in the order given, with no check for a repeated name.
inline Value obj(std::initializer_list<std::pair<const char*, Value>> entries) {
    Object out;
    for (const auto& [name, value] : entries) out.push_back({name, value});
    return Value::object(std::move(out));
}

inline Value arr(std::initializer_list<Value> elements) { return Value::array(Array(elements)); }

}  // namespace cnc::gcode::testing
