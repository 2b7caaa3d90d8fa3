// Typed records: reading rules and texts, array form, tagged variants, enums,
// and writing in declared order.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessaline/json/json.hpp"

namespace records {

namespace json = tessaline::json;

// -- a state file: text reading, repeated names, kept unknown members, pretty form
enum class Status { Waiting, Approved };
// The tag argument carries the type, so overloads for different types can share one function name
// and sit in the namespace of the type they describe. The names listed here are the exact texts
// read and written, case included: `Waiting` is refused with "expected `waiting` or `approved`".
inline auto json_enum(json::tag<Status>) {
  return json::Enumeration<Status>{{"waiting", Status::Waiting}, {"approved", Status::Approved}};
}

struct Device {
  std::string device_id;
  std::string fingerprint;
  // Takes the members that match no declared field. They are written back after the declared ones
  // in byte order, so a device read as push, color, activity comes out as activity, color, push.
  json::Object others;
};
// The name given to the record is what faults print, not the C++ type name: an array in place of a
// device's object gives "expected struct PairedDevice".
inline auto json_record(json::tag<Device>) {
  return json::Record<Device>("PairedDevice")
      .field("device_id", &Device::device_id)
      .field("fingerprint", &Device::fingerprint)
      .rest(&Device::others);
}

struct Pending {
  std::string request_id;
  Status status = Status::Waiting;
  // Has no `omit_empty` in its declaration below, so an empty token is written as `null` instead
  // of being left out.
  std::optional<std::string> issued_token;
};
inline auto json_record(json::tag<Pending>) {
  return json::Record<Pending>("PendingRequest")
      .field("request_id", &Pending::request_id)
      .field("status", &Pending::status)
      .field("issued_token", &Pending::issued_token);
}

struct State {
  std::string secret;
  std::string server_id;
  std::vector<Device> paired_devices;
  std::optional<Pending> pending_pairing_request;
  std::optional<std::uint64_t> pairing_window_seconds;
};
// The order of the fields is part of the format: it sets the order of writing and the positions of
// the array form. `defaulted` lets `paired_devices` be absent and become an empty list, but an
// explicit null is still refused. An absent `pending_pairing_request` reads as empty and is
// written as null, while an empty `pairing_window_seconds` is not written.
inline auto json_record(json::tag<State>) {
  return json::Record<State>("CoreState")
      .field("secret", &State::secret)
      .field("server_id", &State::server_id)
      .field("paired_devices", &State::paired_devices, json::defaulted)
      .field("pending_pairing_request", &State::pending_pairing_request)
      .field("pairing_window_seconds", &State::pairing_window_seconds, json::omit_empty);
}

// -- a document read from a value: byte order, integer and enum texts
enum class ProductState { Pending, Ready, Failed };
// With three names the fault text becomes "expected one of `pending`, `ready`, `failed`", where an
// enumeration of two names joins them with "or". The order listed here is the order shown.
inline auto json_enum(json::tag<ProductState>) {
  return json::Enumeration<ProductState>{
      {"pending", ProductState::Pending}, {"ready", ProductState::Ready}, {"failed", ProductState::Failed}};
}
struct Xyz {
  double x = 0, y = 0, z = 0;
};
inline auto json_record(json::tag<Xyz>) {
  return json::Record<Xyz>("Xyz").field("x", &Xyz::x).field("y", &Xyz::y).field("z", &Xyz::z);
}
struct Product {
  ProductState state = ProductState::Pending;
  std::uint32_t engine = 0;
  std::optional<std::string> checksum;
  std::optional<Xyz> min;
};
inline auto json_record(json::tag<Product>) {
  return json::Record<Product>("Product")
      .field("state", &Product::state)
      .field("engine", &Product::engine)
      .field("checksum", &Product::checksum, json::omit_empty)
      .field("min", &Product::min, json::omit_empty);
}
struct Job {
  std::uint32_t version = 0;
  std::string id;
  std::uint64_t revision = 0;
  // Holds whatever JSON the member had. It is built as a tree, so its nesting counts against the
  // depth limit, unlike a member that is merely skipped.
  json::Value context;
  std::int64_t started_at = 0;
  std::optional<Product> product;
  // Null and an absent member both end as an empty optional, and both are written as `"run":null`.
  std::optional<json::Value> run;
  std::vector<std::string> maps;
};
// The flags work in different directions: `defaulted` acts on reading, `omit_empty` on writing.
// `maps` carries both, so a missing list reads as empty and an empty list is left out again.
// `product` is left out when empty, but `run` has no flag and is written as null. `startedAt`
// shows that the JSON name need not match the member's name.
inline auto json_record(json::tag<Job>) {
  return json::Record<Job>("Job")
      .field("version", &Job::version)
      .field("id", &Job::id)
      .field("revision", &Job::revision)
      .field("context", &Job::context, json::defaulted)
      .field("startedAt", &Job::started_at, json::defaulted)
      .field("product", &Job::product, json::omit_empty)
      .field("run", &Job::run)
      .field("maps", &Job::maps, json::defaulted | json::omit_empty);
}

// -- an internally tagged message with positional form
struct RemoteError {
  std::string code;
  std::string message;
};
inline auto json_record(json::tag<RemoteError>) {
  return json::Record<RemoteError>("RemoteError")
      .field("code", &RemoteError::code)
      .field("message", &RemoteError::message, json::defaulted);
}
struct Hello {
  std::uint32_t protocol = 0;
  std::string driver;
};
inline auto json_record(json::tag<Hello>) {
  return json::Record<Hello>("variant Inbound::Hello")
      .field("protocol", &Hello::protocol)
      .field("driver", &Hello::driver, json::defaulted);
}
struct Event {
  std::string event;
  // Absent data reads as a null value, since the field is `defaulted` and a missing event payload
  // is no fault.
  json::Value data;
};
inline auto json_record(json::tag<Event>) {
  return json::Record<Event>("variant Inbound::Event")
      .field("event", &Event::event)
      .field("data", &Event::data, json::defaulted);
}
struct Response {
  std::uint64_t id = 0;
  json::Value result;
  std::optional<RemoteError> error;
};
inline auto json_record(json::tag<Response>) {
  return json::Record<Response>("variant Inbound::Response")
      .field("id", &Response::id)
      .field("result", &Response::result, json::defaulted)
      .field("error", &Response::error);
}
using Inbound = std::variant<Hello, Event, Response>;
// The member `type` selects the alternative and is written first, ahead of the alternative's own
// fields. In the array form the tag is the first element and the fields follow in declared order:
// `["hello",1]` gives protocol 1 and, because `driver` is defaulted, an empty driver.
inline auto json_variant(json::tag<Inbound>) {
  return json::Tagged<Inbound>("Inbound", "type")
      .alternative<Hello>("hello")
      .alternative<Event>("event")
      .alternative<Response>("response");
}

// -- a record that refuses unknown members
struct Grid {
  std::uint32_t columns = 0;
  // A fixed-size array takes exactly two elements. Fewer and more are both faults, though worded
  // differently.
  std::array<std::uint32_t, 2> cell{};
  // A pair is read and written as a two-element array, so two entries look like `[[1,2],[3,4]]`.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
  float gap = 0;
};
// With `deny_unknown` a name outside the list is a fault in itself, and the fault recites the
// accepted names in the order declared here. Reordering the fields therefore changes fault texts
// as well as output.
inline auto json_record(json::tag<Grid>) {
  return json::Record<Grid>("GridParams")
      .field("columns", &Grid::columns)
      .field("cell", &Grid::cell)
      .field("kept", &Grid::kept, json::defaulted)
      .field("gap", &Grid::gap, json::defaulted)
      .deny_unknown();
}

// -- a surface map: canonical double form
struct ProbedWith {
  std::string wcs;
  Xyz wco;
};
inline auto json_record(json::tag<ProbedWith>) {
  return json::Record<ProbedWith>("ProbedWith").field("wcs", &ProbedWith::wcs).field("wco", &ProbedWith::wco);
}
struct SurfaceMap {
  std::uint32_t version = 0;
  std::uint64_t probed_at = 0;
  ProbedWith probed_with;
  std::string units;
  // A point is an array of three numbers, not an object like `Xyz`, so `[1,2]` fails with
  // "expected an array of length 3".
  std::vector<std::array<double, 3>> points;
};
inline auto json_record(json::tag<SurfaceMap>) {
  return json::Record<SurfaceMap>("SurfaceMap")
      .field("version", &SurfaceMap::version)
      .field("probedAt", &SurfaceMap::probed_at)
      .field("probedWith", &SurfaceMap::probed_with)
      .field("units", &SurfaceMap::units)
      .field("points", &SurfaceMap::points)
      .deny_unknown();
}

// -- a record holding variants: faults of a variant's members take the place
//    where the enclosing container's reading stopped
struct Log {
  std::vector<Inbound> messages;
  std::optional<Inbound> last;
};
// `last` may be absent, as other optionals may, but `messages` has no default and must be present.
inline auto json_record(json::tag<Log>) {
  return json::Record<Log>("Log").field("messages", &Log::messages).field("last", &Log::last);
}

}  // namespace records

