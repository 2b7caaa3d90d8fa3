// The text reader. Its faults, and the place each is reported at, follow one
// rule set throughout: a fault found in a byte looked at but not yet taken
// counts that byte in its column; a fault found after taking bytes points just
// past them.

#include <charconv>
#include <cstring>

#include "special_bytes.hpp"
#include "tessaline/json/detail/source.hpp"
#include "tessaline/json/reader.hpp"

namespace tessaline::json {
namespace detail {

// Reads JSON text through one cursor, pos_, and builds a Value or a Content tree, or hands out
// single scalars and container steps to a caller that drives the reading. A step that meets a
// fault records message and place in error_ and returns false, and its callers pass that false
// straight up. A container is opened by enter, then next_element or next_key runs until it reports
// no more, with colon between a name and its value. Decoded strings share scratch_, so a string or
// key has to be copied before the next one is read. Unwanted values are passed over by skip_value,
// which keeps its open brackets in frames_ instead of recursing.
enum class TextSource::Code : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

namespace {

// The code is used directly as an index, so the table must list its texts in the order of the
// enumerators of TextSource::Code; adding or moving one means changing both.
const char* message_of(int code) {
  static const char* const kMessages[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return kMessages[code];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using detail::has_special;

// The position of the next quote, backslash or control byte in a string's
// text (or its end): eight bytes at a time, then byte by byte.
std::size_t skip_to_special(std::string_view text, std::size_t pos) {
  // The subtraction is unsigned, so pos must not exceed the size. memcpy allows the eight bytes to
  // start at any alignment, and a hit ends this loop without saying which byte it was; the loop
  // below finds it.
  while (text.size() - pos >= 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + pos, 8);
    if (has_special(v)) break;
    pos += 8;
  }
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++pos;
  }
  return pos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rejects overlong forms, surrogates and values above 0x10ffff as well as broken sequences. The
// lead byte settles part of this: c0 and c1 could only start overlong forms, and f5 and up would
// exceed the range.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    // The eight-byte loop can end exactly at the end of the text, where *p must not be read.
    if (p >= end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its continuation bytes are read.
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Catches what the lead byte lets through: e0 80 80 decodes to 0 and is overlong, ed a0 80
    // gives the surrogate 0xd800, and f4 90 80 80 gives 0x110000, just past the last code point.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    p += len;
  }
  return true;
}

// Does not check for surrogates or range; parse_unicode_escape passes in only code points that are
// neither. For example 0xe9 falls in the two-byte branch and becomes c3 a9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// Counts lines from the start of the text, so the reading itself keeps no line counter and only a
// fault pays for the scan. Lines start at 1; the column is the number of bytes, not characters,
// between the last line break before index and index itself.
void TextSource::place(Error& error, std::size_t index) const {
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  error.line = line;
  error.column = index - start;
}

// For faults found after taking bytes: the column counts the bytes of the line up to the cursor.
bool TextSource::syntax(Code code) {
  error_.message = message_of(static_cast<int>(code));
  place(error_, pos_);
  return false;
}

// For faults in the byte under the cursor, which is counted too: in "[1 x" the cursor stands at 3
// and the column is 4. At the end of the text there is no such byte, so the index is held at the
// size.
bool TextSource::syntax_peek(Code code) {
  error_.message = message_of(static_cast<int>(code));
  place(error_, std::min(text_.size(), pos_ + 1));
  return false;
}

bool TextSource::fail(std::string message) {
  error_.message = std::move(message);
  place(error_, pos_);
  return false;
}

// Moves over the white space after the name first, so the place is that of the next byte of
// substance, not the closing quote.
bool TextSource::fail_after_key(std::string message) {
  skip_whitespace();
  return fail(std::move(message));
}

// The scalar has already been taken, so the place is just past it.
bool TextSource::fail_invalid_type(const Scalar& met, std::string_view expected) {
  return fail(invalid_type_text(describe(met, options_), expected));
}

bool TextSource::fail_invalid_type(Kind container, std::string_view expected) {
  return fail(invalid_type_text(describe_kind(container, options_), expected));
}

bool TextSource::fail_unplaced(Error error) {
  error_ = std::move(error);
  error_.line = 0;
  error_.column = 0;
  return false;
}

// Gives an unplaced error its position once the reader is back in the enclosing container. It
// first moves past the closing bracket, or in an array past a comma and the white space after it.
// An error that already has a line keeps it, and an empty message means there is nothing to place.
void TextSource::place_unplaced(Kind container) {
  if (error_.line != 0 || error_.message.empty()) return;
  skip_whitespace();
  if (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (container == Kind::Object && c == '}') {
      ++pos_;
    } else if (container == Kind::Array && c == ']') {
      ++pos_;
    } else if (container == Kind::Array && c == ',') {
      ++pos_;
      skip_whitespace();
    }
  }
  place(error_, pos_);
}

void TextSource::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
    ++pos_;
  }
}

// The cast to unsigned char keeps byte 0xff at 255, distinct from the -1 that means the end of the
// text.
int TextSource::peek_byte() {
  skip_whitespace();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Judges by the first byte alone and does not take it: "nope" is reported as Null here and fails
// later, when scalar() reads the word.
bool TextSource::peek_kind(Kind& kind) {
  skip_whitespace();
  if (pos_ >= text_.size()) return syntax_peek(Code::EofValue);
  switch (text_[pos_]) {
    case 'n':
      kind = Kind::Null;
      return true;
    case 't':
    case 'f':
      kind = Kind::Bool;
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      kind = Kind::Number;
      return true;
    case '"':
      kind = Kind::String;
      return true;
    case '[':
      kind = Kind::Array;
      return true;
    case '{':
      kind = Kind::Object;
      return true;
    default:
      return syntax_peek(Code::ExpectedSomeValue);
  }
}

// Expects the first letter to be taken already. Each byte is taken before it is compared, so a
// wrong letter is included in the column: "nulx" fails at column 4, while "nul" is an end of text.
bool TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return syntax(Code::EofValue);
    if (text_[pos_++] != expected) return syntax(Code::ExpectedSomeIdent);
  }
  return true;
}

