// Recursive descent over the tokens, one function per grammar level; the
// binary levels are folded into one precedence-climbing loop so that a
// nesting level costs a handful of stack frames, not a dozen.

#include "cnc/gcode/expression/parser.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "cnc/gcode/js.hpp"
#include "expression/lexer.hpp"

namespace cnc::gcode {

namespace {

// Names that identifier() refuses. Words it handles itself, such as "new", "function" and "null",
// are matched before this list is consulted and so are absent from it. Property names after "."
// are not looked up here, so a.default parses.
constexpr std::array<std::string_view, 28> kReserved = {
    "break",  "case",  "catch",  "class", "const", "continue", "debugger", "default", "do",  "else",
    "export", "extends", "finally", "for", "if",   "import",   "let",      "return",  "super", "switch",
    "throw",  "try",   "var",    "while", "with",  "yield",    "enum",     "await",
};

constexpr std::array<std::string_view, 13> kAssignmentOperators = {
    "=", "+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", ">>>=", "&=", "|=", "^=",
};

bool is_reserved(std::string_view name) {
    return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

// One more than the highest level binary_level() returns. "**" has no level because it groups to
// the right and is read by exponent() instead.
constexpr int kBinaryLevels = 10;

// The binary level of an operator token, or -1.
int binary_level(const Token& token) {
    // The word operators arrive as identifier tokens, so they are told apart by their text. They
    // share level 6 with "<" and the other relational operators.
    if (token.kind == Token::Kind::Identifier) {
        return token.text == "in" || token.text == "instanceof" ? 6 : -1;
    }
    if (token.kind != Token::Kind::Punctuator) return -1;
    const std::string_view p = token.text;
    if (p == "||") return 0;
    if (p == "&&") return 1;
    if (p == "|") return 2;
    if (p == "^") return 3;
    if (p == "&") return 4;
    if (p == "==" || p == "!=" || p == "===" || p == "!==") return 5;
    if (p == "<" || p == ">" || p == "<=" || p == ">=") return 6;
    if (p == "<<" || p == ">>" || p == ">>>") return 7;
    if (p == "+" || p == "-") return 8;
    if (p == "*" || p == "/" || p == "%") return 9;
    // -1 lies below every min_level that binary() is called with, so tokens such as ")", ",", "?"
    // and "=" end its loop and are left for the callers.
    return -1;
}

// Nodes under construction live on the heap so that a level of nesting
// costs little stack.
using Parsed = std::unique_ptr<Expr>;

// Reads the tokens left to right through pos_. Each grammar method returns a node with pos_ just
// past what it read, or null, which callers pass up without trying another reading. From loosest
// to tightest the calls run sequence, assignment, conditional, binary, exponent, unary, postfix,
// primary, and primary goes back to sequence or assignment for nested parts. Two bounds apply:
// depth_ limits the recursion, while the height kept in nodes limits the tree, which a chain like
// a + b + c deepens by looping, without recursion.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::size_t depth) : tokens_(std::move(tokens)), depth_(depth) {
        // The matching ")" of every "(", found once: looking for it afresh at
        // each "(" that might start an arrow function would take time
        // quadratic in the length of the text.
        closing_.assign(tokens_.size(), kNoMatch);
        // Works as a stack of "(" still waiting for their ")". For the tokens ( a ( b ) ) the ")"
        // at 4 pops the "(" at 2, and the one at 5 pops the "(" at 0. A ")" with nothing open is
        // ignored here, and a "(" never closed keeps kNoMatch.
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (tokens_[i].is_punctuator("(")) open.push_back(i);
            if (tokens_[i].is_punctuator(")") && !open.empty()) {
                closing_[open.back()] = i;
                open.pop_back();
            }
        }
    }

    // Meaningful only after program() or whole_sequence() has returned null. It is Invalid unless
    // a limit or a failed template substitution replaced it.
    ExpressionFailure failure() const { return failure_; }
    bool at_end() const { return pos_ >= tokens_.size(); }

