// The tokenizer works on the code points of the text, so positions and the
// Unicode properties of identifiers are those of whole characters.

#include <array>
#include <string>

#include "cnc/gcode/expression/parser.hpp"
#include "expression/decimal.hpp"
#include "expression/lexer.hpp"
#include "expression/unicode.hpp"

namespace cnc::gcode {

using namespace expression_detail;

namespace {

// Longest first: the first entry the input starts with is taken.
constexpr std::array<std::u32string_view, 54> kPunctuators = {
    U">>>=",
    U"===", U"!==", U"**=", U"<<=", U">>=", U">>>", U"...",
    U"=>", U"==", U"!=", U"<=", U">=", U"&&", U"||", U"??", U"?.", U"++", U"--", U"+=", U"-=",
    U"*=", U"/=", U"%=", U"&=", U"|=", U"^=", U"**", U"<<", U">>",
    U"{", U"}", U"(", U")", U"[", U"]", U";", U",", U"<", U">", U"+", U"-", U"*", U"/", U"%",
    U"&", U"|", U"^", U"!", U"~", U"?", U":", U"=", U".",
};

// ASCII is tested by range here, without the C library's locale-dependent character functions,
// which also take only values that fit an unsigned char.
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_identifier_start(char32_t c) {
    // Below 0x80 only letters, "$" and "_" may begin an identifier; from 0x80 on the Unicode
    // alphabetic property decides.
    if (c < 0x80) return is_ascii_letter(c) || c == '$' || c == '_';
    return is_alphabetic(c);
}

// Wider than is_identifier_start by the digits, so "a1" is one identifier. end_of_number() uses
// the same test to refuse a number that runs straight into a name.
bool is_identifier_part(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '$' || c == '_';
    return is_alphabetic(c) || is_numeric(c);
}

// Walks text_ once from left to right, with pos_ as the shared cursor. Each read_ method starts
// with pos_ on a character already recognized by its caller, moves it past what it consumes and
// returns false on malformed input; after a false, pos_ has no useful meaning and run() gives up.
class Lexer {
public:
    Lexer(std::u32string_view text, std::size_t depth) : text_(text), depth_(depth) {}

    ExpressionResult<std::vector<Token>> run() {
        std::vector<Token> tokens;
        while (true) {
            while (pos_ < text_.size() && is_js_space(text_[pos_])) ++pos_;
            if (pos_ >= text_.size()) break;
            const char32_t c = text_[pos_];
            // A fresh token for each round: the readers append to its text or parts, so leftovers
            // from an earlier token would be mixed in.
            Token token;
            bool ok = false;
            if (c == '\'' || c == '"') {
                token.kind = Token::Kind::String;
                ok = read_string(&token.text);
            } else if (c == '`') {
                token.kind = Token::Kind::Template;
                ok = read_template(&token.parts, depth_);
            } else if (is_ascii_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_ascii_digit(text_[pos_ + 1]))) {
                // A dot starts a number only when a digit follows, so ".5" is one number, while
                // the dot in "a.b" falls through to the punctuators.
                token.kind = Token::Kind::Number;
                ok = read_number(&token.number);
            } else if (is_identifier_start(c)) {
                token.kind = Token::Kind::Identifier;
                const std::size_t start = pos_;
                while (pos_ < text_.size() && is_identifier_part(text_[pos_])) ++pos_;
                token.text = encode_utf8(text_.substr(start, pos_ - start));
                ok = true;
            } else {
                token.kind = Token::Kind::Punctuator;
                for (auto p : kPunctuators) {
                    // Near the end of the text substr() returns fewer characters than p holds, so
                    // the comparison fails without reading past the end.
                    if (text_.substr(pos_, p.size()) == p) {
                        token.text = encode_utf8(p);
                        pos_ += p.size();
                        ok = true;
                        break;
                    }
                }
            }
            // Also reached when no punctuator matches, as for "#"; failure_ then still holds its
            // initial Invalid.
            if (!ok) return std::unexpected(failure_);
            tokens.push_back(std::move(token));
        }
        return tokens;
    }

private:
    bool at(char32_t c) const { return pos_ < text_.size() && text_[pos_] == c; }

