// The reader's own words for what it met and what it wanted.

#include <charconv>
#include <cmath>

#include "tessaline/json/detail/source.hpp"

namespace tessaline::json {

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Digits come out lowest first, so they are gathered in buf and then copied backwards: 0x1f fills
// it with 'f', '1' and appends "1f". The do-while runs once even for 0, which therefore gives "0"
// and not an empty text. No zero padding is added.
void append_hex(std::string& out, unsigned value) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value);
  while (n) out += buf[--n];
}

// A text between double quotes, control characters escaped the way the
// reader's messages show them.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up don't turn negative where char is signed and pass for
    // control characters in the tests below.
    const auto c = static_cast<unsigned char>(s[i]);
    // The named escapes use continue to go straight to the next byte; only the default case breaks
    // out to the range checks after the switch.
    switch (c) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      append_hex(out, c);
      out += '}';
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += "\\u{";
      append_hex(out, static_cast<unsigned char>(s[i + 1]));
      out += '}';
      // The second byte is already shown; without this step it would be appended again as a raw
      // byte.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// An integer past 64 bits (or "-0"), held as a double: its digits as written,
// or, read from a value, the double's shortest digits padded with zeros (never
// inside the 64-bit ranges, as its exact value next to -2^63 could be).
std::string integer_digits(const Scalar& met) {
  if (!met.string.empty()) return std::string(met.string);
  std::string digits = float_display(met.number.f64());
  // For 2^64 float_display gives "18446744073709552000.0", and cutting the ending leaves an
  // integer's look. Negative zero goes from "-0.0" to "-0".
  if (digits.ends_with(".0")) digits.resize(digits.size() - 2);
  return digits;
}

}  // namespace

// Writes a double in plain decimal, never with an exponent and with at least one digit after the
// point. The shortest round-trip digits and their exponent are taken from to_chars, then the point
// is placed by hand. Non-finite values and zero return early, so the layout below sees only
// finite, nonzero magnitudes.
std::string float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // The sign bit is tested rather than value < 0, so negative zero keeps its minus; the digits
  // below then come from the absolute value.
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  (void)ec;
  std::string digits;
  const char* p = buf;
  while (p < end && *p != 'e') {
    if (*p != '.') digits += *p;
    ++p;
  }
  int e = 0;
  // from_chars accepts a minus but not a plus, so a plus after the 'e' is stepped over.
  if (p < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, e);
  const int n = static_cast<int>(digits.size());
  if (e < 0) {
    out += "0.";
    // For 0.00015 the digits are "15" and e is -4, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else if (e >= n - 1) {
    // The digits end at or before the units place, so zeros fill the gap: 1500 has digits "15" and
    // e = 3, which adds two zeros and gives "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and e = 1, so two digits go before
    // it and the rest after.
    out.append(digits, 0, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(e + 1));
  }
  return out;
}

std::string describe_kind(Kind kind, const ReadOptions& options) {
  switch (kind) {
    case Kind::Null:
      return std::string(options.null_name);
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      break;
  }
  return "map";
}

// Unlike describe_kind, this shows the value met for booleans, numbers and strings. Null and the
// containers have no short value to show and fall through to the kind's name.
std::string describe(const Scalar& met, const ReadOptions& options) {
  switch (met.kind) {
    case Kind::Bool:
      return met.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      switch (met.number.type()) {
        case Number::Type::Unsigned:
          return "integer `" + std::to_string(met.number.u64()) + "`";
        case Number::Type::Signed:
          return "integer `" + std::to_string(met.number.i64()) + "`";
        case Number::Type::Double:
          // A double that was written as an integer is still called an integer in the message, so
          // 18446744073709551616 isn't reported as floating point merely because it exceeds 64
          // bits.
          if (met.number.written_as_integer()) return "integer `" + integer_digits(met) + "`";
          return "floating point `" + float_display(met.number.f64()) + "`";
      }
      break;
    case Kind::String:
      return "string " + quoted(met.string);
    default:
      break;
  }
  return describe_kind(met.kind, options);
}

std::string invalid_type_text(std::string_view met, std::string_view expected) {
  return "invalid type: " + std::string(met) + ", expected " + std::string(expected);
}

std::string invalid_value_text(std::string_view met, std::string_view expected) {
  return "invalid value: " + std::string(met) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field_text(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// One name stands alone, two are joined by "or", and longer lists read "one of `a`, `b`, `c`". An
// empty list would give a bare "one of ", so the callers here test for it first.
std::string one_of_text(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_field_text(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string out = "unknown field `" + std::string(name) + "`, ";
  return expected.empty() ? out + "there are no fields" : out + "expected " + one_of_text(expected);
}

std::string unknown_variant_text(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  return expected.empty() ? out + "there are no variants" : out + "expected " + one_of_text(expected);
}

// Builds a Value tree by recursion, as deep as the content is nested. In an object, names[i]
// belongs to items[i], so both lists must have the same length.
Value Content::to_value() const {
  switch (kind) {
    case Kind::Null:
      return Value();
    case Kind::Bool:
      return Value(boolean);
    case Kind::Number:
      return Value(number);
    case Kind::String:
      return Value(string);
    case Kind::Array: {
      Array a;
      a.reserve(items.size());
      for (const Content& item : items) a.push_back(item.to_value());
      return a;
    }
    case Kind::Object:
      break;
  }
  Object o;
  // Content can hold the same name twice; insert_or_assign lets the later member replace the
  // earlier one.
  for (std::size_t i = 0; i < names.size(); ++i) o.insert_or_assign(names[i], items[i].to_value());
  return o;
}

// The reverse of to_value. Only the field that matches the kind is filled, so a number gets no
// written digits in string, and messages about it fall back to the double's shortest digits.
Content Content::from_value(const Value& value) {
  Content c;
  c.kind = value.kind();
  switch (c.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      c.boolean = value.as_bool();
      break;
    case Kind::Number:
      c.number = value.as_number();
      break;
    case Kind::String:
      c.string = value.as_string();
      break;
    case Kind::Array:
      for (const Value& item : value.as_array()) c.items.push_back(from_value(item));
      break;
    case Kind::Object:
      for (const auto& [name, item] : value.as_object()) {
        // Name and item are pushed together to keep the two lists in step, which to_value and
        // ContentSource::next_key rely on.
        c.names.push_back(name);
        c.items.push_back(from_value(item));
      }
      break;
  }
  return c;
}

}  // namespace detail
}  // namespace tessaline::json