    Parsed program() {
        // A leading "{" is refused, so {a: 1} fails as a whole text while ({a: 1}) is read as an
        // object literal.
        if (at_end() || peek().is_punctuator("{")) return fail();
        Parsed first = sequence();
        if (!first) return nullptr;
        // Expressions after the first must parse but are then dropped: "a; b" yields the tree of
        // a, "a;" does too, and "a; )" fails altogether.
        while (!at_end()) {
            if (!peek().is_punctuator(";")) return fail();
            while (!at_end() && peek().is_punctuator(";")) ++pos_;
            if (!at_end() && !sequence()) return nullptr;
        }
        return first;
    }

    // A whole token list that must be one sequence (a template substitution).
    Parsed whole_sequence() {
        Parsed e = sequence();
        if (!e) return nullptr;
        // Unlike program(), this accepts no ";", so a substitution holding "a; b" fails.
        if (!at_end()) return fail();
        return e;
    }

private:
    // Counts one level of nesting for as long as it lives.
    class Nesting {
    public:
        // The count goes up before too_deep() is asked, so a depth equal to kMaxNestingDepth is
        // still allowed. The destructor takes the level back on every return path, which keeps
        // depth_ right for whatever is parsed next.
        explicit Nesting(Parser& parser) : parser_(parser) { ++parser_.depth_; }
        ~Nesting() { --parser_.depth_; }
        bool too_deep() const { return parser_.depth_ > kMaxNestingDepth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Parser& parser_;
    };

    // Does no bounds check, so has() must hold for the same offset first. A returned reference
    // stays valid while pos_ moves on, because tokens_ is not changed after construction.
    const Token& peek(std::size_t ahead = 0) const { return tokens_[pos_ + ahead]; }
    bool has(std::size_t ahead = 0) const { return pos_ + ahead < tokens_.size(); }
    bool next_is(std::string_view punctuator) const { return has() && peek().is_punctuator(punctuator); }

    Parsed fail() { return nullptr; }
    // Records the reason before returning null. Plain fail() leaves failure_ alone, and so do
    // callers that see null, so the limit is what finally gets reported.
    Parsed fail_limit() {
        failure_ = ExpressionFailure::NestingLimit;
        return nullptr;
    }

    // Sets the node's height from its children and checks it.
    Parsed finish(Parsed node) {
        // Looks at direct children only, so each child must already carry its own height. A node
        // whose tallest child has height 3 gets 4.
        std::size_t height = 0;
        for (const auto& child : node->children) height = std::max<std::size_t>(height, child.height);
        // Checked before the cast below, so kMaxTreeHeight has to fit in 16 bits for the stored
        // height to be exact.
        if (height + 1 > kMaxTreeHeight) return fail_limit();
        node->height = static_cast<std::uint16_t>(height + 1);
        return node;
    }

    static Parsed make(Expr::Kind kind) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        return e;
    }

    Parsed unsupported() { return make(Expr::Kind::Unsupported); }

    Parsed sequence() {
        Parsed first = assignment();
        if (!first) return nullptr;
        // A lone expression is returned unwrapped. With commas the node is flat: a, b, c becomes
        // one Sequence with three children, not nested pairs.
        if (!next_is(",")) return first;
        auto seq = make(Expr::Kind::Sequence);
        seq->children.push_back(std::move(*first));
        while (next_is(",")) {
            ++pos_;
            Parsed item = assignment();
            if (!item) return nullptr;
            seq->children.push_back(std::move(*item));
        }
        return finish(std::move(seq));
    }

    bool is_assignment_operator(const Token& token) const {
        return token.kind == Token::Kind::Punctuator &&
               std::find(kAssignmentOperators.begin(), kAssignmentOperators.end(), token.text) !=
                   kAssignmentOperators.end();
    }

