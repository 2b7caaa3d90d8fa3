/*
 * Carries out the functions an expression can call: number parsing, Math, JSON text, the clock and
 * the methods of values. call_builtin picks the action by kind and passes the argument list on; a
 * method arrives as a builtin that carries its receiver. Arguments are converted by JavaScript's
 * rules where they are used, and a missing one reads as undefined. A refused call is an
 * ExpressionFailure, while a number that cannot be computed is NaN. Texts that may outgrow the
 * value limit are tested before they are returned.
 */
#include "cnc/gcode/expression/builtins.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "cnc/gcode/js.hpp"
#include "expression/decimal.hpp"
#include "expression/unicode.hpp"

namespace cnc::gcode {

using namespace expression_detail;

namespace {

using Result = ExpressionResult<Value>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::unexpected<ExpressionFailure> invalid() { return std::unexpected(ExpressionFailure::Invalid); }

// The limit is compared with the length in bytes, not characters, and only after the text has been
// built.
Result text_result(std::string text) {
    if (text.size() > kMaxValueUnits) return std::unexpected(ExpressionFailure::SizeLimit);
    return Value::string(std::move(text));
}

// Lets callers read any position without checking the count. The undefined value is static, so the
// returned reference stays valid; a reference to a real argument lives only as long as the
// caller's span.
const Value& argument(std::span<const Value> arguments, std::size_t i) {
    static const Value undefined_value;
    return i < arguments.size() ? arguments[i] : undefined_value;
}

// Takes a leading "+" or "-" off `rest`: -1 for a minus, otherwise 1.
double take_sign(std::string_view& rest) {
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 1;
    const double sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    return sign;
}

// Reads as much as makes a number and ignores the rest: "  -12.5mm" loses its blanks and sign, the
// prefix "12.5" has length 4, and the result is -12.5. The sign is taken off first because
// read_decimal expects an unsigned literal. `text` must outlive `rest`, which is a view into it.
double parse_float(const Value& v) {
    const std::string text = value_to_string(v);
    std::string_view rest = trim_js_start(text);
    const double sign = take_sign(rest);
    if (rest.starts_with("Infinity")) return sign * kInfinity;
    const std::size_t length = decimal_prefix_length(rest);
    if (length == 0) return kNaN;
    return sign * read_decimal(rest.substr(0, length));
}

// An undefined or zero radix means 10, or 16 after "0x". So "0x1F" gives 31, but with radix 10 it
// gives 0, because reading stops at the x. A negative radix wraps to a large unsigned number and
// ends as NaN with the others above 36.
double parse_int(const Value& v, const Value& radix_value) {
    std::uint32_t radix = to_uint32(radix_value);
    const std::string text = value_to_string(v);
    std::string_view rest = trim_js_start(text);
    const double sign = take_sign(rest);
    if ((radix == 0 || radix == 16) && rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        rest.remove_prefix(2);
        radix = 16;
    } else if (radix == 0) {
        radix = 10;
    } else if (radix < 2 || radix > 36) {
        return kNaN;
    }
    double value = 0;
    std::size_t count = 0;
    for (char c : rest) {
        const int d = digit_value(static_cast<unsigned char>(c));
        if (d < 0 || static_cast<std::uint32_t>(d) >= radix) break;
        // Accumulating in a double means a long digit string loses precision or reaches infinity
        // instead of wrapping as an integer would.
        value = value * radix + d;
        ++count;
    }
    // Without a single digit there is no number, so "0x" gives NaN although its prefix was
    // accepted.
    if (count == 0) return kNaN;
    return sign * value;
}

// The C library's cbrt can be one unit in the last place off even for exact
// cubes (cbrt(27) gives 3.0000000000000004 with glibc), which would put odd
// numbers into G-code. Of the result and its two neighbours, take the one
// whose cube comes nearest, measured in extended precision.
double cube_root(double x) {
    const double r = std::cbrt(x);
    // Infinity and NaN have no useful neighbours to try, and a zero is returned as it is to keep
    // its sign.
    if (!std::isfinite(r) || r == 0) return r;
    double best = r;
    long double best_error = std::fabs(static_cast<long double>(r) * r * r - x);
    for (const double candidate : {std::nextafter(r, -HUGE_VAL), std::nextafter(r, HUGE_VAL)}) {
        const long double error = std::fabs(static_cast<long double>(candidate) * candidate * candidate - x);
        // The strict comparison keeps the library's own result on a tie.
        if (error < best_error) {
            best = candidate;
            best_error = error;
        }
    }
    return best;
}

// Starts from the infinity that any number beats, which is also the answer for an empty list:
// Math.max() is -Infinity. One NaN settles the result at once.
double math_extremum(std::span<const Value> arguments, bool maximum) {
    double result = maximum ? -kInfinity : kInfinity;
    for (const auto& a : arguments) {
        const double x = js_to_number(a);
        if (std::isnan(x)) return kNaN;
        if (maximum ? !(x < result) : !(x > result)) result = x;
    }
    return result;
}

// The first argument is converted up front, the second only by the functions that call y(). Max,
// Min and Hypot ignore x and walk the whole list.
double call_math(MathFunction f, std::span<const Value> arguments) {
    const double x = js_to_number(argument(arguments, 0));
    const auto y = [&] { return js_to_number(argument(arguments, 1)); };
    switch (f) {
        case MathFunction::Abs: return std::fabs(x);
        case MathFunction::Acos: return std::acos(x);
        case MathFunction::Asin: return std::asin(x);
        case MathFunction::Atan: return std::atan(x);
        case MathFunction::Atan2: return std::atan2(x, y());
        case MathFunction::Cbrt: return cube_root(x);
        case MathFunction::Ceil: return std::ceil(x);
        case MathFunction::Cos: return std::cos(x);
        case MathFunction::Exp: return std::exp(x);
        case MathFunction::Floor: return std::floor(x);
        // Takes any number of arguments: 3, 4 and 12 add up to 169 and give 13.
        case MathFunction::Hypot: {
            double sum = -0.0;
            for (const auto& a : arguments) {
                const double v = js_to_number(a);
                sum += v * v;
            }
            return std::sqrt(sum);
        }
        case MathFunction::Log: return std::log(x);
        case MathFunction::Log10: return std::log10(x);
        case MathFunction::Log2: return std::log2(x);
        case MathFunction::Max: return math_extremum(arguments, true);
        case MathFunction::Min: return math_extremum(arguments, false);
        case MathFunction::Pow: return std::pow(x, y());
        // Halves go up, as in JavaScript: 2.5 gives 3 and -2.5 gives -2, where std::round would
        // give -3.
        case MathFunction::Round: return std::floor(x + 0.5);
        case MathFunction::Sign:
            // Zero and NaN are returned as they came, so a negative zero keeps its sign.
            if (x == 0 || std::isnan(x)) return x;
            return std::signbit(x) ? -1 : 1;
        case MathFunction::Sin: return std::sin(x);
        case MathFunction::Sqrt: return std::sqrt(x);
        case MathFunction::Tan: return std::tan(x);
        case MathFunction::Trunc: return std::trunc(x);
    }
    return kNaN;
}

double date_now() {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A system clock set before the epoch gives 0 instead of a negative time.
    return since_epoch < 0 ? 0.0 : static_cast<double>(since_epoch);
}

// "G54" gives '4' - '3' = 1 and so on up to 6 for "G59", the numbers a G10 block takes as P. The
// match is exact: "g54", " G54" and "G59.1" all give 0.
double map_wcs_to_p_value(const Value& v) {
    const std::string text = value_to_string(v);
    if (text.size() == 3 && text[0] == 'G' && text[1] == '5' && text[2] >= '4' && text[2] <= '9') {
        return text[2] - '3';
    }
    return 0;
}

// The result is a view into `text`, so the caller must copy it before that text goes away, as the
// Trim case does.
std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        // next_code_point moves the index it is given, so a copy is used; `start` then stays on
        // the first character that is not white space.
        std::size_t next = start;
        if (!is_white_space(next_code_point(text, next))) break;
        start = next;
    }
    std::size_t end = start;
    // The end is found by walking forward over whole characters and noting where the last one that
    // is not white space stopped. For text of white space alone, `end` stays at `start` and the
    // view is empty.
    for (std::size_t i = start; i < text.size();) {
        if (!is_white_space(next_code_point(text, i))) end = i;
    }
    return text.substr(start, end - start);
}