// out.string is a view, into the text or into scratch_, and is good only until the next string is
// parsed. For a number it holds the digits as written, so a caller can still see the original
// spelling.
bool TextSource::scalar(Scalar& out) {
  skip_whitespace();
  if (pos_ >= text_.size()) return syntax_peek(Code::EofValue);
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      ++pos_;
      out.kind = Kind::Null;
      return parse_ident("ull");
    case 't':
      ++pos_;
      out.kind = Kind::Bool;
      out.boolean = true;
      return parse_ident("rue");
    case 'f':
      ++pos_;
      out.kind = Kind::Bool;
      out.boolean = false;
      return parse_ident("alse");
    case '"':
      ++pos_;
      out.kind = Kind::String;
      return parse_string(out.string);
    default:
      if (c == '-' || is_digit(c)) {
        out.kind = Kind::Number;
        const std::size_t start = pos_;
        if (!parse_number(out.number)) return false;
        out.string = text_.substr(start, pos_ - start);
        return true;
      }
      return syntax_peek(Code::ExpectedSomeValue);
  }
}

// Checks the grammar and sums up the integer digits in one pass; from_chars runs only when the
// result cannot be an integer kind. The cursor must stand on an existing byte, the minus sign or
// the first digit.
bool TextSource::parse_number(Number& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool positive = true;
  if (text_[pos_] == '-') {
    ++pos_;
    positive = false;
  }
  if (pos_ >= n) return syntax(Code::EofValue);
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "01" fails at its second digit.
    if (pos_ < n && is_digit(text_[pos_])) return syntax_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the sum never wraps. For 18446744073709551615 the last step
      // compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal and passes; a
      // final 6 lowers the limit by one and sets overflow. The remaining digits are still taken,
      // to find the number's end.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return syntax(Code::InvalidNumber);
  }
  bool fraction = false;
  bool exponent = false;
  if (pos_ < n && text_[pos_] == '.') {
    fraction = true;
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    if (pos_ == digits) return syntax_peek(pos_ < n ? Code::InvalidNumber : Code::EofValue);
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    exponent = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return syntax(Code::EofValue);
    if (!is_digit(text_[pos_++])) return syntax(Code::InvalidNumber);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (!fraction && !exponent && !overflow) {
    if (positive) {
      out = Number::from_u64(significand);
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      out = Number::from_double(-static_cast<double>(significand), true);
    } else {
      // Negating while unsigned avoids signed overflow: for 2^63 the result is again 2^63, which
      // converts to the smallest int64.
      out = Number::from_i64(static_cast<std::int64_t>(0 - significand));
    }
    return true;
  }
  double value = 0;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  // The span has passed the grammar check above, so from_chars is left with the conversion and the
  // range. It takes a leading minus itself.
  auto [ptr, ec] = std::from_chars(begin, end, value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero. Which one: the place of
    // the first non-zero digit against the decimal point, moved by the exponent.
    const char* p = positive ? begin : begin + 1;
    // point counts the digits before the decimal point, and first_nonzero is the position of the
    // first significant digit with the point left out. In 0.001 they are 1 and 3.
    long long point = 0;
    long long first_nonzero = -1;
    long long index = 0;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        point = index;
        continue;
      }
      if (first_nonzero < 0 && *p != '0') first_nonzero = index;
      ++index;
    }
    if (!fraction) point = index;
    long long exp = 0;
    bool exp_negative = false;
    if (p < end) {
      ++p;
      if (*p == '+' || *p == '-') exp_negative = *p++ == '-';
      for (; p < end; ++p) {
        // Stops growing at nine digits, so that an exponent of any length cannot overflow, while
        // its size still decides the sign of order in ordinary texts.
        if (exp < 100000000) exp = exp * 10 + (*p - '0');
      }
    }
    // The power of ten of the first significant digit. 1e400 gives 1 - 0 - 1 + 400 = 400, too
    // large; 1e-400 gives -400 and reads as zero with its sign kept.
    const long long order = (point - first_nonzero - 1) + (exp_negative ? -exp : exp);
    if (first_nonzero >= 0 && order > 0) return syntax(Code::NumberOutOfRange);
    value = positive ? 0.0 : -0.0;
  }
  // A plain integer beyond 64 bits arrives here with neither fraction nor exponent and is marked
  // as written as an integer.
  out = Number::from_double(value, !fraction && !exponent);
  return true;
}

