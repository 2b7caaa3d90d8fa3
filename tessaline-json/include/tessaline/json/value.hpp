#pragma once
// JSON values as the system holds them after parsing: numbers keep their kind
// (unsigned, negative integer, double), objects keep their members in
// ascending byte order of the names, so a value written out again lists its
// members in that order.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaline::json {

class Value;
using Array = std::vector<Value>;
// Byte order of the names: std::string compares as unsigned bytes (char_traits).
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number. Non-negative integers are unsigned, negative integers signed,
// everything else (a fraction, an exponent, "-0", an integer beyond 64 bits)
// a double. `written_as_integer` tells whether the text had neither fraction
// nor exponent.
class Number {
 public:
  enum class Type : std::uint8_t { Unsigned, Signed, Double };

  constexpr Number() noexcept : type_(Type::Unsigned), integer_text_(true), u_(0) {}
  static constexpr Number from_u64(std::uint64_t v) noexcept { Number n; n.u_ = v; return n; }
  static constexpr Number from_i64(std::int64_t v) noexcept {
    Number n;
    if (v >= 0) {
      n.u_ = static_cast<std::uint64_t>(v);
    } else {
      n.type_ = Type::Signed;
      n.i_ = v;
    }
    return n;
  }
  static constexpr Number from_double(double v, bool written_as_integer = false) noexcept {
    Number n;
    n.type_ = Type::Double;
    n.integer_text_ = written_as_integer;
    n.d_ = v;
    return n;
  }

  constexpr Type type() const noexcept { return type_; }
  constexpr bool is_unsigned() const noexcept { return type_ == Type::Unsigned; }
  constexpr bool is_signed() const noexcept { return type_ == Type::Signed; }
  constexpr bool is_double() const noexcept { return type_ == Type::Double; }
  // Integer kinds only (a double is never taken as an integer, even 3.0).
  constexpr bool is_integer() const noexcept { return type_ != Type::Double; }
  constexpr bool written_as_integer() const noexcept { return type_ != Type::Double || integer_text_; }

  // The value when it is an integer that fits; none for doubles.
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any number as the nearest double.
  double as_double() const noexcept;

  // Raw access; valid only for the matching type.
  constexpr std::uint64_t u64() const noexcept { return u_; }
  constexpr std::int64_t i64() const noexcept { return i_; }
  constexpr double f64() const noexcept { return d_; }

  // Same kind and same value (1 and 1.0 differ, as they do in the text).
  friend bool operator==(const Number& a, const Number& b) noexcept;

 private:
  Type type_;
  bool integer_text_;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
  };
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I v) noexcept
      : data_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(v))
                                  : Number::from_u64(static_cast<std::uint64_t>(v))) {}
  Value(double d) noexcept : data_(Number::from_double(d)) {}
  Value(Number n) noexcept : data_(n) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Checked access: none when the value is of another kind.
  std::optional<bool> if_bool() const noexcept;
  const Number* if_number() const noexcept { return std::get_if<Number>(&data_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  Object* if_object() noexcept { return std::get_if<Object>(&data_); }
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<double> as_double() const noexcept;

  // Unchecked access (the kind must match).
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member of that name of an object; null pointer when absent or not an object.
  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;
  // The member of that name, created as null when absent; a null value becomes
  // an empty object first. The value must be null or an object.
  Value& operator[](std::string_view name);

  // Same kinds throughout and the same numbers of the same kind; see
  // `equal_by_value` for equality of what two values say.
  friend bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

// Equality of what two values say, as a reader of their text sees it: numbers
// by their exact value whatever their kind (1, 1.0 and 1e0 are equal, 0 and
// -0.0 too; 2^53 + 1 and the double 2^53 are not), arrays element by element,
// objects member by member. Two NaNs are equal, so that every value equals
// itself and a value that keeps saying the same counts as unchanged.
bool equal_by_value(const Number& a, const Number& b) noexcept;
bool equal_by_value(const Value& a, const Value& b) noexcept;

}  // namespace tessaline::json
