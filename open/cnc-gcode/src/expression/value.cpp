/*
 * Builds and copies the values of the expression language and gives them JavaScript-like
 * conversions and comparisons. Conversions build on each other: arrays, objects and functions
 * become text through value_to_string(), and string_to_number() turns that text into a number
 * where one is needed. loose_equals() and compare_values() use these conversions, while
 * values_equal() and strict_equals() compare without converting. Values own their contents and
 * have no identity, which is why the two script-style equality tests never find two arrays or
 * objects equal.
 */
#include "cnc/gcode/expression/value.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "cnc/gcode/js.hpp"
#include "expression/decimal.hpp"
#include "expression/unicode.hpp"

namespace cnc::gcode {

using namespace expression_detail;

// --- Builtin -------------------------------------------------------------

Builtin::Builtin() = default;
Builtin::Builtin(BuiltinKind kind) : kind_(kind) {}

Builtin Builtin::math(MathFunction function) {
    Builtin b(BuiltinKind::Math);
    b.math_ = function;
    return b;
}

Builtin Builtin::bound(Method method, Value receiver) {
    Builtin b(BuiltinKind::BoundMethod);
    b.method_ = method;
    // The receiver sits behind a pointer because a Value can itself hold a Builtin, and neither
    // type could contain the other directly.
    b.receiver_ = std::make_unique<Value>(std::move(receiver));
    return b;
}

// Copies the receiver itself, not the pointer, so two copies of a bound method never share one.
Builtin::Builtin(const Builtin& other)
    : kind_(other.kind_),
      math_(other.math_),
      method_(other.method_),
      receiver_(other.receiver_ ? std::make_unique<Value>(*other.receiver_) : nullptr) {}

Builtin::Builtin(Builtin&&) noexcept = default;

Builtin& Builtin::operator=(const Builtin& other) {
    // Builds the full copy first and then move-assigns it, so if copying throws, this object keeps
    // its old contents.
    if (this != &other) *this = Builtin(other);
    return *this;
}

Builtin& Builtin::operator=(Builtin&&) noexcept = default;
// Deleting the receiver requires the complete Value type, which is available at this point.
Builtin::~Builtin() = default;

const Value& Builtin::receiver() const {
    // Builtins without a receiver give a shared undefined value, so callers always get a valid
    // reference. Otherwise the reference lives only as long as this Builtin keeps its receiver.
    static const Value undefined_value;
    return receiver_ ? *receiver_ : undefined_value;
}

// --- Value ---------------------------------------------------------------

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// A default-constructed Value is undefined; the other factories start from that and replace the
// payload.
Value Value::undefined() { return Value(); }

Value Value::null() {
    Value v;
    v.payload = NullTag{};
    return v;
}

Value Value::boolean(bool b) {
    Value v;
    v.payload = b;
    return v;
}

Value Value::number(double x) {
    Value v;
    v.payload = x;
    return v;
}

Value Value::string(std::string text) {
    Value v;
    v.payload = std::move(text);
    return v;
}

Value Value::array(Array elements) {
    Value v;
    v.payload = std::move(elements);
    return v;
}

Value Value::object(Object entries) {
    Value v;
    v.payload = std::move(entries);
    return v;
}

Value Value::function(Builtin builtin) {
    Value v;
    v.payload = std::move(builtin);
    return v;
}

Value value_clone(const Value& value) { return value; }

// --- Context -------------------------------------------------------------

void context_set(Object& entries, std::string name, Value value) {
    // A linear search that replaces the first match in place, so an overwritten entry keeps its
    // position. New names go to the end, so order is order of first insertion and names stay
    // unique if they were before.
    for (auto& entry : entries) {
        if (entry.name == name) {
            entry.value = std::move(value);
            return;
        }
    }
    entries.push_back(Entry{std::move(name), std::move(value)});
}

void context_set_str(Object& entries, std::string_view name, Value value) {
    for (auto& entry : entries) {
        if (entry.name == name) {
            entry.value = std::move(value);
            return;
        }
    }
    // A std::string is created only when the name is new; overwriting an entry needs none.
    entries.push_back(Entry{std::string(name), std::move(value)});
}

const Value* context_get(const Object& entries, std::string_view name) {
    for (const auto& entry : entries) {
        // The pointer leads into entries, so treat it as stale once an entry has been added. Null
        // means the name is absent; a name stored with the value undefined still gives a pointer.
        if (entry.name == name) return &entry.value;
    }
    return nullptr;
}

Value* context_get(Object& entries, std::string_view name) {
    for (auto& entry : entries) {
        if (entry.name == name) return &entry.value;
    }
    return nullptr;
}

// --- Conversions ---------------------------------------------------------

namespace {

void append_array_text(std::string& out, const Array& elements) {
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out.push_back(',');
        first = false;
        // Undefined and null leave an empty place but keep their comma: [1, [2, 3], null, 4]
        // becomes "1,2,3,,4". Outside an array the same values turn into "undefined" and "null".
        if (element.is_undefined() || element.is_null()) continue;
        if (element.is_array()) {
            append_array_text(out, element.as_array());
        } else {
            out += value_to_string(element);
        }
    }
}

}  // namespace