// Takes all four bytes before it judges them, so a bad digit in any position is reported at the
// same place, past the fourth. With fewer than four bytes left the cursor goes to the end and the
// fault is an unfinished string.
bool TextSource::decode_hex(std::uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return syntax(Code::EofString);
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return syntax(Code::InvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool TextSource::parse_unicode_escape() {
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  // A trailing half cannot come first. The same message serves below, when a leading half is
  // followed by an escape that is not a trailing half.
  if (n >= 0xdc00 && n <= 0xdfff) return syntax(Code::LoneLeadingSurrogate);
  if (n < 0xd800 || n > 0xdbff) {
    append_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate: its trailing half must follow as another \u escape.
  if (pos_ >= text_.size()) return syntax(Code::EofString);
  if (text_[pos_++] != '\\') return syntax(Code::UnexpectedEndOfHexEscape);
  if (pos_ >= text_.size()) return syntax(Code::EofString);
  if (text_[pos_++] != 'u') return syntax(Code::UnexpectedEndOfHexEscape);
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xdc00 || n2 > 0xdfff) return syntax(Code::LoneLeadingSurrogate);
  // Each half carries ten bits: d83d and de00 give (0x3d << 10) | 0x200 = 0xf600, and adding
  // 0x10000 makes 0x1f600.
  append_utf8(scratch_, ((static_cast<std::uint32_t>(n - 0xd800) << 10) | (n2 - 0xdc00u)) + 0x10000);
  return true;
}

// Called with the backslash taken; appends the decoded character to scratch_, after the plain run
// that parse_string has just put there.
bool TextSource::parse_escape() {
  if (pos_ >= text_.size()) return syntax(Code::EofString);
  switch (text_[pos_++]) {
    case '"':
      scratch_ += '"';
      return true;
    case '\\':
      scratch_ += '\\';
      return true;
    case '/':
      scratch_ += '/';
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      return parse_unicode_escape();
    default:
      return syntax(Code::InvalidEscape);
  }
}

// Called with the opening quote taken. Without escapes the result is a view of the text and
// nothing is copied. Otherwise scratch_ collects plain runs and decoded characters in turn: for
// a\nb it receives "a", the line break, then "b". The next call clears scratch_, which ends the
// life of such a view.
bool TextSource::parse_string(std::string_view& out) {
  scratch_.clear();
  bool copied = false;
  std::size_t start = pos_;
  const std::size_t n = text_.size();
  for (;;) {
    pos_ = skip_to_special(text_, pos_);
    if (pos_ == n) return syntax(Code::EofString);
    const char c = text_[pos_];
    if (c == '"') {
      if (!copied) {
        out = text_.substr(start, pos_ - start);
      } else {
        scratch_.append(text_.data() + start, pos_ - start);
        out = scratch_;
      }
      ++pos_;
      // Checked over the finished string, after the closing quote is taken, so bad UTF-8 is
      // reported past the whole string and not at the faulty byte.
      if (!valid_utf8(out)) return syntax(Code::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      scratch_.append(text_.data() + start, pos_ - start);
      copied = true;
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return syntax(Code::ControlCharacter);
  }
}

// Takes the opening bracket without looking at it, so the caller must have seen it, as by
// peek_kind. The depth is lowered first and reaching zero is the fault, so a starting depth of n
// admits n - 1 nested containers. The code that takes the closing bracket calls leave().
bool TextSource::enter() {
  if (--remaining_depth_ == 0) return syntax_peek(Code::RecursionLimit);
  ++pos_;
  return true;
}

bool TextSource::begin_array() { return enter(); }
bool TextSource::begin_object() { return enter(); }

// Shared step of arrays and objects: takes the closing bracket, or moves to the first byte of the
// next item, which is then certain to exist. first must start as true and be kept by the caller
// between calls. A closing bracket after a comma is left for the caller to refuse.
bool TextSource::step_to_item(char close, Code eof, Code expected, bool& first, bool& closed) {
  skip_whitespace();
  if (pos_ >= text_.size()) return syntax_peek(eof);
  const char c = text_[pos_];
  if (c == close) {
    ++pos_;
    leave();
    closed = true;
    return true;
  }
  closed = false;
  if (c == ',' && !first) {
    ++pos_;
    skip_whitespace();
  } else if (first) {
    // A comma straight after the opening bracket is not taken here; "[,1]" fails when the comma is
    // read as a value, or in an object as a name.
    first = false;
  } else {
    return syntax_peek(expected);
  }
  // Reached at the end only after a comma, so "[1," is reported as a missing value, whereas "[1"
  // is an unfinished list.
  if (pos_ >= text_.size()) return syntax_peek(Code::EofValue);
  return true;
}

bool TextSource::next_element(bool& first, bool& more) {
  bool closed = false;
  if (!step_to_item(']', Code::EofList, Code::ExpectedListCommaOrEnd, first, closed)) return false;
  if (closed) {
    more = false;
    return true;
  }
  // step_to_item has already dealt with a plain end, so a bracket here follows a comma, as in
  // "[1,]".
  if (text_[pos_] == ']') return syntax_peek(Code::TrailingComma);
  more = true;
  return true;
}

// For a caller that has read all the elements it wants and now requires the end. A further element
// is a fault: with one element read of "[1,2]", the place is the 2, column 4.
bool TextSource::end_array(std::size_t) {
  skip_whitespace();
  if (pos_ >= text_.size()) return syntax_peek(Code::EofList);
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == ']') return syntax_peek(Code::TrailingComma);
    return syntax_peek(Code::TrailingCharacters);
  }
  return syntax_peek(Code::ExpectedListCommaOrEnd);
}

// The key may be a view into scratch_, so it has to be copied or used before the member's value is
// read.
bool TextSource::next_key(bool& first, bool& more, std::string_view& key) {
  bool closed = false;
  if (!step_to_item('}', Code::EofObject, Code::ExpectedObjectCommaOrEnd, first, closed)) return false;
  if (closed) {
    more = false;
    return true;
  }
  switch (text_[pos_]) {
    case '"':
      ++pos_;
      more = true;
      return parse_string(key);
    case '}':
      return syntax_peek(Code::TrailingComma);
    default:
      return syntax_peek(Code::KeyMustBeAString);
  }
}

bool TextSource::colon() {
  skip_whitespace();
  if (pos_ >= text_.size()) return syntax_peek(Code::EofObject);
  if (text_[pos_] != ':') return syntax_peek(Code::ExpectedColon);
  ++pos_;
  return true;
}

// Closes an object whose member has been read and allows nothing more in it, so a comma here is a
// fault too.
bool TextSource::end_variant_object() {
  skip_whitespace();
  if (pos_ >= text_.size()) return syntax(Code::EofObject);
  if (text_[pos_] != '}') return syntax(Code::ExpectedSomeValue);
  ++pos_;
  leave();
  return true;
}

bool TextSource::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return syntax_peek(Code::TrailingCharacters);
  return true;
}

// Starts after the minus sign if there is one. Since nothing is converted, a skipped 1e999 passes
// here although parse_number refuses it.
bool TextSource::ignore_number() {
  // Checks the number's form without converting it.
  const std::size_t n = text_.size();
  // The zero byte stands for the end of the text and matches neither digit branch, so a lone minus
  // sign is an invalid number.
  const char first = pos_ < n ? text_[pos_] : '\0';
  if (pos_ < n) ++pos_;
  if (first == '0') {
    if (pos_ < n && is_digit(text_[pos_])) return syntax_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return syntax(Code::InvalidNumber);
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    if (pos_ == digits) return syntax_peek(Code::InvalidNumber);
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    const char d = pos_ < n ? text_[pos_] : '\0';
    if (pos_ < n) ++pos_;
    if (!is_digit(d)) return syntax(Code::InvalidNumber);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  return true;
}

bool TextSource::ignore_string() {
  const std::size_t n = text_.size();
  for (;;) {
    pos_ = skip_to_special(text_, pos_);
    if (pos_ == n) return syntax(Code::EofString);
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return syntax(Code::ControlCharacter);
    ++pos_;
    if (pos_ >= n) return syntax(Code::EofString);
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint16_t unused;
        if (!decode_hex(unused)) return false;
        break;
      }
      default:
        return syntax(Code::InvalidEscape);
    }
  }
}