    // When an arrow function starts here, the position of its "=>".
    std::optional<std::size_t> arrow_at() const {
        if (!has()) return std::nullopt;
        if (peek().kind == Token::Kind::Identifier) {
            if (has(1) && peek(1).is_punctuator("=>")) return pos_ + 1;
            return std::nullopt;
        }
        if (!peek().is_punctuator("(")) return std::nullopt;
        const std::size_t close = closing_[pos_];
        // kNoMatch is tested first because adding 1 to it wraps to 0, which would look at the
        // first token. In (a, b) => a the "(" is token 0, its ")" is token 4, and the result is 5.
        if (close != kNoMatch && close + 1 < tokens_.size() && tokens_[close + 1].is_punctuator("=>")) return close + 1;
        return std::nullopt;
    }

    // Skips a balanced brace block starting at the current "{".
    bool skip_braces() {
        // The current token must be "{", as both callers make sure; a "}" met first would wrap the
        // unsigned count. The tokens inside are only counted over, not parsed, so a block body is
        // not checked for syntax.
        std::size_t braces = 0;
        while (has()) {
            const Token& t = peek();
            ++pos_;
            if (t.is_punctuator("{")) ++braces;
            if (t.is_punctuator("}") && --braces == 0) return true;
        }
        return false;
    }

    Parsed assignment() {
        // Parentheses, index keys, list elements, object values and conditional branches all pass
        // through here, so this one guard counts most kinds of nesting.
        Nesting nesting(*this);
        if (nesting.too_deep()) return fail_limit();
        if (const auto arrow = arrow_at()) {
            // Jumps past the parameters without looking at them. An expression body is parsed just
            // to find where it ends, and its tree is dropped, so x => x + 1 becomes a single
            // Unsupported node.
            pos_ = *arrow + 1;
            if (next_is("{")) {
                if (!skip_braces()) return fail();
            } else if (!assignment()) {
                return nullptr;
            }
            return unsupported();
        }
        Parsed left = conditional();
        if (!left) return nullptr;
        if (!has() || !is_assignment_operator(peek())) return left;
        // The left side has already been read as an ordinary expression, so whether it can be
        // assigned to is decided only now. a.b = 1 and a[0] = 1 pass, while a + b = 1 fails.
        if (left->kind != Expr::Kind::Identifier && left->kind != Expr::Kind::Member) return fail();
        auto assign = make(Expr::Kind::Assign);
        // Keeps the operator as written, which is how a reader of the tree tells "=" from "+=" and
        // the rest.
        assign->text = peek().text;
        ++pos_;
        // Calling itself for the right side groups to the right: a = b = 1 becomes an Assign to a
        // whose value is the Assign to b.
        Parsed value = assignment();
        if (!value) return nullptr;
        assign->children.push_back(std::move(*left));
        assign->children.push_back(std::move(*value));
        return finish(std::move(assign));
    }

    Parsed conditional() {
        Parsed test = binary(0);
        if (!test) return nullptr;
        if (!next_is("?")) return test;
        ++pos_;
        Parsed consequent = assignment();
        if (!consequent) return nullptr;
        if (!next_is(":")) return fail();
        ++pos_;
        // The alternate is a full assignment, so a ? b : c ? d : e puts the second conditional
        // inside the first. The children are stored in the order test, consequent, alternate.
        Parsed alternate = assignment();
        if (!alternate) return nullptr;
        auto node = make(Expr::Kind::Conditional);
        node->children.push_back(std::move(*test));
        node->children.push_back(std::move(*consequent));
        node->children.push_back(std::move(*alternate));
        return finish(std::move(node));
    }

