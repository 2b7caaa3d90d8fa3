#pragma once
// The lexer and parser of the expression language: a subset of JavaScript
// expressions (literals in every JavaScript form, identifiers, member access,
// calls, unary, binary, conditional, assignment and comma operators). A few
// constructs (arrow and function expressions, new, ++, --, tagged templates)
// parse only so that they can be refused when evaluated.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cnc/gcode/expression/limits.hpp"
#include "cnc/gcode/expression/value.hpp"

namespace cnc::gcode {

struct TemplatePart {
    enum class Kind : std::uint8_t { Text, Source };
    Kind kind = Kind::Text;
    // Text: the literal text after escapes. Source: the raw text between
    // "${" and its "}", parsed later.
    std::string text;
};

struct Token {
    enum class Kind : std::uint8_t { Number, String, Template, Identifier, Punctuator };
    Kind kind = Kind::Punctuator;
    double number = 0;                // Number
    std::string text;                 // String, Identifier, Punctuator
    std::vector<TemplatePart> parts;  // Template: Text and Source alternate, Text first and last

    bool is_punctuator(std::string_view p) const { return kind == Kind::Punctuator && text == p; }
    bool is_identifier(std::string_view name) const { return kind == Kind::Identifier && text == name; }
};

// One node of an expression tree; each node owns its children.
struct Expr {
    enum class Kind : std::uint8_t {
        Literal,        // literal
        Identifier,     // text: the name
        This,
        ArrayLiteral,   // children: the elements
        ObjectLiteral,  // keys and children: one value per key, in order
        Unary,          // text: the operator; children: [operand]
        Binary,         // text: the operator; children: [left, right]
        Conditional,    // children: [test, consequent, alternate]
        Member,         // children: [object] and, when computed, [object, key]; text: the name otherwise
        Call,           // children: [callee, arguments...]
        Template,       // keys: the texts; children: the expressions (one fewer)
        Assign,         // text: the operator; children: [target, value]
        Sequence,       // children: two or more items
        Unsupported,
    };

    Kind kind = Kind::Unsupported;
    Value literal;
    std::string text;
    std::vector<std::string> keys;
    std::vector<Expr> children;
    bool computed = false;   // Member with a key between "[" and "]"
    std::uint16_t height = 1;  // levels of the tree below and including this node

    const Expr& operand() const { return children[0]; }
    const Expr& left() const { return children[0]; }
    const Expr& right() const { return children[1]; }
};

// Why a text has no tree or an expression no value. `Invalid` covers every
// ordinary syntax or evaluation error, which the language reports silently;
// the limits guard against hostile input and are worth telling apart.
enum class ExpressionFailure : std::uint8_t {
    Invalid,
    NestingLimit,  // deeper than kMaxNestingDepth / kMaxTreeHeight
    SizeLimit,     // a value above kMaxValueUnits
    WorkLimit,     // the values of one evaluation above kMaxEvaluationUnits in sum
};

template <typename T>
using ExpressionResult = std::expected<T, ExpressionFailure>;

ExpressionResult<std::vector<Token>> tokenize_expression(std::string_view text);

// Parses the first statement of the text; further statements after ";" must
// parse too but are dropped.
ExpressionResult<Expr> parse_expression(std::string_view text);

}  // namespace cnc::gcode