// The outer loop takes one scalar or opening bracket; the inner loop then closes what ends there
// and stops before the next value or name. For {"a":[1]} it opens the object, reads the name,
// opens the array, takes 1, and closes both brackets in a single run of the inner loop.
bool TextSource::skip_value() {
  // Without recursion and without a depth limit: a skipped member costs one
  // byte of memory per open bracket, bounded by the text itself.
  frames_.clear();
  const std::size_t n = text_.size();
  for (;;) {
    skip_whitespace();
    if (pos_ >= n) return syntax_peek(Code::EofValue);
    const char c = text_[pos_];
    bool opened = false;
    switch (c) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++pos_;
        if (!ignore_number()) return false;
        break;
      case '"':
        ++pos_;
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        frames_.push_back(c);
        ++pos_;
        opened = true;
        break;
      default:
        if (!is_digit(c)) return syntax_peek(Code::ExpectedSomeValue);
        if (!ignore_number()) return false;
    }
    if (frames_.empty()) return true;
    // Straight after an opening bracket no comma may come, and a byte that does not close it
    // begins the first item. After a finished value it is the reverse: only a comma or the
    // matching bracket will do.
    bool accept_comma = !opened;
    char frame = frames_.back();
    for (;;) {
      skip_whitespace();
      if (pos_ >= n) return syntax_peek(frame == '[' ? Code::EofList : Code::EofObject);
      const char d = text_[pos_];
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if (!((d == ']' && frame == '[') || (d == '}' && frame == '{'))) {
        if (accept_comma) {
          return syntax_peek(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
        }
        break;
      }
      ++pos_;
      frames_.pop_back();
      if (frames_.empty()) return true;
      frame = frames_.back();
      // The container just closed is itself a finished value of the one around it, so a comma may
      // follow.
      accept_comma = true;
    }
    // A value is due next; inside an object its name and colon come first. After a comma, a
    // closing brace fails here as a name that is not a string.
    if (frame == '{') {
      skip_whitespace();
      if (pos_ >= n) return syntax_peek(Code::EofObject);
      if (text_[pos_] != '"') return syntax_peek(Code::KeyMustBeAString);
      ++pos_;
      if (!ignore_string()) return false;
      skip_whitespace();
      if (pos_ >= n) return syntax_peek(Code::EofObject);
      if (text_[pos_] != ':') return syntax_peek(Code::ExpectedColon);
      ++pos_;
    }
  }
}