    Parsed binary(int min_level) {
        if (min_level >= kBinaryLevels) return exponent();
        Parsed left = exponent();
        if (!left) return nullptr;
        while (has()) {
            const int level = binary_level(peek());
            // Operators looser than min_level are left for the caller. In 1 + 2 * 3 the right side
            // of "+" is read with min_level 9, so it takes in the "*" and the sum gets 2 * 3 as
            // its right child.
            if (level < min_level) break;
            auto node = make(Expr::Kind::Binary);
            node->text = peek().text;
            ++pos_;
            // Asking for one level higher makes equal operators group to the left: in 1 - 2 - 3
            // this call reads just 2, and the loop then wraps (1 - 2) as the left side of the
            // second "-". The level rises with each nested call, so this recursion is short and
            // needs no Nesting of its own.
            Parsed right = binary(level + 1);
            if (!right) return nullptr;
            node->children.push_back(std::move(*left));
            node->children.push_back(std::move(*right));
            // Each turn puts the tree so far under a new node, so a long chain grows in height
            // here, and finish() is what stops it.
            left = finish(std::move(node));
            if (!left) return nullptr;
        }
        return left;
    }

    Parsed exponent() {
        Parsed base = unary();
        if (!base) return nullptr;
        if (!next_is("**")) return base;
        if (base->kind == Expr::Kind::Unary) return fail();
        // exponent() calls itself directly, without passing through assignment(), so a chain of
        // "**" has to count its own levels.
        Nesting nesting(*this);
        if (nesting.too_deep()) return fail_limit();
        ++pos_;
        // Recursion on the right side groups to the right: 2 ** 3 ** 2 is 2 ** (3 ** 2). The power
        // starts at unary(), so 2 ** -1 is accepted.
        Parsed power = exponent();
        if (!power) return nullptr;
        auto node = make(Expr::Kind::Binary);
        node->text = "**";
        node->children.push_back(std::move(*base));
        node->children.push_back(std::move(*power));
        return finish(std::move(node));
    }

    Parsed unary() {
        if (!has()) return fail();
        const Token& t = peek();
        const bool word_operator =
            t.kind == Token::Kind::Identifier && (t.text == "void" || t.text == "typeof" || t.text == "delete");
        const bool sign_operator = t.kind == Token::Kind::Punctuator &&
                                   (t.text == "!" || t.text == "+" || t.text == "-" || t.text == "~");
        if (word_operator || sign_operator) {
            // Prefix operators recurse directly as well, so a long run such as !!!!a is bounded by
            // this guard.
            Nesting nesting(*this);
            if (nesting.too_deep()) return fail_limit();
            auto node = make(Expr::Kind::Unary);
            node->text = t.text;
            ++pos_;
            Parsed operand = unary();
            if (!operand) return nullptr;
            node->children.push_back(std::move(*operand));
            return finish(std::move(node));
        }
        if (t.is_punctuator("++") || t.is_punctuator("--")) {
            Nesting nesting(*this);
            if (nesting.too_deep()) return fail_limit();
            ++pos_;
            // The operand is parsed to move pos_ past it and to find syntax errors; its tree is
            // then dropped in favour of an Unsupported node.
            if (!unary()) return nullptr;
            return unsupported();
        }
        Parsed expr = postfix();
        if (!expr) return nullptr;
        if (next_is("++") || next_is("--")) {
            ++pos_;
            return unsupported();
        }
        return expr;
    }

    Parsed postfix() {
        Parsed expr = primary();
        if (!expr) return nullptr;
        while (has()) {
            const Token& t = peek();
            // A template right after an expression is a tagged template. The node replaces
            // everything read so far, and the substitutions inside the template are not parsed.
            if (t.kind == Token::Kind::Template) {
                ++pos_;
                expr = make(Expr::Kind::Unsupported);
            } else if (t.is_punctuator("(")) {
                ++pos_;
                auto call = make(Expr::Kind::Call);
                // Child 0 is the callee and the arguments follow from child 1, so f() has one
                // child and f(x, y) has three. For a.b(1) the callee is the Member node a.b.
                call->children.push_back(std::move(*expr));
                if (!expression_list(")", &call->children)) return nullptr;
                expr = finish(std::move(call));
            } else if (t.is_punctuator("[")) {
                ++pos_;
                Parsed key = sequence();
                if (!key) return nullptr;
                if (!next_is("]")) return fail();
                ++pos_;
                auto member = make(Expr::Kind::Member);
                // A computed member has two children, the object and the key expression. The
                // dotted form below has the object as its one child and the name in text, so a
                // reader must check this flag before touching child 1.
                member->computed = true;
                member->children.push_back(std::move(*expr));
                member->children.push_back(std::move(*key));
                expr = finish(std::move(member));
            } else if (t.is_punctuator(".")) {
                ++pos_;
                if (!has() || peek().kind != Token::Kind::Identifier) return fail();
                auto member = make(Expr::Kind::Member);
                member->text = peek().text;
                ++pos_;
                member->children.push_back(std::move(*expr));
                expr = finish(std::move(member));
            } else {
                break;
            }
            // finish() gives null when the chain has grown too high, for example through a very
            // long a.b.c.d, and expr must not be dereferenced on the next turn.
            if (!expr) return nullptr;
        }
        return expr;
    }