namespace tessaline::json {
namespace {

using namespace records;

// Folds both outcomes into one string: "ok " and the record written again, or the fault with its
// line and column. One expected text thus checks reading, defaults and writing together.
template <class T>
std::string read_text(std::string_view text, const ReadOptions& options = {}) {
  auto r = read<T>(text, options);
  return r ? "ok " + write_compact(*r) : r.error().text();
}

// Goes through a parsed value first, so record faults carry no place, and an object's members are
// met in byte order instead of text order. A syntax fault gets the prefix "parse: " so that it
// can't be mistaken for a fault of the record. The options reach the second step only.
template <class T>
std::string read_value_text(std::string_view text, const ReadOptions& options = {}) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().text();
  auto r = from_value<T>(*v, options);
  return r ? "ok " + write_compact(*r) : r.error().text();
}

struct RecordCase {
  std::string text;
  std::string expected;
};

// The columns show how far the reader had got. A missing field is placed at the closing brace:
// column 14 in `{"secret":"s"}`. A duplicate name is placed just before its colon, so a blank
// between them moves it from the closing quote to the blank. A wrong scalar is placed at its last
// character, but a wrong array just before its opening bracket: `[[]]` starting at column 48
// reports 48, not 49.
TEST(StateFile, ReadingRules) {
  const RecordCase cases[] = {
      {R"({"secret":"s","server_id":"i"})",
       R"(ok {"secret":"s","server_id":"i","paired_devices":[],"pending_pairing_request":null})"},
      {R"({"secret":"s"})", "missing field `server_id` at line 1 column 14"},
      {R"({"secret":"s","secret":"t","server_id":"i"})", "duplicate field `secret` at line 1 column 22"},
      {R"({"secret":"s", "secret" :"t"})", "duplicate field `secret` at line 1 column 24"},
      {R"({"secret":"s","server_id":"i","note":{"a":[1,2]}})",
       R"(ok {"secret":"s","server_id":"i","paired_devices":[],"pending_pairing_request":null})"},
      {R"({"secret":"s","server_id":"i","paired_devices":null})",
       "invalid type: unit value, expected a sequence at line 1 column 51"},
      {R"({"secret":5,"server_id":"i"})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"secret":"s","server_id":"i","pairing_window_seconds":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 57"},
      {R"({"secret":"s","server_id":"i","pairing_window_seconds":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 58"},
      {R"({"secret":"s","server_id":"i","pairing_window_seconds":null,"pending_pairing_request":null})",
       R"(ok {"secret":"s","server_id":"i","paired_devices":[],"pending_pairing_request":null})"},
      {R"({"secret":"s","server_id":"i","pending_pairing_request":{"request_id":"r","status":"Waiting"}})",
       "unknown variant `Waiting`, expected `waiting` or `approved` at line 1 column 92"},
      {R"({"secret":"s","server_id":"i","paired_devices":[[]]})",
       "invalid type: sequence, expected struct PairedDevice at line 1 column 48"},
      {R"({"secret":"s","server_id":"i"} x)", "trailing characters at line 1 column 32"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {R"(["s","i",[],null,7])",
       R"(ok {"secret":"s","server_id":"i","paired_devices":[],"pending_pairing_request":null,"pairing_window_seconds":7})"},
      // an optional member without a default must be given in the array form (null will do)
      {R"(["s","i"])", "invalid length 2, expected struct CoreState with 5 elements at line 1 column 9"},
      {R"(["s","i",[],null,null])", R"(ok {"secret":"s","server_id":"i","paired_devices":[],"pending_pairing_request":null})"},
      {R"(["s"])", "invalid length 1, expected struct CoreState with 5 elements at line 1 column 5"},
      {R"(["s","i",[],null,7,8])", "trailing characters at line 1 column 20"},
      {R"(["s","i",[],null,7,])", "trailing comma at line 1 column 20"},
  };
  // The input is streamed into the message so that a failing row can be told from the others.
  // EXPECT, unlike ASSERT, lets the remaining rows run.
  for (const RecordCase& c : cases) EXPECT_EQ(read_text<State>(c.text), c.expected) << c.text;
}

// Members arrive out of declared order and over several lines, and the nested `push` object has
// `b` before `a`. The output must show declared fields first, then the kept ones sorted, with
// nested objects sorted too.
TEST(StateFile, UnknownDeviceMembersAreKeptAndWrittenInByteOrder) {
  auto state = read<State>(R"({"secret":"s","server_id":"i","paired_devices":[
    {"push":{"b":1,"a":2},"device_id":"d","color":"red","fingerprint":"f","activity":{}}],
    "pending_pairing_request":{"request_id":"r","status":"approved"}})");
  // The result is dereferenced below, so a failed read has to leave the test here.
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(write_pretty(*state),
            "{\n"
            "  \"secret\": \"s\",\n"
            "  \"server_id\": \"i\",\n"
            "  \"paired_devices\": [\n"
            "    {\n"
            "      \"device_id\": \"d\",\n"
            "      \"fingerprint\": \"f\",\n"
            "      \"activity\": {},\n"
            "      \"color\": \"red\",\n"
            "      \"push\": {\n"
            "        \"a\": 2,\n"
            "        \"b\": 1\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"pending_pairing_request\": {\n"
            "    \"request_id\": \"r\",\n"
            "    \"status\": \"approved\",\n"
            "    \"issued_token\": null\n"
            "  }\n"
            "}");
}