// Recursion is bounded by the depth count in enter(). Containers are built in locals and moved to
// out at the end, so a failed read leaves out as it was.
bool TextSource::read_value(Value& out) {
  Kind kind;
  if (!peek_kind(kind)) return false;
  if (kind == Kind::Array) {
    if (!enter()) return false;
    Array items;
    bool first = true;
    for (;;) {
      bool more = false;
      if (!next_element(first, more)) return false;
      if (!more) break;
      // The reference to the new element stays good, because the vector does not grow again until
      // this nested read has returned.
      if (!read_value(items.emplace_back())) return false;
    }
    out = std::move(items);
    return true;
  }
  if (kind == Kind::Object) {
    if (!enter()) return false;
    Object members;
    bool first = true;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!next_key(first, more, key)) return false;
      if (!more) break;
      // A repeated name keeps its last value.
      Value& slot = members.insert_or_assign(std::string(key), Value()).first->second;
      // The name was copied into the map before this point; reading the value may overwrite the
      // scratch_ that key views. Map references survive, so slot can be filled in place.
      if (!colon() || !read_value(slot)) return false;
    }
    out = std::move(members);
    return true;
  }
  Scalar met;
  if (!scalar(met)) return false;
  switch (met.kind) {
    case Kind::Null:
      out = Value();
      break;
    case Kind::Bool:
      out = Value(met.boolean);
      break;
    case Kind::Number:
      out = Value(met.number);
      break;
    default:
      out = Value(std::string(met.string));
      break;
  }
  return true;
}