std::string value_to_string(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Undefined: return "undefined";
        case ValueKind::Null: return "null";
        case ValueKind::Boolean: return value.as_boolean() ? "true" : "false";
        case ValueKind::Number: return js_number_to_string(value.as_number());
        case ValueKind::String: return value.as_string();
        case ValueKind::Array: {
            std::string out;
            append_array_text(out, value.as_array());
            return out;
        }
        case ValueKind::Object: return "[object Object]";
        case ValueKind::Function: return "function () { [native code] }";
    }
    return {};
}

std::string_view trim_js_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Decodes with a copy of the position, so i still points at the first character that is
        // not a space when the loop ends.
        std::size_t next = i;
        if (!is_js_space(next_code_point(text, next))) break;
        i = next;
    }
    return text.substr(i);
}

namespace {

std::string_view trim_js_end(std::string_view text) {
    // Walk forward, remembering where the last non-space character ended, so
    // that multi-byte characters are decoded the same way as at the start.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        // end moves only past characters that are not spaces, so spaces inside the text are kept,
        // and a text of nothing but spaces gives an empty view.
        if (!is_js_space(next_code_point(text, i))) end = i;
    }
    return text.substr(0, end);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();


}  // namespace

double string_to_number(std::string_view text) {
    text = trim_js_end(trim_js_start(text));
    // Empty or blank text counts as 0, not NaN. This also makes an empty array 0, since its text
    // is empty.
    if (text.empty()) return 0;
    if (text.size() >= 2 && text[0] == '0') {
        int radix = 0;
        switch (text[1]) {
            case 'x': case 'X': radix = 16; break;
            case 'b': case 'B': radix = 2; break;
            case 'o': case 'O': radix = 8; break;
            default: break;
        }
        // A prefix is recognised only at the very start, so signed text such as "-0x10" does not
        // come this way. "0x1F" is 1 * 16 + 15 = 31, while a bare "0x" or a digit too large for
        // the radix, as in "0b12", is NaN. The sum is kept in a double, so very long digit strings
        // lose precision instead of wrapping.
        if (radix != 0) {
            const auto digits = text.substr(2);
            if (digits.empty()) return kNaN;
            double value = 0;
            for (char c : digits) {
                const int d = digit_value(static_cast<unsigned char>(c));
                if (d < 0 || d >= radix) return kNaN;
                value = value * radix + d;
            }
            return value;
        }
    }
    double sign = 1;
    if (text[0] == '+' || text[0] == '-') {
        if (text[0] == '-') sign = -1;
        text.remove_prefix(1);
    }
    if (text == "Infinity") return sign * kInfinity;
    // A decimal literal must cover the whole rest.
    const auto value = read_decimal_literal(text);
    // The sign is applied by multiplication, so a literal of zero after "-" becomes negative zero.
    return value ? sign * *value : kNaN;
}

double js_to_number(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Undefined: return kNaN;
        case ValueKind::Null: return 0;
        case ValueKind::Boolean: return value.as_boolean() ? 1 : 0;
        case ValueKind::Number: return value.as_number();
        case ValueKind::String: return string_to_number(value.as_string());
        case ValueKind::Array:
        case ValueKind::Object:
        // Goes through the text form, so [] is 0, [5] is 5 and [1, 2], whose text is "1,2", is
        // NaN.
        case ValueKind::Function: return string_to_number(value_to_string(value));
    }
    return kNaN;
}

Value to_primitive(const Value& value) {
    if (value.is_object_like()) return Value::string(value_to_string(value));
    return value;
}

bool is_truthy(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Undefined:
        case ValueKind::Null: return false;
        case ValueKind::Boolean: return value.as_boolean();
        case ValueKind::Number: {
            const double x = value.as_number();
            // Zero of either sign and NaN are false. Arrays and objects are true even when empty,
            // although an empty array converts to the number 0.
            return !(x == 0 || std::isnan(x));
        }
        case ValueKind::String: return !value.as_string().empty();
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Function: return true;
    }
    return false;
}

std::uint32_t to_uint32(const Value& value) {
    const double x = js_to_number(value);
    // Infinity and NaN must leave here, because fmod would give NaN and casting that to an integer
    // is undefined behaviour.
    if (!std::isfinite(x)) return 0;
    double r = std::fmod(std::trunc(x), 4294967296.0);
    // fmod keeps the sign of x, so negative remainders are moved up by 2^32: -1 becomes
    // 4294967295. A large 4294967301 has already wrapped to 5.
    if (r < 0) r += 4294967296.0;
    return static_cast<std::uint32_t>(r);
}

