#include "tessaline/json/value.hpp"

#include <limits>

namespace tessaline::json {

std::optional<std::uint64_t> Number::as_u64() const noexcept {
  if (type_ == Type::Unsigned) return u_;
  return std::nullopt;
}

std::optional<std::int64_t> Number::as_i64() const noexcept {
  if (type_ == Type::Signed) return i_;
  if (type_ == Type::Unsigned && u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(u_);
  }
  return std::nullopt;
}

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

Value& Value::operator[](std::string_view name) {
  if (is_null()) data_ = Object{};
  Object& o = std::get<Object>(data_);
  auto it = o.find(name);
  if (it == o.end()) it = o.emplace(std::string(name), Value()).first;
  return it->second;
}

}  // namespace tessaline::json
