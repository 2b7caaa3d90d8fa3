#pragma once
// The three places a typed record is read from, with one set of operations so
// that one decoder serves them all:
//   - TextSource: JSON text, read as it goes; members in text order, faults
//     carry their place, a repeated known name is seen.
//   - ValueSource: a parsed `Value`; members in byte order of names, no place.
//   - ContentSource: members buffered in text order (what an internally tagged
//     variant reads its members from once its tag is known); no place.
// Each differs from the others only where the texts of its faults differ.
// Not for direct use: see record.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaline/json/error.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::json {

struct ReadOptions {
  // How a null met where something else is wanted is named in
  // "invalid type: {}, expected {}".
  std::string_view null_name = "unit value";
};

namespace detail {

// A value met, as "invalid type" and "invalid value" texts name it.
struct Scalar {
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  // The text of a string; of a number read from text, its digits. Valid
  // until the source moves on.
  std::string_view string;
};

// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map", ...
std::string describe(const Scalar& met, const ReadOptions& options);
std::string describe_kind(Kind kind, const ReadOptions& options);  // containers
// Texts of the reader's faults.
std::string invalid_type_text(std::string_view met, std::string_view expected);
std::string invalid_value_text(std::string_view met, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);
std::string unknown_field_text(std::string_view name, const std::vector<std::string_view>& expected);
std::string unknown_variant_text(std::string_view name, const std::vector<std::string_view>& expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of_text(const std::vector<std::string_view>& names);
// A double as the reader names it: shortest digits without exponent, ".0" on whole values.
std::string float_display(double value);

// Buffered members of an object in the order met, repeats kept.
struct Content {
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string string;
  std::vector<Content> items;       // array elements, or member values
  std::vector<std::string> names;   // member names of an object, one per item

  Value to_value() const;
  static Content from_value(const Value& value);
};

enum class SourceKind { Text, Value, Content };

class TextSource {
 public:
  static constexpr SourceKind kind = SourceKind::Text;

  TextSource(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  const Error& error() const noexcept { return error_; }
  Error take_error() noexcept { return std::move(error_); }
  const ReadOptions& options() const noexcept { return options_; }

  // The kind of the next value, after white space; nothing is consumed.
  // Fails at the end ("EOF while parsing a value") or on a byte that starts
  // no value ("expected value").
  bool peek_kind(Kind& kind);
  // The next byte after white space, -1 at the end; consumes only white space.
  int peek_byte();
  // Reads the scalar that peek_kind announced.
  bool scalar(Scalar& out);

  bool begin_array();
  // Moves to the next element; at the end consumes "]" and sets more = false.
  bool next_element(bool& first, bool& more);
  // The decoder wanted `consumed` elements and has them: the array must end.
  bool end_array(std::size_t consumed);
  bool begin_object();
  // Reads the next member name; at the end consumes "}" and sets more = false.
  bool next_key(bool& first, bool& more, std::string_view& key);
  // Moves from a member name to its value.
  bool colon();
  // The end of an object that holds one enum variant.
  bool end_variant_object();

  bool skip_value();
  bool read_value(Value& out);
  bool read_content(Content& out);
  // Only white space may follow the value.
  bool finish();

  // Faults found by the decoder, placed where the reader stands.
  bool fail(std::string message);
  // A fault about a member's name (repeated, unknown), placed after the name
  // and the white space that follows it.
  bool fail_after_key(std::string message);
  bool fail_invalid_type(const Scalar& met, std::string_view expected);
  bool fail_invalid_type(Kind container, std::string_view expected);
  // A fault from buffered members, which has no place of its own.
  bool fail_unplaced(Error error);
  // Gives an unplaced fault the place where reading of the enclosing
  // container stopped (after its closing bracket when that comes next).
  void place_unplaced(Kind container);

 private:
  enum class Code : std::uint8_t;
  bool syntax(Code code);       // at the reader's place
  bool syntax_peek(Code code);  // counting the byte looked at
  bool enter();
  void leave() { ++remaining_depth_; }
  // Past the comma before the next item of an array or object, or past its
  // closing bracket (`closed`); the item must then follow.
  bool step_to_item(char close, Code eof, Code expected, bool& first, bool& closed);
  void skip_whitespace();
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  bool parse_string(std::string_view& out);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex(std::uint16_t& out);
  bool ignore_string();
  bool ignore_number();
  void place(Error& error, std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t remaining_depth_ = kDepthBudget;
  std::string scratch_;
  std::vector<char> frames_;
  Error error_;
  const ReadOptions& options_;

 public:
  static constexpr std::size_t kDepthBudget = 128;
};

class ValueSource {
 public:
  static constexpr SourceKind kind = SourceKind::Value;

  ValueSource(const Value& root, const ReadOptions& options) : current_(&root), options_(options) {}

  const Error& error() const noexcept { return error_; }
  Error take_error() noexcept { return std::move(error_); }
  const ReadOptions& options() const noexcept { return options_; }

  bool peek_kind(Kind& kind) { kind = current_->kind(); return true; }
  bool scalar(Scalar& out);
  bool begin_array();
  bool next_element(bool& first, bool& more);
  bool end_array(std::size_t consumed);
  bool begin_object();
  bool next_key(bool& first, bool& more, std::string_view& key);
  bool colon() { return true; }
  bool skip_value() { return true; }
  bool read_value(Value& out) { out = *current_; return true; }
  bool read_content(Content& out) { out = Content::from_value(*current_); return true; }
  const Value& current() const noexcept { return *current_; }

  bool fail(std::string message);
  bool fail_after_key(std::string message) { return fail(std::move(message)); }
  bool fail_invalid_type(const Scalar& met, std::string_view expected);
  bool fail_invalid_type(Kind container, std::string_view expected);
  bool fail_unplaced(Error error) { error_ = std::move(error); return false; }
  std::size_t current_members() const;

 private:
  struct Frame {
    const Array* array = nullptr;
    std::size_t index = 0;
    Object::const_iterator member, end;
  };
  const Value* current_;
  std::vector<Frame> stack_;
  Error error_;
  const ReadOptions& options_;
};

class ContentSource {
 public:
  static constexpr SourceKind kind = SourceKind::Content;

  ContentSource(const Content& root, const ReadOptions& options) : current_(&root), options_(options) {}

  const Error& error() const noexcept { return error_; }
  Error take_error() noexcept { return std::move(error_); }
  const ReadOptions& options() const noexcept { return options_; }

  bool peek_kind(Kind& kind) { kind = current_->kind; return true; }
  bool scalar(Scalar& out);
  bool begin_array();
  bool next_element(bool& first, bool& more);
  bool end_array(std::size_t consumed);
  bool begin_object();
  bool next_key(bool& first, bool& more, std::string_view& key);
  bool colon() { return true; }
  bool skip_value() { return true; }
  bool read_value(Value& out) { out = current_->to_value(); return true; }
  bool read_content(Content& out) { out = *current_; return true; }
  const Content& current() const noexcept { return *current_; }

  bool fail(std::string message);
  bool fail_after_key(std::string message) { return fail(std::move(message)); }
  bool fail_invalid_type(const Scalar& met, std::string_view expected);
  bool fail_invalid_type(Kind container, std::string_view expected);
  bool fail_unplaced(Error error) { error_ = std::move(error); return false; }
  std::size_t current_members() const { return current_->names.size(); }

 private:
  struct Frame {
    const Content* content = nullptr;
    std::size_t index = 0;
  };
  const Content* current_;
  std::vector<Frame> stack_;
  Error error_;
  const ReadOptions& options_;
};

}  // namespace detail
}  // namespace tessaline::json