// --- Comparisons ---------------------------------------------------------

bool values_equal(const Value& a, const Value& b) {
    // No conversion takes place, so the number 1 and the string "1" differ.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ValueKind::Undefined:
        case ValueKind::Null: return true;
        case ValueKind::Boolean: return a.as_boolean() == b.as_boolean();
        // NaN is not equal to itself, so an array that contains NaN is not equal to its own copy
        // either.
        case ValueKind::Number: return a.as_number() == b.as_number();
        case ValueKind::String: return a.as_string() == b.as_string();
        case ValueKind::Array: {
            const auto& x = a.as_array();
            const auto& y = b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!values_equal(x[i], y[i])) return false;
            }
            return true;
        }
        case ValueKind::Object: {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Entries are compared position by position, so two objects with the same names in
                // a different order are not equal.
                if (x[i].name != y[i].name || !values_equal(x[i].value, y[i].value)) return false;
            }
            return true;
        }
        case ValueKind::Function: {
            const auto& x = a.as_function();
            const auto& y = b.as_function();
            if (x.kind() != y.kind()) return false;
            if (x.kind() == BuiltinKind::Math) return x.math_function() == y.math_function();
            if (x.kind() == BuiltinKind::BoundMethod) {
                // Two bound methods are equal when they name the same method and their receivers
                // are equal in content.
                return x.method() == y.method() && values_equal(x.receiver(), y.receiver());
            }
            return true;
        }
    }
    return false;
}

bool loose_equals(const Value& a_in, const Value& b_in) {
    Value a = a_in;
    Value b = b_in;
    // Each round either decides or replaces one operand by a primitive of a
    // lower kind, so this ends within a few rounds.
    while (true) {
        // Null and undefined equal each other and nothing else, so null == 0 is false although
        // null converts to 0 elsewhere.
        if (a.is_undefined() || a.is_null()) return b.is_undefined() || b.is_null();
        if (b.is_undefined() || b.is_null()) return false;
        if ((a.is_number() && b.is_string()) || (a.is_string() && b.is_number())) {
            return js_to_number(a) == js_to_number(b);
        }
        if (a.is_boolean()) {
            // Booleans become numbers before anything else is compared: true == "1" turns into 1
            // == "1" and on the next round into 1 == 1.
            a = Value::number(a.as_boolean() ? 1 : 0);
            continue;
        }
        if (b.is_boolean()) {
            b = Value::number(b.as_boolean() ? 1 : 0);
            continue;
        }
        if (!a.is_object_like() && !b.is_object_like()) {
            if (a.is_number() && b.is_number()) return a.as_number() == b.as_number();
            return values_equal(a, b);
        }
        if (a.is_object_like() && b.is_object_like()) return false;
        if (a.is_object_like()) {
            // The text then meets the other operand on the next round: [2] == 2 becomes "2" == 2
            // and so 2 == 2.
            a = Value::string(value_to_string(a));
        } else {
            b = Value::string(value_to_string(b));
        }
    }
}

bool strict_equals(const Value& a, const Value& b) {
    // Checking a alone is enough: if only b is object-like the kinds differ, and values_equal()
    // returns false.
    if (a.is_object_like()) return false;
    if (a.is_number() && b.is_number()) return a.as_number() == b.as_number();
    return values_equal(a, b);
}

std::optional<CompareOp> compare_op_from_text(std::string_view text) {
    if (text == "<") return CompareOp::Less;
    if (text == ">") return CompareOp::Greater;
    if (text == "<=") return CompareOp::LessEqual;
    if (text == ">=") return CompareOp::GreaterEqual;
    return std::nullopt;
}

bool compare_values(const Value& a_in, const Value& b_in, CompareOp op) {
    const Value a = to_primitive(a_in);
    const Value b = to_primitive(b_in);
    // Text order applies only when both sides are strings after conversion: "10" < "9" is true,
    // but "10" < 9 compares 10 with 9 and is false. Two arrays are both turned into text, so [10]
    // < [9] is true.
    if (a.is_string() && b.is_string()) {
        const int c = compare_utf16(a.as_string(), b.as_string());
        switch (op) {
            case CompareOp::Less: return c < 0;
            case CompareOp::Greater: return c > 0;
            case CompareOp::LessEqual: return c <= 0;
            case CompareOp::GreaterEqual: return c >= 0;
        }
        return false;
    }
    const double x = js_to_number(a);
    const double y = js_to_number(b);
    // With NaN on either side all four operators are false, so a false "<" does not imply a true
    // ">=". An undefined operand ends up here.
    if (std::isnan(x) || std::isnan(y)) return false;
    switch (op) {
        case CompareOp::Less: return x < y;
        case CompareOp::Greater: return x > y;
        case CompareOp::LessEqual: return x <= y;
        case CompareOp::GreaterEqual: return x >= y;
    }
    return false;
}

}  // namespace cnc::gcode