// Faults follow byte order, not text order, and an out-of-range number is shown as the value holds
// it. 18446744073709551616 is 2^64, one past u64, so it has become a double and prints as
// 18446744073709552000. 9223372036854775808 is one past i64 but still fits u64, so its digits stay
// exact. `3e0` is a double as well and is refused as `3.0`, though it is a whole number. Extra
// array elements are reported by total length, 9 against 8 fields.
TEST(Document, FaultsReadFromAValueInByteOrder) {
  const RecordCase cases[] = {
      {R"({"version":1,"id":"j","revision":3})", R"(ok {"version":1,"id":"j","revision":3,"context":null,"startedAt":0,"run":null})"},
      {R"({"version":1,"revision":3})", "missing field `id`"},
      {R"({"version":1,"id":"j","revision":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"version":1,"id":"j","revision":3.0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"version":1,"id":"j","revision":3e0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"version":4294967296,"id":"j","revision":3})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"id":"j","revision":18446744073709551616})",
       "invalid value: integer `18446744073709552000`, expected u64"},
      {R"({"version":1,"id":"j","revision":3,"startedAt":-9223372036854775809})",
       "invalid value: integer `-9223372036854776000`, expected i64"},
      {R"({"version":1,"id":"j","revision":-0})", R"(ok {"version":1,"id":"j","revision":0,"context":null,"startedAt":0,"run":null})"},
      {R"({"version":1,"id":"j","revision":3,"startedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"version":1,"id":"j","revision":3,"startedAt":-5})",
       R"(ok {"version":1,"id":"j","revision":3,"context":null,"startedAt":-5,"run":null})"},
      // byte order: "id" is met before "revision", so its fault comes first
      {R"({"version":1,"revision":"x","id":5})", "invalid type: integer `5`, expected a string"},
      // a present member's fault comes before any missing member
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"version":1,"id":"j","revision":3,"product":{"state":"done","engine":1}})",
       "unknown variant `done`, expected one of `pending`, `ready`, `failed`"},
      {R"({"version":1,"id":"j","revision":3,"product":{"state":{"ready":null},"engine":1}})",
       R"(ok {"version":1,"id":"j","revision":3,"context":null,"startedAt":0,"product":{"state":"ready","engine":1},"run":null})"},
      {R"({"version":1,"id":"j","revision":3,"product":{"state":{"ready":1},"engine":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"version":1,"id":"j","revision":3,"product":{"state":{},"engine":1}})",
       "invalid value: map, expected map with a single key"},
      {R"({"version":1,"id":"j","revision":3,"product":{"state":5,"engine":1}})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"version":1,"id":"j","revision":3,"product":5})", "invalid type: integer `5`, expected struct Product"},
      {R"({"version":1,"id":"j","revision":3,"product":{"state":"ready","engine":1,"min":{"x":1,"y":null,"z":0}}})",
       "invalid type: unit value, expected f64"},
      {R"({"version":1,"id":"j","revision":3,"product":null,"run":null,"maps":["a"]})",
       R"(ok {"version":1,"id":"j","revision":3,"context":null,"startedAt":0,"run":null,"maps":["a"]})"},
      {R"({"version":1,"id":"j","revision":3,"context":{"b":[1.5],"a":"x"},"run":{"state":"x"}})",
       R"(ok {"version":1,"id":"j","revision":3,"context":{"a":"x","b":[1.5]},"startedAt":0,"run":{"state":"x"}})"},
      {R"([1,"j",3,null,0,null,null,[],5])", "invalid length 9, expected fewer elements in array"},
      {R"([1,"j"])", "invalid length 2, expected struct Job with 8 elements"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(read_value_text<Job>(c.text), c.expected) << c.text;
}