// Keeps what read_value drops: members stay in text order, repeated names included, with names[i]
// belonging to items[i]. It appends to out directly, so out should start empty and holds a partial
// tree after a fault.
bool TextSource::read_content(Content& out) {
  Kind kind;
  if (!peek_kind(kind)) return false;
  out.kind = kind;
  if (kind == Kind::Array) {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
      bool more = false;
      if (!next_element(first, more)) return false;
      if (!more) return true;
      if (!read_content(out.items.emplace_back())) return false;
    }
  }
  if (kind == Kind::Object) {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!next_key(first, more, key)) return false;
      if (!more) return true;
      out.names.emplace_back(key);
      if (!colon() || !read_content(out.items.emplace_back())) return false;
    }
  }
  Scalar met;
  if (!scalar(met)) return false;
  out.boolean = met.boolean;
  out.number = met.number;
  // The view may point into scratch_, so it is copied. A number keeps its spelling next to its
  // converted value.
  if (met.kind == Kind::String || met.kind == Kind::Number) out.string.assign(met.string);
  return true;
}

}  // namespace detail

// The text must hold exactly one value: "1 2" reads the 1, then finish() fails at column 3.
// Strings and names are copied while reading, so the returned value does not depend on the text.
Result<Value> parse(std::string_view text) {
  static const ReadOptions options;
  detail::TextSource source(text, options);
  Value value;
  if (!source.read_value(value) || !source.finish()) return std::unexpected(source.take_error());
  return value;
}

}  // namespace tessaline::json