Result call_method(Method method, const Value& receiver, std::span<const Value> arguments) {
    const Value& first = argument(arguments, 0);
    switch (method) {
        case Method::ToFixed: {
            double digits = js_to_number(first);
            if (std::isnan(digits)) digits = 0;
            digits = std::trunc(digits);
            // The range is tested before the cast because converting a negative double to unsigned
            // is undefined. Fractions were cut first, so 2.7 means 2 digits and -0.5 counts as 0.
            if (digits < 0 || digits > 100) return invalid();
            return Value::string(js_to_fixed(js_to_number(receiver), static_cast<unsigned>(digits)));
        }
        case Method::ToString:
            // Only base 10 is supported; another radix fails the call instead of being ignored.
            if (!arguments.empty() && !first.is_undefined() && js_to_number(first) != 10) return invalid();
            return Value::string(value_to_string(receiver));
        // Full case mapping can lengthen a text, as when "ß" becomes "SS", so the result is
        // measured again. Trimming below cannot, and skips that.
        case Method::ToUpperCase: return text_result(to_upper_full(value_to_string(receiver)));
        case Method::ToLowerCase: return text_result(to_lower_full(value_to_string(receiver)));
        case Method::Trim: return Value::string(std::string(trim_white_space(value_to_string(receiver))));
        case Method::Join: {
            const std::string separator = first.is_undefined() ? std::string(",") : value_to_string(first);
            std::string out;
            bool start = true;
            if (!receiver.is_array()) return Value::string({});
            for (const auto& element : receiver.as_array()) {
                if (!start) out += separator;
                start = false;
                // Undefined and null add no text but keep their separators: [1, null, 2] joined
                // with "-" gives "1--2".
                if (!element.is_undefined() && !element.is_null()) out += value_to_string(element);
                // Testing inside the loop stops a large join early instead of after the whole text
                // has been built.
                if (out.size() > kMaxValueUnits) return std::unexpected(ExpressionFailure::SizeLimit);
            }
            return Value::string(std::move(out));
        }
    }
    return invalid();
}