    // Elements or arguments up to `closing`, with one optional trailing ",".
    bool expression_list(std::string_view closing, std::vector<Expr>* out) {
        if (next_is(closing)) {
            ++pos_;
            return true;
        }
        while (true) {
            // An element is required at every position, so holes such as [1,,2] or [,] fail. Since
            // the closing token is looked for after a comma, [1, 2,] has two elements.
            Parsed item = assignment();
            if (!item) return false;
            out->push_back(std::move(*item));
            if (next_is(closing)) {
                ++pos_;
                return true;
            }
            if (!next_is(",")) return false;
            ++pos_;
            if (next_is(closing)) {
                ++pos_;
                return true;
            }
        }
    }

    Parsed primary() {
        if (!has()) return fail();
        const Token& t = peek();
        switch (t.kind) {
            case Token::Kind::Number: {
                auto node = make(Expr::Kind::Literal);
                node->literal = Value::number(t.number);
                ++pos_;
                return node;
            }
            case Token::Kind::String: {
                auto node = make(Expr::Kind::Literal);
                node->literal = Value::string(t.text);
                ++pos_;
                return node;
            }
            case Token::Kind::Template: return template_literal();
            case Token::Kind::Identifier: return identifier();
            case Token::Kind::Punctuator: break;
        }
        if (t.is_punctuator("{")) {
            ++pos_;
            return object_literal();
        }
        if (t.is_punctuator("[")) {
            ++pos_;
            auto node = make(Expr::Kind::ArrayLiteral);
            if (!expression_list("]", &node->children)) return nullptr;
            return finish(std::move(node));
        }
        if (t.is_punctuator("(")) {
            ++pos_;
            // Parentheses leave no node of their own; the grouping shows only in the shape of the
            // tree. They hold a whole sequence, so (a, b) is accepted here.
            Parsed inner = sequence();
            if (!inner) return nullptr;
            if (!next_is(")")) return fail();
            ++pos_;
            return inner;
        }
        return fail();
    }

    Parsed identifier() {
        const std::string name = peek().text;
        ++pos_;
        if (name == "true" || name == "false") {
            auto node = make(Expr::Kind::Literal);
            node->literal = Value::boolean(name == "true");
            return node;
        }
        if (name == "null") {
            auto node = make(Expr::Kind::Literal);
            node->literal = Value::null();
            return node;
        }
        if (name == "this") return make(Expr::Kind::This);
        if (name == "new") {
            Nesting nesting(*this);
            if (nesting.too_deep()) return fail_limit();
            // postfix() takes the constructor together with its arguments and anything chained on,
            // so all of new A(1).b collapses into one Unsupported node.
            if (!postfix()) return nullptr;
            return unsupported();
        }
        if (name == "function") {
            // The name is optional. The parameters and the body are skipped rather than parsed,
            // and the whole function expression becomes one Unsupported node, which postfix() may
            // still wrap in a call or member access.
            if (has() && peek().kind == Token::Kind::Identifier) ++pos_;
            if (!next_is("(")) return fail();
            while (has() && !peek().is_punctuator(")")) ++pos_;
            if (!has()) return fail();
            ++pos_;
            if (!next_is("{") || !skip_braces()) return fail();
            return unsupported();
        }
        // Tested last, after the words that have a meaning of their own in an expression.
        if (is_reserved(name)) return fail();
        auto node = make(Expr::Kind::Identifier);
        node->text = name;
        return node;
    }

