// Arbitrary bytes into the reader and the typed-record reader: never a crash,
// and whatever reads is written and read back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaline/json/json.hpp"

namespace fuzzing {

namespace json = tessaline::json;

enum class Phase { Running, Paused };
// The tag parameter carries a type of this namespace, so templates in the library can find this
// function by argument-dependent lookup; the json_record and json_variant functions below rely on
// the same.
inline auto json_enum(json::tag<Phase>) {
  return json::Enumeration<Phase>{{"running", Phase::Running}, {"paused", Phase::Paused}};
}

struct Point {
  double x = 0, y = 0;
};
inline auto json_record(json::tag<Point>) {
  return json::Record<Point>("Point").field("x", &Point::x).field("y", &Point::y);
}

// Brings many field forms into one record: a required name, defaulted numbers, an optional enum,
// nested records, a free value and an object for the rest.
struct Item {
  std::string name;
  std::uint32_t count = 0;
  std::int64_t at = 0;
  std::optional<Phase> phase;
  std::vector<Point> points;
  json::Value data;
  json::Object rest;
};
inline auto json_record(json::tag<Item>) {
  return json::Record<Item>("Item")
      .field("name", &Item::name)
      .field("count", &Item::count, json::defaulted)
      .field("at", &Item::at, json::defaulted)
      .field("phase", &Item::phase, json::omit_empty)
      .field("points", &Item::points, json::defaulted)
      .field("data", &Item::data, json::defaulted)
      .rest(&Item::rest);
}

struct Hello {
  std::uint32_t protocol = 0;
  std::string driver;
};
inline auto json_record(json::tag<Hello>) {
  return json::Record<Hello>("variant Message::Hello")
      .field("protocol", &Hello::protocol)
      .field("driver", &Hello::driver, json::defaulted);
}
struct Batch {
  std::vector<Item> items;
  // A fixed array inside an optional, so that arrays with too few or too many elements are tried
  // as well.
  std::optional<std::array<std::uint32_t, 2>> cell;
};
inline auto json_record(json::tag<Batch>) {
  return json::Record<Batch>("variant Message::Batch")
      .field("items", &Batch::items)
      .field("cell", &Batch::cell, json::defaulted);
}
using Message = std::variant<Hello, Batch>;
// The alternative is chosen by the member "type": {"type":"hello","protocol":1} reads as Hello.
// The tag may come after other members, so these may have to be buffered first.
inline auto json_variant(json::tag<Message>) {
  return json::Tagged<Message>("Message", "type").alternative<Hello>("hello").alternative<Batch>("batch");
}

template <class T>
void typed(std::string_view text, const std::optional<json::Value>& value) {
  auto from_text = json::read<T>(text);
  if (from_text) {
    // What reads from text writes out as text that reads back the same.
    const std::string once = json::write_compact(*from_text);
    auto again = json::read<T>(once);
    // Compares the two written texts, since these records define no equality of their own.
    if (!again || json::write_compact(*again) != once) std::abort();
    (void)json::write_pretty(*from_text);
  } else if (from_text.error().message.empty()) {
    std::abort();
  }
  // Reads the same type from the parsed value. Success is not compared with the text result,
  // because a repeated known name is refused in text but is already merged in a value.
  if (value) {
    auto from_value = json::from_value<T>(*value);
    if (!from_value && from_value.error().message.empty()) std::abort();
  }
}

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tessaline::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Stays empty when the text does not parse, which makes typed() skip its second half.
  std::optional<json::Value> value;
  if (auto parsed = json::parse(text)) {
    value = std::move(*parsed);
    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      for (json::DoubleForm form : {json::DoubleForm::Document, json::DoubleForm::Canonical}) {
        // Every mix of layout and number form must read back to an equal value, so no style may
        // lose digits.
        auto again = json::parse(json::write_value(*value, {.style = style, .doubles = form}));
        if (!again || !(*again == *value)) std::abort();
      }
    }
  } else if (parsed.error().message.empty() || parsed.error().line == 0) {
    // A fault met in text must have both a message and a place, and lines count from 1.
    std::abort();
  }
  // Runs even if parsing failed, so the typed reader meets broken text too.
  fuzzing::typed<fuzzing::Item>(text, value);
  fuzzing::typed<fuzzing::Message>(text, value);
  return 0;
}