// Reading straight from text adds the place, at the last character of the wrong value: `3.0` fills
// columns 34 to 36, so 36 is reported.
TEST(Document, SameFaultsFromTextCarryAPlace) {
  EXPECT_EQ(read_text<Job>(R"({"version":1,"id":"j","revision":3.0})"),
            "invalid type: floating point `3.0`, expected u64 at line 1 column 36");
  // Here the number's digits are shown as written. Through a value the same kind of number would
  // have been rounded to a double first.
  EXPECT_EQ(read_text<Job>(R"({"version":1,"id":"j","revision":99999999999999999999})"),
            "invalid value: integer `99999999999999999999`, expected u64 at line 1 column 53");
  EXPECT_EQ(read_text<Job>(R"({"version":1,"id":"j","revision":3,"product":{"state":5,"engine":1}})"),
            "invalid type: integer `5`, expected string or map at line 1 column 55");
  EXPECT_EQ(read_text<Job>(R"({"version":1,"id":"j","revision":3,"product":{"state":{"ready":null},"engine":1}})"),
            R"(ok {"version":1,"id":"j","revision":3,"context":null,"startedAt":0,"product":{"state":"ready","engine":1},"run":null})");
}

// The option changes the wording of the fault from "unit value" to "null". Null is still refused
// for a string.
TEST(Document, NullNameCanBeWordedAsNull) {
  EXPECT_EQ(read_value_text<Job>(R"({"version":1,"id":null,"revision":3})", {.null_name = "null"}),
            "invalid type: null, expected a string");
}