    bool read_number(double* out) {
        const std::size_t start = pos_;
        const char32_t first = text_[pos_];
        // Zero stands for "no second character" and matches none of the prefix letters below.
        const char32_t second = pos_ + 1 < text_.size() ? text_[pos_ + 1] : 0;
        int radix = 0;
        if (first == '0') {
            if (second == 'x' || second == 'X') radix = 16;
            if (second == 'b' || second == 'B') radix = 2;
            if (second == 'o' || second == 'O') radix = 8;
        }
        if (radix != 0) {
            pos_ += 2;
            double value = 0;
            std::size_t count = 0;
            while (pos_ < text_.size()) {
                const char32_t d = text_[pos_];
                // Only ASCII hexadecimal digits count for radix 16.
                const int v = (radix == 16 && !(is_ascii_digit(d) || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F')))
                                  ? -1
                                  : digit_value(d);
                if (v < 0 || v >= radix) break;
                // The sum is kept in a double, so a long literal loses precision instead of
                // wrapping as an integer would. "0x1F" goes 0, 1, 1 * 16 + 15 = 31.
                value = value * radix + v;
                ++pos_, ++count;
            }
            // A bare prefix such as "0x" has no digits and is malformed.
            if (count == 0) return false;
            *out = value;
            // The loop stops at the first digit outside the radix, and this check turns that into
            // a failure: "0b12" stops at "2", which is an identifier part.
            return end_of_number();
        }
        // A run of two or more digits starting with 0 and holding only 0..7
        // is a legacy octal literal.
        std::size_t run = pos_;
        bool octal = true;
        // Looks ahead with its own index, because pos_ must stay at the first digit if the run
        // turns out to be decimal.
        while (run < text_.size() && is_ascii_digit(text_[run])) {
            if (text_[run] > '7') octal = false;
            ++run;
        }
        // "017" is read as 1 * 8 + 7 = 15, but "018" holds an 8 and goes on as decimal 18. A
        // single "0", as in "0.5", is too short a run and is decimal as well.
        if (first == '0' && run - pos_ >= 2 && octal) {
            double value = 0;
            for (; pos_ < run; ++pos_) value = value * 8 + (text_[pos_] - '0');
            *out = value;
            return end_of_number();
        }
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
        // Digits are optional on either side of the dot, so "1." and ".5" both pass; a dot with
        // none at all never gets here, because run() asks for a digit first.
        if (at('.')) {
            ++pos_;
            while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            const std::size_t digits = pos_;
            while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
            // An exponent needs at least one digit after its optional sign, so "1e" and "1e+"
            // fail.
            if (pos_ == digits) return false;
        }
        std::string literal;
        // The narrowing loses nothing: the scan above let through only ASCII digits, a dot, an
        // exponent letter and a sign.
        for (std::size_t i = start; i < pos_; ++i) literal.push_back(static_cast<char>(text_[i]));
        *out = read_decimal(literal);
        return end_of_number();
    }

    // A number must not touch an identifier character, so "3px" is malformed rather than the
    // number 3 followed by a name.
    bool end_of_number() const {
        if (pos_ >= text_.size()) return true;
        return !is_identifier_part(text_[pos_]);
    }

    static int hex_value(char32_t c) {
        if (is_ascii_digit(c)) return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
        return -1;
    }

    // After a backslash at pos_ - 1: appends the escaped character.
    bool read_escape(std::string* out) {
        if (pos_ >= text_.size()) return false;
        const char32_t c = text_[pos_++];
        switch (c) {
            // An escaped line break continues the literal on the next line and adds nothing to the
            // value.
            case '\n': return true;
            case '0':
                if (pos_ < text_.size() && is_ascii_digit(text_[pos_])) {
                    out->push_back('0');
                } else {
                    out->push_back('\0');
                }
                return true;
            case 'b': out->push_back('\b'); return true;
            case 'f': out->push_back('\f'); return true;
            case 'n': out->push_back('\n'); return true;
            case 'r': out->push_back('\r'); return true;
            case 't': out->push_back('\t'); return true;
            case 'v': out->push_back('\v'); return true;
            case 'x':
            case 'u': {
                const std::size_t count = c == 'x' ? 2 : 4;
                char32_t value = 0;
                for (std::size_t k = 0; k < count; ++k) {
                    if (pos_ >= text_.size()) return false;
                    const int h = hex_value(text_[pos_++]);
                    if (h < 0) return false;
                    value = value * 16 + static_cast<char32_t>(h);
                }
                // Surrogates are not characters and have no valid UTF-8 form, so an escape naming
                // one fails, even as half of a pair.
                if (value >= 0xD800 && value <= 0xDFFF) return false;
                append_utf8(*out, value);
                return true;
            }
            // Any other character stands for itself, which is how an escaped quote, backslash or
            // backquote gets into the value.
            default: append_utf8(*out, c); return true;
        }
    }

    // Only the quote that opened the string closes it; the other kind is ordinary text. The
    // unescaped value is appended to out, and reaching the end of the text first is a failure.
    bool read_string(std::string* out) {
        const char32_t quote = text_[pos_++];
        while (pos_ < text_.size()) {
            const char32_t c = text_[pos_++];
            if (c == quote) return true;
            // A raw line break ends the attempt; one after a backslash never reaches this test,
            // because read_escape() consumes it.
            if (c == '\n') return false;
            if (c == '\\') {
                if (!read_escape(out)) return false;
                continue;
            }
            append_utf8(*out, c);
        }
        return false;
    }

    // From the backquote at pos_ to just after its closing backquote.
    bool read_template(std::vector<TemplatePart>* parts, std::size_t depth) {
        // Checked on entry, before the recursion through skip_substitution() can go deeper, so the
        // call stack stays bounded however many templates are nested.
        if (depth >= kMaxNestingDepth) {
            failure_ = ExpressionFailure::NestingLimit;
            return false;
        }
        ++pos_;
        TemplatePart text{TemplatePart::Kind::Text, {}};
        while (pos_ < text_.size()) {
            const char32_t c = text_[pos_++];
            if (c == '`') {
                // The last text is pushed even when empty, so the parts alternate and begin and
                // end with text: `a${b}` gives the text "a", the source "b" and an empty text.
                if (parts) parts->push_back(std::move(text));
                return true;
            }
            if (c == '\\') {
                if (!read_escape(&text.text)) return false;
                continue;
            }
            // A "$" without a brace after it is ordinary text.
            if (c == '$' && at('{')) {
                ++pos_;
                const std::size_t start = pos_;
                if (!skip_substitution(depth)) return false;
                if (parts) {
                    parts->push_back(std::move(text));
                    // pos_ is already past the closing brace, hence the 1 taken off the length.
                    // The source is kept unparsed, to be tokenized separately.
                    parts->push_back({TemplatePart::Kind::Source, encode_utf8(text_.substr(start, pos_ - 1 - start))});
                }
                // The old text may have been moved from, so it is replaced before more characters
                // are appended.
                text = TemplatePart{TemplatePart::Kind::Text, {}};
                continue;
            }
            append_utf8(text.text, c);
        }
        return false;
    }

    // From just after "${" to just after its closing "}".
    bool skip_substitution(std::size_t depth) {
        // Counts the braces opened inside the substitution, so that the "}" of an object literal
        // does not end it.
        std::size_t braces = 0;
        while (pos_ < text_.size()) {
            const char32_t c = text_[pos_];
            if (c == '\'' || c == '"') {
                std::string ignored;
                // Strings are read properly rather than skipped by character, so a "}" or a
                // backquote inside one is not taken for code. A malformed string fails the whole
                // template.
                if (!read_string(&ignored)) return false;
            } else if (c == '`') {
                // The null parts make this a pure walk over the nested template, one level deeper;
                // it may call back here for its own substitutions.
                if (!read_template(nullptr, depth + 1)) return false;
            } else if (c == '{') {
                ++braces, ++pos_;
            } else if (c == '}') {
                ++pos_;
                if (braces == 0) return true;
                --braces;
            } else {
                ++pos_;
            }
        }
        return false;
    }

    // Only a view: the code points must outlive the lexer.
    std::u32string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_;
    // Invalid unless read_template() meets the nesting bound, so callers can tell malformed text
    // from text that was refused.
    ExpressionFailure failure_ = ExpressionFailure::Invalid;
};

}  // namespace

namespace expression_detail {

ExpressionResult<std::vector<Token>> tokenize_at_depth(std::string_view text, std::size_t depth) {
    // Held in a local so that the view inside the lexer stays valid for all of run(). The tokens
    // keep their own UTF-8 text and do not refer to it.
    const std::u32string points = decode_utf8(text);
    return Lexer(points, depth).run();
}

}  // namespace expression_detail

ExpressionResult<std::vector<Token>> tokenize_expression(std::string_view text) {
    return expression_detail::tokenize_at_depth(text, 0);
}

}  // namespace cnc::gcode
