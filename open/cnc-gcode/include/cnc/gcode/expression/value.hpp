#pragma once
// Values of the macro expression language and the variables a macro runs
// with. Macro authors write against JavaScript, so every conversion and
// comparison here follows JavaScript's rules (ToString, ToNumber, ToBoolean,
// ==, ===, relational comparison), with the few differences noted at each
// function. Values own their payload all the way down: there are no shared
// references and no object identity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cnc::gcode {

struct Value;
struct Entry;

// An array's elements; an object's entries in insertion order.
using Array = std::vector<Value>;
using Object = std::vector<Entry>;

// The variables of one macro run: an ordered list of (name, value) entries,
// laid out and updated exactly like an object's entries. Names are compared
// byte for byte.
using ExpressionContext = Object;

enum class ValueKind : std::uint8_t {
    Undefined,
    Null,
    Boolean,
    Number,
    String,
    Array,
    Object,
    Function,
};

enum class MathFunction : std::uint8_t {
    Abs, Acos, Asin, Atan, Atan2, Cbrt, Ceil, Cos, Exp, Floor, Hypot, Log,
    Log10, Log2, Max, Min, Pow, Round, Sign, Sin, Sqrt, Tan, Trunc,
};
inline constexpr int kMathFunctionCount = 23;

enum class Method : std::uint8_t { ToFixed, ToString, ToUpperCase, ToLowerCase, Trim, Join };

enum class BuiltinKind : std::uint8_t {
    ParseFloat,
    ParseInt,
    Number,
    String,
    Boolean,
    Math,            // with `math`
    JsonStringify,
    DateNow,
    MapWcsToPValue,  // the tool-change macro's mapWCSToPValue
    BoundMethod,     // with `method` and its receiver
};

// The identity of a function value. A bound method carries its own copy of
// the value it was read from.
class Builtin {
public:
    Builtin();
    explicit Builtin(BuiltinKind kind);
    static Builtin math(MathFunction function);
    static Builtin bound(Method method, Value receiver);

    Builtin(const Builtin& other);
    Builtin(Builtin&&) noexcept;
    Builtin& operator=(const Builtin& other);
    Builtin& operator=(Builtin&&) noexcept;
    ~Builtin();

    BuiltinKind kind() const { return kind_; }
    MathFunction math_function() const { return math_; }
    Method method() const { return method_; }
    // The receiver of a bound method; undefined for every other builtin.
    const Value& receiver() const;

private:
    BuiltinKind kind_ = BuiltinKind::Number;
    MathFunction math_ = MathFunction::Abs;
    Method method_ = Method::ToString;
    std::unique_ptr<Value> receiver_;
};

struct Value {
    struct UndefinedTag {};
    struct NullTag {};
    using Payload = std::variant<UndefinedTag, NullTag, bool, double, std::string, Array, Object, Builtin>;

    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static Value undefined();
    static Value null();
    static Value boolean(bool b);
    static Value number(double x);
    static Value string(std::string text);
    static Value array(Array elements);
    static Value object(Object entries);
    static Value function(Builtin builtin);

    ValueKind kind() const { return static_cast<ValueKind>(payload.index()); }
    bool is_undefined() const { return kind() == ValueKind::Undefined; }
    bool is_null() const { return kind() == ValueKind::Null; }
    bool is_boolean() const { return kind() == ValueKind::Boolean; }
    bool is_number() const { return kind() == ValueKind::Number; }
    bool is_string() const { return kind() == ValueKind::String; }
    bool is_array() const { return kind() == ValueKind::Array; }
    bool is_object() const { return kind() == ValueKind::Object; }
    bool is_function() const { return kind() == ValueKind::Function; }
    // Arrays, objects and functions; everything else is primitive.
    bool is_object_like() const { return kind() >= ValueKind::Array; }

    // Accessors of the payload; each requires the matching kind.
    bool as_boolean() const { return std::get<bool>(payload); }
    double as_number() const { return std::get<double>(payload); }
    const std::string& as_string() const { return std::get<std::string>(payload); }
    std::string& as_string() { return std::get<std::string>(payload); }
    const Array& as_array() const { return std::get<Array>(payload); }
    Array& as_array() { return std::get<Array>(payload); }
    const Object& as_object() const { return std::get<Object>(payload); }
    Object& as_object() { return std::get<Object>(payload); }
    const Builtin& as_function() const { return std::get<Builtin>(payload); }

    Payload payload;
};

struct Entry {
    std::string name;
    Value value;
};

// Replaces the value of the first entry with that name in place (its
// position is kept), else appends a new entry at the end.
void context_set(Object& entries, std::string name, Value value);
// As context_set, copying the name only when it appends.
void context_set_str(Object& entries, std::string_view name, Value value);
// The first entry with exactly that name.
const Value* context_get(const Object& entries, std::string_view name);
Value* context_get(Object& entries, std::string_view name);

// JavaScript ToString. Arrays join their elements with "," (undefined and
// null contribute nothing), objects are "[object Object]", functions
// "function () { [native code] }".
std::string value_to_string(const Value& value);
// JavaScript ToNumber; object-like values go through their text.
double js_to_number(const Value& value);
// JavaScript StringToNumber: JavaScript white space at both ends, radix
// prefixes 0x/0b/0o, "Infinity", decimal literals; anything else is NaN.
double string_to_number(std::string_view text);
// The text without its leading JavaScript white space (Unicode White_Space
// and U+FEFF).
std::string_view trim_js_start(std::string_view text);
// Object-like values become the string of their text; others are copied.
Value to_primitive(const Value& value);
// JavaScript ToBoolean.
bool is_truthy(const Value& value);
// JavaScript ToUint32; reading the bits as signed gives ToInt32.
std::uint32_t to_uint32(const Value& value);
// JavaScript ==. Object-like operands never equal each other.
bool loose_equals(const Value& a, const Value& b);
// JavaScript ===. False whenever the left operand is object-like.
bool strict_equals(const Value& a, const Value& b);
// Same kind and same content, deep.
bool values_equal(const Value& a, const Value& b);

enum class CompareOp : std::uint8_t { Less, Greater, LessEqual, GreaterEqual };
// JavaScript's relational operators: two texts compare by UTF-16 code units,
// anything else numerically (NaN on either side is false).
bool compare_values(const Value& a, const Value& b, CompareOp op);
// The operator of "<", ">", "<=" or ">=".
std::optional<CompareOp> compare_op_from_text(std::string_view text);

Value value_clone(const Value& value);

}  // namespace cnc::gcode