// The same record has two orders: writing it directly follows the declaration, while `to_value`
// builds an object and so sorts its members by bytes, in nested records too.
TEST(Document, WritesDeclaredOrderAndValueFormInByteOrder) {
  Job job;
  job.version = 1;
  job.id = "j";
  job.revision = 2;
  // The members are given as z, a to show that an object doesn't keep insertion order. `Value(1)`
  // and `Value(2.0)` also keep their kinds, printing as `1` and `2.0`.
  job.context = Value(Object{{"z", Value(1)}, {"a", Value(2.0)}});
  // Negative zero keeps its sign in the output, and the whole number 2 in a double member prints
  // as `2.0`.
  job.product = Product{ProductState::Ready, 1, "c", Xyz{2, 0.5, -0.0}};
  EXPECT_EQ(write_compact(job),
            R"({"version":1,"id":"j","revision":2,"context":{"a":2.0,"z":1},"startedAt":0,)"
            R"("product":{"state":"ready","engine":1,"checksum":"c","min":{"x":2.0,"y":0.5,"z":-0.0}},"run":null})");
  EXPECT_EQ(write_value(to_value(job)),
            R"({"context":{"a":2.0,"z":1},"id":"j","product":{"checksum":"c","engine":1,"min":{"x":2.0,"y":0.5,"z":-0.0},)"
            R"("state":"ready"},"revision":2,"run":null,"startedAt":0,"version":1})");
  // `Job` declares no equality operator, so the round trip is compared through the written text.
  auto again = from_value<Job>(to_value(job));
  ASSERT_TRUE(again);
  EXPECT_EQ(write_compact(*again), write_compact(job));
}

