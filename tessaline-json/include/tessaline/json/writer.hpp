#pragma once
// Writers of JSON text.
//
// Compact: no white space at all. Pretty: two spaces per level, ": " after
// names, "[]" and "{}" for empty containers, no line break after the last
// bracket. Strings escape only the quotation mark, the backslash and the
// control characters (\b \t \n \f \r, others as \u00xx in lower case); every
// other character is written as it stands in UTF-8.
//
// Doubles are written in the shortest form that reads back as the same double:
// whole values with ".0" (3.0, 0.0, -0.0), plain digits for magnitudes from
// 1e-5 up to below 1e16, an exponent otherwise. `DoubleForm::Document` writes
// the exponent bare ("1e16", "1.5e-7"), `DoubleForm::Canonical` with its sign
// ("1e+16", "1.5e-7"), as surface maps are named by the hash of that text.
// A double that is not finite is written as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/json/value.hpp"

namespace tessaline::json {

enum class Style : std::uint8_t { Compact, Pretty };
enum class DoubleForm : std::uint8_t { Document, Canonical };

struct WriteOptions {
  Style style = Style::Compact;
  DoubleForm doubles = DoubleForm::Document;
};

// Appends the text of one double (null when not finite).
void append_double(std::string& out, double value, DoubleForm form = DoubleForm::Document);
std::string format_double(double value, DoubleForm form = DoubleForm::Document);
// Appends a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);

// A streaming writer: the caller opens and closes containers and gives member
// names; the writer places commas, separators and indentation.
//
//   std::string out;
//   json::Writer w(out, {.style = json::Style::Pretty});
//   w.begin_object();
//   w.key("secret"); w.string(secret);
//   w.key("paired_devices"); w.begin_array(); w.end_array();
//   w.end_object();
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) : out_(out), options_(options) {}

  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void number(const Number& value);
  void string(std::string_view value);
  // A whole value; objects in the byte order of their names.
  void value(const Value& value);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  const WriteOptions& options() const noexcept { return options_; }
  std::string& out() noexcept { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  WriteOptions options_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

// A value as text.
std::string write_value(const Value& value, WriteOptions options = {});

}  // namespace tessaline::json