    Parsed object_literal() {
        auto node = make(Expr::Kind::ObjectLiteral);
        if (next_is("}")) {
            ++pos_;
            return node;
        }
        while (true) {
            if (!has()) return fail();
            const Token& key = peek();
            std::string name;
            // The key is made from the numeric value, not the source text, so two spellings of the
            // same number give the same key.
            if (key.kind == Token::Kind::Number) {
                name = js_number_to_string(key.number);
            } else if (key.kind == Token::Kind::String || key.kind == Token::Kind::Identifier) {
                name = key.text;
            } else {
                return fail();
            }
            ++pos_;
            if (next_is(":")) {
                ++pos_;
                Parsed value = assignment();
                if (!value) return nullptr;
                node->children.push_back(std::move(*value));
            } else {
                // The short form {a} stands for {a: a}, so the value is an Identifier node with
                // the name of the key.
                auto shorthand = make(Expr::Kind::Identifier);
                shorthand->text = name;
                node->children.push_back(std::move(*shorthand));
            }
            // keys[i] always names children[i], so both lists must grow together. Duplicates are
            // kept in source order: {a: 1, a: 2} leaves two keys and two children. Moving name is
            // fine only here, after the short form has copied it.
            node->keys.push_back(std::move(name));
            if (next_is(",")) {
                ++pos_;
                if (next_is("}")) {
                    ++pos_;
                    break;
                }
                continue;
            }
            if (next_is("}")) {
                ++pos_;
                break;
            }
            return fail();
        }
        return finish(std::move(node));
    }

    Parsed template_literal() {
        const std::vector<TemplatePart> parts = peek().parts;
        ++pos_;
        auto node = make(Expr::Kind::Template);
        for (const auto& part : parts) {
            // Texts go to keys and substitutions to children, each in source order. The node does
            // not record how the two lists interleave.
            if (part.kind == TemplatePart::Kind::Text) {
                node->keys.push_back(part.text);
                continue;
            }
            // Passing the current depth plus one, here and to the inner parser, makes templates
            // nested in substitutions count against the same limit as the text around them instead
            // of starting again from zero.
            auto tokens = expression_detail::tokenize_at_depth(part.text, depth_ + 1);
            if (!tokens) {
                failure_ = tokens.error();
                return nullptr;
            }
            Parser inner(std::move(*tokens), depth_ + 1);
            Parsed e = inner.whole_sequence();
            if (!e) {
                // The inner parser has its own failure_, so its reason must be copied out or a
                // nesting limit hit inside a substitution would be reported as Invalid.
                failure_ = inner.failure();
                return nullptr;
            }
            node->children.push_back(std::move(*e));
        }
        return finish(std::move(node));
    }

    // The largest std::size_t, which cannot be the index of a token.
    static constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

    std::vector<Token> tokens_;
    std::vector<std::size_t> closing_;  // per token: the matching ")" of a "(", or kNoMatch
    std::size_t pos_ = 0;
    std::size_t depth_;
    ExpressionFailure failure_ = ExpressionFailure::Invalid;
};

}  // namespace

// Tokenizes the whole text before parsing starts, so an error from the tokenizer is reported even
// if the grammar would have failed earlier in the text. On success the root node is moved out of
// its heap allocation and returned by value.
ExpressionResult<Expr> parse_expression(std::string_view text) {
    auto tokens = tokenize_expression(text);
    if (!tokens) return std::unexpected(tokens.error());
    Parser parser(std::move(*tokens), 0);
    Parsed result = parser.program();
    if (!result) return std::unexpected(parser.failure());
    return std::move(*result);
}

}  // namespace cnc::gcode