// Canonical form differs from the default in the sign of a positive exponent: 1e16 is written
// `1e+16` here and `1e16` otherwise. Small numbers such as `1e-6` look the same in both.
TEST(SurfaceMapText, CanonicalForm) {
  SurfaceMap map{1, 123, {"G54", {0, 0, -12.5}}, "mm", {{0, 0, 0.1}, {10, 0, -0.05}, {0, 10, 0}, {10, 10, 0.000001}}};
  const std::string text = write_compact(map, DoubleForm::Canonical);
  EXPECT_EQ(text,
            R"({"version":1,"probedAt":123,"probedWith":{"wcs":"G54","wco":{"x":0.0,"y":0.0,"z":-12.5}},"units":"mm",)"
            R"("points":[[0.0,0.0,0.1],[10.0,0.0,-0.05],[0.0,10.0,0.0],[10.0,10.0,1e-6]]})");
  map.points = {{1e16, -0.0, 1.2345e20}};
  EXPECT_EQ(write_compact(map.points, DoubleForm::Canonical), "[[1e+16,-0.0,1.2345e+20]]");
  EXPECT_EQ(write_compact(map.points), "[[1e16,-0.0,1.2345e20]]");
  EXPECT_EQ(read_value_text<SurfaceMap>(R"({"version":1,"probedAt":1,"probedWith":{"wcs":"G54","wco":{"x":0,"y":0,"z":0}},"units":"mm"})"),
            "missing field `points`");
  // The repeated name is reported although other required members are absent as well, because
  // missing members are looked for only once the object has ended.
  EXPECT_EQ(read_text<SurfaceMap>(R"({"units":"mm","units":"mm"})"), "duplicate field `units` at line 1 column 21");
  EXPECT_EQ(read_value_text<SurfaceMap>(R"({"name":"x"})"),
            "unknown field `name`, expected one of `version`, `probedAt`, `probedWith`, `units`, `points`");
  // `points` sorts before the other names, but the order doesn't matter here: a fault in a present
  // member wins over members that are missing.
  EXPECT_EQ(read_value_text<SurfaceMap>(R"({"points":[[1,2]]})"), "invalid length 2, expected an array of length 3");
}

// A missing member of a variant is placed at the next character of the enclosing container that
// isn't blank, not at the variant's own closing brace. In the first case the brace is at column
// 29, a blank follows, and the comma at 31 is reported. In the second it is the list's closing
// bracket at 30, in the third the outer brace at 40.
TEST(TaggedVariant, NestedFaultsArePlacedAtTheEnclosingContainer) {
  EXPECT_EQ(read_text<Log>(R"({"messages":[{"type":"hello"} ,{"type":"hello","protocol":1}],"last":null})"),
            "missing field `protocol` at line 1 column 31");
  EXPECT_EQ(read_text<Log>(R"({"messages":[{"type":"hello"}]})"), "missing field `protocol` at line 1 column 30");
  EXPECT_EQ(read_text<Log>(R"({"messages":[],"last":{"type":"hello"} })"), "missing field `protocol` at line 1 column 40");
  EXPECT_EQ(read_text<Log>(R"({"messages":[["hello",1]],"last":["event","e",{"a":1}]})"),
            R"(ok {"messages":[{"type":"hello","protocol":1,"driver":""}],"last":{"type":"event","event":"e","data":{"a":1}}})");
}

// Skipping an unknown member must not be bound by the depth limit, or 5000 nested arrays under `x`
// would fail a record that doesn't use them.
TEST(Skipping, UnknownMembersAreSkippedWhateverTheirDepth) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(read_text<Grid>(R"({"columns":1,"cell":[1,2]})"), R"(ok {"columns":1,"cell":[1,2],"kept":[],"gap":0.0})");
  EXPECT_EQ(read_text<Job>(R"({"version":1,"x":)" + deep + R"(,"id":"j","revision":1})"),
            R"(ok {"version":1,"id":"j","revision":1,"context":null,"startedAt":0,"run":null})");
  // a known member holding a value is read with the depth limit
  EXPECT_EQ(read_text<Job>(R"({"version":1,"context":)" + deep + "}"),
            "recursion limit exceeded at line 1 column 150");
  // Skipped content is still checked for syntax. These four inputs also lack required members, but
  // the syntax fault is met first and is the one reported.
  EXPECT_EQ(read_text<Job>(R"({"x":[1,]})"), "expected value at line 1 column 9");
  EXPECT_EQ(read_text<Job>(R"({"x":{"a" 1}})"), "expected `:` at line 1 column 11");
  EXPECT_EQ(read_text<Job>(R"({"x":"\q"})"), "invalid escape at line 1 column 8");
  EXPECT_EQ(read_text<Job>(R"({"x":01})"), "invalid number at line 1 column 7");
}