void append_json(std::string& out, const Value& value);

// Values without a JSON form are dropped from objects, and at the top level they make
// json_stringify return nothing.
bool has_json_form(const Value& value) { return !value.is_undefined() && !value.is_function(); }

// Recurses once per level of nesting, so the depth of the value sets the stack use. In an array, a
// value without a JSON form becomes null to keep the positions of the others: {a: undefined, b:
// [undefined]} gives {"b":[null]}.
void append_json(std::string& out, const Value& value) {
    switch (value.kind()) {
        case ValueKind::Undefined:
        case ValueKind::Function:
        case ValueKind::Null: out += "null"; return;
        case ValueKind::Boolean: out += value.as_boolean() ? "true" : "false"; return;
        case ValueKind::Number: {
            const double x = value.as_number();
            // JSON has no NaN or infinity, so both are written as null.
            out += std::isfinite(x) ? js_number_to_string(x) : std::string("null");
            return;
        }
        case ValueKind::String: out += json_quote(value.as_string()); return;
        case ValueKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, element);
            }
            out.push_back(']');
            return;
        }
        case ValueKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& entry : value.as_object()) {
                // Skipping before the comma is handled leaves `first` untouched, so a dropped
                // entry leaves no stray comma.
                if (!has_json_form(entry.value)) continue;
                if (!first) out.push_back(',');
                first = false;
                out += json_quote(entry.name);
                out.push_back(':');
                append_json(out, entry.value);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string json_quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // As a signed char, a byte of a multi-byte character could be negative, pass the test for
        // control characters and index kHex out of range. Unsigned, such bytes are copied through
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Nothing is returned for undefined or a function, which differs from the text "null" for a null
// value. No size limit applies here; call_builtin adds it.
std::optional<std::string> json_stringify(const Value& value) {
    if (!has_json_form(value)) return std::nullopt;
    std::string out;
    append_json(out, value);
    return out;
}

ExpressionResult<Value> call_builtin(const Builtin& builtin, std::span<const Value> arguments) {
    const Value& first = argument(arguments, 0);
    switch (builtin.kind()) {
        case BuiltinKind::ParseFloat: return Value::number(parse_float(first));
        case BuiltinKind::ParseInt: return Value::number(parse_int(first, argument(arguments, 1)));
        // Calling with no argument differs from passing undefined: Number() is 0, while
        // Number(undefined) is NaN. String() below makes the same distinction.
        case BuiltinKind::Number: return Value::number(arguments.empty() ? 0 : js_to_number(first));
        case BuiltinKind::String:
            return arguments.empty() ? Value::string({}) : text_result(value_to_string(first));
        case BuiltinKind::Boolean: return Value::boolean(is_truthy(first));
        case BuiltinKind::Math: return Value::number(call_math(builtin.math_function(), arguments));
        case BuiltinKind::JsonStringify: {
            auto text = json_stringify(first);
            if (!text) return Value::undefined();
            return text_result(std::move(*text));
        }
        case BuiltinKind::DateNow: return Value::number(date_now());
        case BuiltinKind::MapWcsToPValue: return Value::number(map_wcs_to_p_value(first));
        case BuiltinKind::BoundMethod: return call_method(builtin.method(), builtin.receiver(), arguments);
    }
    return invalid();
}

}  // namespace cnc::gcode
