/*
 * Turns values into JSON text, appended to a string the caller owns. Writer keeps one flag per
 * open container, telling whether something has been written in it, and before_value uses the
 * innermost flag to place commas and line breaks. A key sets after_key_, so the value after it
 * goes on the same line without a comma. Begin and end calls must pair up, since the end methods
 * pop the flag their begin pushed. Doubles and strings go through free functions that need no
 * writer state.
 */
#include "tessaline/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "special_bytes.hpp"

namespace tessaline::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

using detail::has_special;

}  // namespace

void append_double(std::string& out, double value, DoubleForm form) {
  // JSON has no text for NaN or the infinities, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Negative zero compares equal to 0, so only the sign bit can tell which text to write.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back as the same double, with the exponent
  // of the first digit; then laid out as the document forms want them.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Shortest round-trip output needs at most 17 digits for a double, so 24 leaves room.
  char digits[24];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int e = 0;
  if (p < end) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, e);
  }
  if (e >= -5 && e < 0) {
    // Exponents -5 to -1 are written without 'e': 0.00001 has the digit "1" and e = -5, so four
    // zeros follow the point. 1.5e-7 falls below this range and keeps its exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (e >= 0 && e <= 15) {
    // Exponents 0 to 15 are also plain: 100 has digit "1" and e = 2, giving "100.0", while 12.5
    // splits its digits after e + 1 = 2 places. 1e16 is the first power of ten to need an
    // exponent.
    if (e >= n - 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(e + 1));
      out += '.';
      out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    if (e < 0) {
      out += '-';
    } else if (form == DoubleForm::Canonical) {
      // 1e16 becomes "1e+16" in the canonical form and "1e16" otherwise.
      out += '+';
    }
    char exp[8];
    // The exponent is written afresh from its absolute value because to_chars pads it to two
    // digits: "1e-07" there, "1e-7" here.
    auto [exp_end, exp_ec] = std::to_chars(exp, exp + sizeof exp, std::abs(e));
    (void)exp_ec;
    out.append(exp, exp_end);
  }
}

std::string format_double(double value, DoubleForm form) {
  std::string out;
  append_double(out, value, form);
  return out;
}

// Copies the text in runs: start marks the first byte not yet written, and a run is flushed only
// when a byte needs an escape. Bytes from 0x80 up are left as they are, so UTF-8 passes through
// unchanged.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips eight bytes at a time while has_special finds nothing. A hit only ends the skipping;
    // the byte test below decides about byte i, and the next round tries again one byte further.
    // memcpy reads the block without alignment demands.
    while (text.size() - i >= 8) {
      std::uint64_t v;
      std::memcpy(&v, text.data() + i, 8);
      if (has_special(v)) break;
      i += 8;
    }
    // The skip can land exactly on the end, where text[i] must not be read.
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_value_.size(), ' ');
}

// Runs before anything is written at a position. Tracing [1,2]: the 1 finds the flag false and
// sets it, then the 2 finds it true and writes a comma first. An empty stack means the top level,
// which gets no separator.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_value_.empty()) return;
  if (has_value_.back()) out_ += ',';
  if (options_.style == Style::Pretty) newline_indent();
  has_value_.back() = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::u64(std::uint64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::i64(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::f64(double value) {
  before_value();
  append_double(out_, value, options_.doubles);
}

void Writer::number(const Number& value) {
  switch (value.type()) {
    case Number::Type::Unsigned:
      u64(value.u64());
      return;
    case Number::Type::Signed:
      i64(value.i64());
      return;
    case Number::Type::Double:
      f64(value.f64());
      return;
  }
}

void Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, which must still see the parent's flag.
  has_value_.push_back(false);
}

// A key takes the comma and indent for the whole member, then after_key_ makes the next
// before_value do nothing but clear it.
void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += options_.style == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool had = has_value_.back();
  // Popping before newline_indent lines the closing brace up with the outer level. An empty object
  // skips the line break and stays "{}" in the pretty style.
  has_value_.pop_back();
  if (had && options_.style == Style::Pretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_value_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_value_.back();
  has_value_.pop_back();
  if (had && options_.style == Style::Pretty) newline_indent();
  out_ += ']';
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      return;
    case Kind::Bool:
      boolean(v.as_bool());
      return;
    case Kind::Number:
      number(v.as_number());
      return;
    case Kind::String:
      string(v.as_string());
      return;
    case Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (const auto& [name, item] : v.as_object()) {
        key(name);
        value(item);
      }
      end_object();
      return;
  }
}

std::string write_value(const Value& value, WriteOptions options) {
  std::string out;
  Writer w(out, options);
  w.value(value);
  return out;
}

}  // namespace tessaline::json