// In byte order `driver` and `protocol` come before `type`, so the tag has to be found wherever it
// stands before the members can be read into the chosen alternative. Writing puts the tag first
// again.
TEST(TaggedVariant, FromAValue) {
  EXPECT_EQ(read_value_text<Inbound>(R"({"type":"hello","protocol":"1"})"),
            "invalid type: string \"1\", expected u32");
  EXPECT_EQ(read_value_text<Inbound>(R"({"type":"hello","protocol":1,"driver":"d"})"),
            R"(ok {"type":"hello","protocol":1,"driver":"d"})");
}

TEST(DenyUnknown, NamesTheMembersItAccepts) {
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":[1,2],"name":1})"),
            "unknown field `name`, expected one of `columns`, `cell`, `kept`, `gap`");
  EXPECT_EQ(read_text<Grid>(R"({"name":1})"),
            "unknown field `name`, expected one of `columns`, `cell`, `kept`, `gap` at line 1 column 7");
  EXPECT_EQ(read_text<Grid>("{\"name\"\n :1}"),
            "unknown field `name`, expected one of `columns`, `cell`, `kept`, `gap` at line 2 column 1");
  // Too few elements name the length wanted, while too many give "expected fewer elements in
  // array".
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":[1]})"), "invalid length 1, expected an array of length 2");
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":[1,2,3]})"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":{}})"), "invalid type: map, expected an array of length 2");
}

TEST(DenyUnknown, TuplesAndFloats) {
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":[1,2],"kept":[[1,2],[3,4]],"gap":1.5})"),
            R"(ok {"columns":1,"cell":[1,2],"kept":[[1,2],[3,4]],"gap":1.5})");
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":[1,2],"kept":[[1,2],[3]]})"),
            "invalid length 1, expected a tuple of size 2");
  // From text, a short pair is placed at its closing bracket, column 43. A pair that is too long,
  // as in the next case, stops at the first extra element, column 40, and is called trailing
  // characters instead of a wrong length.
  EXPECT_EQ(read_text<Grid>(R"({"columns":1,"cell":[1,2],"kept":[[1,2],[3]]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 43");
  EXPECT_EQ(read_text<Grid>(R"({"columns":1,"cell":[1,2],"kept":[[1,2,3]]})"),
            "trailing characters at line 1 column 40");
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":[1,2],"kept":[5]})"),
            "invalid type: integer `5`, expected a tuple of size 2");
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":1,"cell":[1,2],"gap":"x"})"),
            "invalid type: string \"x\", expected f32");
}

// Names match by exact case: `Ready` gives no value instead of an error. When read as JSON, an
// enum may also be an object with a single name and a null, as in `{"failed":null}`.
TEST(Enums, NamesBothWays) {
  EXPECT_EQ(enum_name(ProductState::Failed), "failed");
  EXPECT_EQ(enum_from_name<ProductState>("ready"), ProductState::Ready);
  EXPECT_EQ(enum_from_name<ProductState>("Ready"), std::nullopt);
  EXPECT_EQ(write_compact(std::vector<ProductState>{ProductState::Pending}), R"(["pending"])");
  EXPECT_EQ(read_text<std::vector<ProductState>>(R"(["ready",{"failed":null}, "x"])"),
            "unknown variant `x`, expected one of `pending`, `ready`, `failed` at line 1 column 29");
  // A second member isn't allowed in the object form. Reading stops after the null, at column 14,
  // before the comma.
  EXPECT_EQ(read_text<ProductState>(R"({"failed":null,"x":1})"), "expected value at line 1 column 14");
  EXPECT_EQ(read_text<ProductState>(R"({"failed":1})"), "invalid type: integer `1`, expected unit at line 1 column 11");
  EXPECT_EQ(read_text<ProductState>(R"(null)"), "invalid type: unit value, expected string or map at line 1 column 4");
  // An array is refused before its bracket is consumed, which at the start of the text gives
  // column 0.
  EXPECT_EQ(read_text<ProductState>(R"([])"), "invalid type: sequence, expected string or map at line 1 column 0");
  EXPECT_EQ(read_text<ProductState>(R"({5:null})"), "invalid type: integer `5`, expected variant identifier at line 1 column 2");
}

TEST(Texts, StringsAreShownEscaped) {
  EXPECT_EQ(read_value_text<Grid>(R"({"columns":"a\"b\n\u0001"})"),
            R"(invalid type: string "a\"b\n\u{1}", expected u32)");
}

}  // namespace
}  // namespace tessaline::json
