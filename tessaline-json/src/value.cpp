/*
 * Reads numbers and members out of parsed values and compares them in two ways. A number carries a
 * type that selects which of its stored fields is read, so accessors test the type before touching
 * a field. The Value accessors pass on to Number and answer with an empty optional or null pointer
 * when the kind doesn't fit. equal_by_value walks two trees together and compares numbers by exact
 * mathematical value, while operator== on numbers also demands the same type.
 */
#include "tessaline/json/value.hpp"

#include <cmath>
#include <limits>

namespace tessaline::json {

std::optional<std::uint64_t> Number::as_u64() const noexcept {
  if (type_ == Type::Unsigned) return u_;
  return std::nullopt;
}

// Unsigned numbers are accepted up to 2^63 - 1; 9223372036854775808 gives an empty result instead
// of wrapping to a negative. Doubles are refused even when whole.
std::optional<std::int64_t> Number::as_i64() const noexcept {
  if (type_ == Type::Signed) return i_;
  if (type_ == Type::Unsigned && u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(u_);
  }
  return std::nullopt;
}

// Large integers may be rounded here: 9007199254740993 becomes 9007199254740992.0. Exact
// comparison therefore can't go through this method.
double Number::as_double() const noexcept {
  switch (type_) {
    case Type::Unsigned:
      return static_cast<double>(u_);
    case Type::Signed:
      return static_cast<double>(i_);
    case Type::Double:
      break;
  }
  return d_;
}

// The strict form: 1 and 1.0 differ by type. Doubles follow the usual rules, so NaN differs from
// itself and 0.0 equals -0.0.
bool operator==(const Number& a, const Number& b) noexcept {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Number::Type::Unsigned:
      return a.u_ == b.u_;
    case Number::Type::Signed:
      return a.i_ == b.i_;
    case Number::Type::Double:
      break;
  }
  return a.d_ == b.d_;
}

namespace {

// The double holds exactly this integer (2^64 itself fits no uint64_t, so the
// upper bound is strict).
bool double_is_u64(double d, std::uint64_t u) noexcept {
  // The range tests must come before the cast, since converting a double that doesn't fit the
  // integer type is undefined. NaN fails the first test, and trunc rejects fractions such as 1.5.
  return d >= 0 && d < 0x1p64 && std::trunc(d) == d && static_cast<std::uint64_t>(d) == u;
}

// The lower bound is inclusive because -2^63 fits an int64_t, while 2^63 does not.
bool double_is_i64(double d, std::int64_t i) noexcept {
  return d >= -0x1p63 && d < 0x1p63 && std::trunc(d) == d && static_cast<std::int64_t>(d) == i;
}

}  // namespace

bool equal_by_value(const Number& a, const Number& b) noexcept {
  using Type = Number::Type;
  if (a.type() == Type::Double && b.type() == Type::Double) {
    return a.f64() == b.f64() || (std::isnan(a.f64()) && std::isnan(b.f64()));
  }
  // Swapping puts the double in b. It recurses at most once, as two doubles were settled above.
  if (a.type() == Type::Double) return equal_by_value(b, a);
  // `a` is an integer from here on.
  switch (b.type()) {
    case Type::Double:
      return a.is_unsigned() ? double_is_u64(b.f64(), a.u64()) : double_is_i64(b.f64(), a.i64());
    case Type::Unsigned:
      // A signed number is always negative, so it never equals an unsigned one.
      return a.is_unsigned() && a.u64() == b.u64();
    case Type::Signed:
      return a.is_signed() && a.i64() == b.i64();
  }
  return false;
}

bool equal_by_value(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Number:
      return equal_by_value(a.as_number(), b.as_number());
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal_by_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      // The loop below tests only i against its end, so equal sizes are what keep j within its
      // map.
      if (x.size() != y.size()) return false;
      // Both maps keep their members in name order, so they pair up in step.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !equal_by_value(i->second, j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

std::optional<bool> Value::if_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const Number* n = if_number()) return n->as_u64();
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const Number* n = if_number()) return n->as_i64();
  return std::nullopt;
}

std::optional<double> Value::as_double() const noexcept {
  if (const Number* n = if_number()) return n->as_double();
  return std::nullopt;
}

// Null means either no object or no such member; a member that holds JSON null still yields a
// pointer.
const Value* Value::find(std::string_view name) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view name) noexcept {
  Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

// A null value turns into an empty object first, and a missing member is added as null, so chained
// indexing builds nested objects. On other kinds std::get throws std::bad_variant_access.
Value& Value::operator[](std::string_view name) {
  if (is_null()) data_ = Object{};
  Object& o = std::get<Object>(data_);
  auto it = o.find(name);
  if (it == o.end()) it = o.emplace(std::string(name), Value()).first;
  return it->second;
}

}  // namespace tessaline::json
