#pragma once
// Typed records: a record type is described once, in a few lines, and then
// read from JSON text or from a parsed `Value`, and written as text (compact or
// pretty) in its declared member order or turned into a `Value`.
//
//   struct Device { std::string device_id; std::string device_name; };
//   struct Snapshot {
//     bool job_active = false;
//     std::optional<std::string> last_activity;   // absent or null: none
//     std::vector<Port> ports;
//     std::uint64_t total = 0;
//   };
//
//   // Beside the type, in its namespace (found by argument-dependent lookup):
//   inline auto json_record(json::tag<Device>) {
//     return json::Record<Device>("Device")             // "struct Device" in texts
//         .field("deviceId", &Device::device_id)
//         .field("deviceName", &Device::device_name);
//   }
//   inline auto json_record(json::tag<Snapshot>) {
//     return json::Record<Snapshot>("Snapshot")
//         .field("jobActive", &Snapshot::job_active)
//         .field("lastManualActivityAt", &Snapshot::last_activity, json::omit_empty)
//         .field("ports", &Snapshot::ports)
//         .field("total", &Snapshot::total, json::defaulted);
//   }
//
//   json::Result<Snapshot> s = json::read<Snapshot>(text);    // error: s.error().text()
//   json::Result<Device> d = json::from_value<Device>(value);
//   std::string out = json::write_compact(snapshot);          // declared order
//   std::string pretty = json::write_pretty(snapshot);
//   json::Value v = json::to_value(snapshot);                 // byte order of names
//
// Reading rules (the texts are the reader's own):
// - A member is required unless its type is std::optional (absent or null reads
//   as none) or it is marked `json::defaulted` (absent keeps the value that a
//   default-constructed record holds; null is still a type fault). The first
//   required member missing, in declared order, is "missing field `x`", and is
//   reported only after every member present read cleanly.
// - Members are met in text order (from text) or byte order of names (from a
//   value); the first fault ends the read. Unknown names are skipped, unless
//   `deny_unknown()` ("unknown field `x`, expected one of ...") or `rest(...)`
//   keeps them in an Object. A known name repeated in the text is
//   "duplicate field `x`".
// - Wrong kinds are "invalid type: {met}, expected {wanted}", integers out of
//   range (past 64 bits too) "invalid value: integer `-1`, expected u64";
//   integer members refuse numbers written with a fraction or exponent (3.0,
//   3e0).
// - A record may also be given as an array of its members in declared order
//   (turn off with `no_array_form()`); missing elements are "invalid length
//   {n}, expected struct X with {m} elements" ({n} the elements given) unless
//   the members left off are `json::defaulted`.
// - Text faults carry " at line L column C" (Error::text()); faults read from a
//   value have no place. Faults in the members of an internally tagged variant
//   (read from a buffer) take the place where reading of the enclosing
//   container stopped, or of the variant itself at the top of a text.
// - A null met where something else is wanted is named "unit value"; readers
//   whose texts name it "null" pass ReadOptions{.null_name = "null"}.
// Writing: declared order; an absent optional is written null unless marked
// `json::omit_empty`, which also leaves out empty strings, lists and maps.
//
// Other kinds of member:
//   enums of names:   inline auto json_enum(json::tag<State>) {
//                       return json::Enumeration<State>{{"pending", State::Pending}, ...}; }
//   internally tagged variants (std::variant of described records):
//                     inline auto json_variant(json::tag<Inbound>) {
//                       return json::Tagged<Inbound>("Inbound", "type")
//                           .alternative<Hello>("hello").alternative<Event>("event"); }
//                     where each alternative's record is named "variant Inbound::Hello".
//   std::vector<T>, std::map<std::string, T>, std::array<T, N> ("an array of
//   length N"), std::pair / std::tuple ("a tuple of size N"), json::Value,
//   bool, integers (u8 ... u64, i8 ... i64), double, float, std::string.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessaline/json/detail/source.hpp"
#include "tessaline/json/error.hpp"
#include "tessaline/json/value.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::json {

template <class T>
struct tag {
  using type = T;
};

struct MemberFlags {
  unsigned bits = 0;
  constexpr MemberFlags operator|(MemberFlags other) const { return {bits | other.bits}; }
  constexpr bool has(MemberFlags other) const { return (bits & other.bits) == other.bits && other.bits; }
};
// Absent on reading keeps the default-constructed record's value.
inline constexpr MemberFlags defaulted{1};
// Left out on writing when none or empty.
inline constexpr MemberFlags omit_empty{2};

template <class T>
struct Codec;  // how one type is read and written; specialised below

template <class R>
class Record;
template <class E>
class Enumeration;
template <class V>
class Tagged;

template <class T>
concept described_record = requires { json_record(tag<T>{}); };
template <class T>
concept described_enum = requires { json_enum(tag<T>{}); };
template <class T>
concept described_variant = requires { json_variant(tag<T>{}); };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// "invalid type" for whatever was met; scalars are read first so that their
// place (and any syntax fault in them) is the reader's.
template <class S>
bool fail_type(S& s, Kind kind, std::string_view expected) {
  if (kind == Kind::Array || kind == Kind::Object) return s.fail_invalid_type(kind, expected);
  Scalar met;
  if (!s.scalar(met)) return false;
  return s.fail_invalid_type(met, expected);
}

// A fault without a place raised inside a container read from text takes the
// place where that container's reading stopped.
template <class S>
bool unwind(S& s, Kind container) {
  if constexpr (S::kind == SourceKind::Text) s.place_unplaced(container);
  return false;
}

template <class T>
bool is_empty_member(const T& v) {
  if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class R>
struct MemberBase {
  std::string name;
  MemberFlags flags;
  bool optional_type = false;
  virtual ~MemberBase() = default;
  virtual bool read(TextSource& s, R& r) const = 0;
  virtual bool read(ValueSource& s, R& r) const = 0;
  virtual bool read(ContentSource& s, R& r) const = 0;
  virtual void write(Writer& w, const R& r) const = 0;
  virtual Value to_value(const R& r) const = 0;
  virtual bool empty(const R& r) const = 0;
  bool required() const { return !optional_type && !flags.has(defaulted); }
};

template <class R, class M>
struct Member final : MemberBase<R> {
  M R::*pointer;
  bool read(TextSource& s, R& r) const override { return Codec<M>::read(s, r.*pointer); }
  bool read(ValueSource& s, R& r) const override { return Codec<M>::read(s, r.*pointer); }
  bool read(ContentSource& s, R& r) const override { return Codec<M>::read(s, r.*pointer); }
  void write(Writer& w, const R& r) const override { Codec<M>::write(w, r.*pointer); }
  Value to_value(const R& r) const override { return Codec<M>::to_value(r.*pointer); }
  bool empty(const R& r) const override { return is_empty_member(r.*pointer); }
};

template <class T>
const auto& description() {
  if constexpr (described_record<T>) {
    static const Record<T> d = json_record(tag<T>{});
    return d;
  } else if constexpr (described_enum<T>) {
    static const Enumeration<T> d = json_enum(tag<T>{});
    return d;
  } else {
    static const Tagged<T> d = json_variant(tag<T>{});
    return d;
  }
}

}  // namespace detail

// ---------------------------------------------------------------- records

template <class R>
class Record {
 public:
  // `name` follows "struct " in the texts: "Device" gives "struct Device".
  explicit Record(std::string name) : expecting_("struct " + name) {}

  template <class M>
  Record& field(std::string name, M R::*pointer, MemberFlags flags = {}) {
    if (members_.size() == kMaxMembers) std::abort();  // a description error, found at its first use
    auto m = std::make_shared<detail::Member<R, M>>();
    m->name = std::move(name);
    m->flags = flags;
    m->optional_type = detail::is_optional<M>::value;
    m->pointer = pointer;
    members_.push_back(std::move(m));
    names_.clear();
    for (const auto& each : members_) names_.push_back(each->name);
    return *this;
  }
  // Members of other names are kept here (and written after the declared ones,
  // in byte order). Such a record has no array form.
  Record& rest(Object R::*pointer) {
    rest_ = pointer;
    array_form_ = false;
    return *this;
  }
  Record& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }
  Record& no_array_form() {
    array_form_ = false;
    return *this;
  }

  const std::string& expecting() const { return expecting_; }
  std::size_t size() const { return members_.size(); }

  template <class S>
  bool read(S& s, R& out) const {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind == Kind::Object) return read_object(s, out) || detail::unwind(s, Kind::Object);
    if (kind == Kind::Array && array_form_) return read_array(s, out) || detail::unwind(s, Kind::Array);
    return detail::fail_type(s, kind, expecting_);
  }

  void write_members(Writer& w, const R& r) const {
    for (const auto& m : members_) {
      if (m->flags.has(omit_empty) && m->empty(r)) continue;
      w.key(m->name);
      m->write(w, r);
    }
    if (rest_) {
      for (const auto& [name, value] : r.*rest_) {
        w.key(name);
        w.value(value);
      }
    }
  }
  void add_members(Object& o, const R& r) const {
    for (const auto& m : members_) {
      if (m->flags.has(omit_empty) && m->empty(r)) continue;
      o.insert_or_assign(m->name, m->to_value(r));
    }
    if (rest_) {
      for (const auto& [name, value] : r.*rest_) o.emplace(name, value);
    }
  }

 private:
  static constexpr std::size_t kMaxMembers = 256;

  int find(std::string_view name) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i]->name == name) return static_cast<int>(i);
    }
    return -1;
  }

  template <class S>
  bool read_object(S& s, R& out) const {
    if (!s.begin_object()) return false;
    std::bitset<kMaxMembers> seen;
    bool first = true;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!s.next_key(first, more, key)) return false;
      if (!more) break;
      const int i = find(key);
      if (i < 0) {
        if (deny_unknown_) return s.fail_after_key(detail::unknown_field_text(key, names_));
        if (rest_) {
          std::string name(key);
          Value value;
          if (!s.colon() || !s.read_value(value)) return false;
          (out.*rest_).insert_or_assign(std::move(name), std::move(value));
          continue;
        }
        if (!s.colon() || !s.skip_value()) return false;
        continue;
      }
      if (seen[i]) return s.fail_after_key(detail::duplicate_field_text(members_[i]->name));
      seen[i] = true;
      if (!s.colon() || !members_[i]->read(s, out)) return false;
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!seen[i] && members_[i]->required()) return s.fail(detail::missing_field_text(members_[i]->name));
    }
    return true;
  }

  template <class S>
  bool read_array(S& s, R& out) const {
    if (!s.begin_array()) return false;
    bool first = true;
    bool ended = false;
    std::size_t given = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!ended) {
        bool more = false;
        if (!s.next_element(first, more)) return false;
        ended = !more;
        given = i;
      }
      if (ended) {
        if (members_[i]->flags.has(defaulted)) continue;
        return s.fail(detail::invalid_length_text(given, expecting_with_count()));
      }
      if (!members_[i]->read(s, out)) return false;
    }
    return ended || s.end_array(members_.size());
  }

  std::string expecting_with_count() const {
    return expecting_ + " with " + std::to_string(members_.size()) +
           (members_.size() == 1 ? " element" : " elements");
  }

  std::string expecting_;
  std::vector<std::shared_ptr<const detail::MemberBase<R>>> members_;
  std::vector<std::string_view> names_;
  Object R::*rest_ = nullptr;
  bool deny_unknown_ = false;
  bool array_form_ = true;

  friend struct Codec<R>;
};

// ---------------------------------------------------------------- enums of names

template <class E>
class Enumeration {
 public:
  Enumeration(std::initializer_list<std::pair<std::string_view, E>> values) {
    for (const auto& [name, value] : values) values_.emplace_back(std::string(name), value);
    for (const auto& [name, value] : values_) names_.push_back(name);
  }
  Enumeration(const Enumeration& other) : Enumeration(other.values_) {}

  // The name of a value ("" for a value not listed).
  std::string_view name(E value) const {
    for (const auto& [n, v] : values_) {
      if (v == value) return n;
    }
    return {};
  }
  const E* find(std::string_view name) const {
    for (const auto& [n, v] : values_) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  const std::vector<std::string_view>& names() const { return names_; }

  template <class S>
  bool read(S& s, E& out) const {
    if constexpr (S::kind == detail::SourceKind::Text) {
      const int byte = s.peek_byte();
      if (byte == '"') return read_name(s, out);
      if (byte != '{') {
        Kind kind;
        if (!s.peek_kind(kind)) return false;  // end of text or a byte that starts no value
        return detail::fail_type(s, kind, "string or map");
      }
      // {"name": null}: the name is read as a plain string, not as a member name.
      if (!s.begin_object()) return false;
      Kind kind;
      if (!s.peek_kind(kind)) return false;
      if (kind != Kind::String) return detail::fail_type(s, kind, "variant identifier");
      if (!read_name(s, out) || !s.colon() || !read_unit(s) || !s.end_variant_object()) return false;
      return true;
    } else {
      Kind kind;
      s.peek_kind(kind);
      if (kind == Kind::String) return read_name(s, out);
      if (kind != Kind::Object) return detail::fail_type(s, kind, "string or map");
      if (s.current_members() != 1) return s.fail(detail::invalid_value_text("map", "map with a single key"));
      bool first = true, more = false;
      std::string_view key;
      s.begin_object();
      s.next_key(first, more, key);
      if (!lookup(s, key, out) || !read_unit(s)) return false;
      s.next_key(first, more, key);  // leaves the object
      return true;
    }
  }

 private:
  explicit Enumeration(const std::vector<std::pair<std::string, E>>& values) : values_(values) {
    for (const auto& [name, value] : values_) names_.push_back(name);
  }

  template <class S>
  bool read_name(S& s, E& out) const {
    detail::Scalar met;
    if (!s.scalar(met)) return false;
    return lookup(s, met.string, out);
  }
  template <class S>
  bool lookup(S& s, std::string_view name, E& out) const {
    if (const E* value = find(name)) {
      out = *value;
      return true;
    }
    return s.fail(detail::unknown_variant_text(name, names_));
  }
  template <class S>
  static bool read_unit(S& s) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Null) return detail::fail_type(s, kind, "unit");
    detail::Scalar met;
    return s.scalar(met);
  }

  std::vector<std::pair<std::string, E>> values_;
  std::vector<std::string_view> names_;
};

// ---------------------------------------------------------------- internally tagged variants

template <class V>
class Tagged {
 public:
  // `name` follows "internally tagged enum " in the texts; `tag_member` is the
  // member that names the alternative ("type").
  Tagged(std::string name, std::string tag_member)
      : expecting_("internally tagged enum " + name), tag_(std::move(tag_member)) {}
  Tagged(const Tagged& other) : expecting_(other.expecting_), tag_(other.tag_), alternatives_(other.alternatives_) {
    for (const auto& a : alternatives_) names_.push_back(a.name);
  }

  template <class A>
  Tagged& alternative(std::string tag_value) {
    Alternative a;
    a.name = std::move(tag_value);
    a.index = V(A{}).index();
    a.read = [](detail::ContentSource& s, V& v) { return Codec<A>::read(s, v.template emplace<A>()); };
    a.write = [](Writer& w, const V& v) { detail::description<A>().write_members(w, std::get<A>(v)); };
    a.add = [](Object& o, const V& v) { detail::description<A>().add_members(o, std::get<A>(v)); };
    alternatives_.push_back(std::move(a));
    names_.clear();
    for (const auto& each : alternatives_) names_.push_back(each.name);
    return *this;
  }

  template <class S>
  bool read(S& s, V& out) const {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    const Alternative* alt = nullptr;
    detail::Content body;
    bool first = true, more = false;
    if (kind == Kind::Object) {
      if (!s.begin_object()) return false;
      body.kind = Kind::Object;
      for (;;) {
        std::string_view key;
        if (!s.next_key(first, more, key)) return detail::unwind(s, Kind::Object);
        if (!more) break;
        if (key == tag_) {
          if (alt) return s.fail_after_key(detail::duplicate_field_text(tag_)), detail::unwind(s, Kind::Object);
          if (!s.colon() || !read_tag(s, alt)) return detail::unwind(s, Kind::Object);
          continue;
        }
        std::string name(key);
        detail::Content member;
        if (!s.colon() || !s.read_content(member)) return detail::unwind(s, Kind::Object);
        body.names.push_back(std::move(name));
        body.items.push_back(std::move(member));
      }
      if (!alt) return s.fail(detail::missing_field_text(tag_));
    } else if (kind == Kind::Array) {
      if (!s.begin_array()) return false;
      body.kind = Kind::Array;
      if (!s.next_element(first, more)) return detail::unwind(s, Kind::Array);
      if (!more) return s.fail(detail::missing_field_text(tag_));
      if (!read_tag(s, alt)) return detail::unwind(s, Kind::Array);
      for (;;) {
        if (!s.next_element(first, more)) return detail::unwind(s, Kind::Array);
        if (!more) break;
        if (!s.read_content(body.items.emplace_back())) return detail::unwind(s, Kind::Array);
      }
    } else {
      return detail::fail_type(s, kind, expecting_);
    }
    detail::ContentSource inner(body, s.options());
    if (!alt->read(inner, out)) return s.fail_unplaced(inner.take_error());
    return true;
  }

  void write(Writer& w, const V& v) const {
    const Alternative& a = find_index(v.index());
    w.begin_object();
    w.key(tag_);
    w.string(a.name);
    a.write(w, v);
    w.end_object();
  }
  Value to_value(const V& v) const {
    const Alternative& a = find_index(v.index());
    Object o;
    o.insert_or_assign(tag_, Value(a.name));
    a.add(o, v);
    return o;
  }

 private:
  struct Alternative {
    std::string name;
    std::size_t index = 0;
    bool (*read)(detail::ContentSource&, V&) = nullptr;
    void (*write)(Writer&, const V&) = nullptr;
    void (*add)(Object&, const V&) = nullptr;
  };

  const Alternative& find_index(std::size_t index) const {
    for (const auto& a : alternatives_) {
      if (a.index == index) return a;
    }
    return alternatives_.front();
  }

  template <class S>
  bool read_tag(S& s, const Alternative*& alt) const {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::String) return detail::fail_type(s, kind, "variant identifier");
    detail::Scalar met;
    if (!s.scalar(met)) return false;
    for (const auto& a : alternatives_) {
      if (a.name == met.string) {
        alt = &a;
        return true;
      }
    }
    return s.fail(detail::unknown_variant_text(met.string, names_));
  }

  std::string expecting_;
  std::string tag_;
  std::vector<Alternative> alternatives_;
  std::vector<std::string_view> names_;
};

// ---------------------------------------------------------------- codecs

template <>
struct Codec<bool> {
  template <class S>
  static bool read(S& s, bool& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Bool) return detail::fail_type(s, kind, "a boolean");
    detail::Scalar met;
    if (!s.scalar(met)) return false;
    out = met.boolean;
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static constexpr std::string_view name() {
    if constexpr (std::is_signed_v<I>) {
      return sizeof(I) == 1 ? "i8" : sizeof(I) == 2 ? "i16" : sizeof(I) == 4 ? "i32" : "i64";
    } else {
      return sizeof(I) == 1 ? "u8" : sizeof(I) == 2 ? "u16" : sizeof(I) == 4 ? "u32" : "u64";
    }
  }
  template <class S>
  static bool read(S& s, I& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Number) return detail::fail_type(s, kind, name());
    detail::Scalar met;
    if (!s.scalar(met)) return false;
    const Number& n = met.number;
    if (n.is_double()) {
      // Written as an integer it is one, only out of range (or "-0", which is 0).
      if (!n.written_as_integer()) return s.fail_invalid_type(met, name());
      if (n.f64() == 0) {
        out = 0;
        return true;
      }
    } else if (n.is_unsigned()) {
      if (n.u64() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u64());
        return true;
      }
    } else if constexpr (std::is_signed_v<I>) {
      if (n.i64() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(n.i64());
        return true;
      }
    }
    return s.fail(detail::invalid_value_text(detail::describe(met, s.options()), name()));
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static Value to_value(I v) { return Value(v); }
};

template <>
struct Codec<double> {
  template <class S>
  static bool read(S& s, double& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Number) return detail::fail_type(s, kind, "f64");
    detail::Scalar met;
    if (!s.scalar(met)) return false;
    out = met.number.as_double();
    return true;
  }
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v) { return Value(v); }
};

template <>
struct Codec<std::string> {
  template <class S>
  static bool read(S& s, std::string& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::String) return detail::fail_type(s, kind, "a string");
    detail::Scalar met;
    if (!s.scalar(met)) return false;
    out.assign(met.string);
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<Value> {
  template <class S>
  static bool read(S& s, Value& out) {
    return s.read_value(out);
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static bool read(S& s, std::optional<T>& out) {
    Kind kind;
    if constexpr (S::kind == detail::SourceKind::Text) {
      // Only "null" is looked at here; anything else is the inner type's to judge.
      if (s.peek_byte() != 'n') return Codec<T>::read(s, out.emplace());
      kind = Kind::Null;
    } else {
      s.peek_kind(kind);
    }
    if (kind == Kind::Null) {
      detail::Scalar met;
      if (!s.scalar(met)) return false;
      out.reset();
      return true;
    }
    return Codec<T>::read(s, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  template <class S>
  static bool read(S& s, std::vector<T, A>& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Array) return detail::fail_type(s, kind, "a sequence");
    if (!s.begin_array()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      bool more = false;
      if (!s.next_element(first, more)) return detail::unwind(s, Kind::Array);
      if (!more) return true;
      if constexpr (std::is_same_v<T, bool>) {
        bool item = false;
        if (!Codec<bool>::read(s, item)) return detail::unwind(s, Kind::Array);
        out.push_back(item);
      } else {
        if (!Codec<T>::read(s, out.emplace_back())) return detail::unwind(s, Kind::Array);
      }
    }
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static Value to_value(const std::vector<T, A>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(Codec<T>::to_value(item));
    return a;
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expecting() { return "an array of length " + std::to_string(N); }
  template <class S>
  static bool read(S& s, std::array<T, N>& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Array) return detail::fail_type(s, kind, expecting());
    if (!s.begin_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      bool more = false;
      if (!s.next_element(first, more)) return detail::unwind(s, Kind::Array);
      if (!more) return s.fail(detail::invalid_length_text(i, expecting()));
      if (!Codec<T>::read(s, out[i])) return detail::unwind(s, Kind::Array);
    }
    return s.end_array(N) || detail::unwind(s, Kind::Array);
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static Value to_value(const std::array<T, N>& v) {
    Array a;
    for (const auto& item : v) a.push_back(Codec<T>::to_value(item));
    return a;
  }
};

template <>
struct Codec<float> {
  template <class S>
  static bool read(S& s, float& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Number) return detail::fail_type(s, kind, "f32");
    detail::Scalar met;
    if (!s.scalar(met)) return false;
    out = static_cast<float>(met.number.as_double());
    return true;
  }
  static void write(Writer& w, float v) { w.f64(v); }
  static Value to_value(float v) { return Value(static_cast<double>(v)); }
};

// Fixed-size heterogeneous arrays: [column, row] as std::pair or std::tuple.
template <class... T>
struct Codec<std::tuple<T...>> {
  using Tuple = std::tuple<T...>;
  static constexpr std::size_t N = sizeof...(T);
  static std::string expecting() { return "a tuple of size " + std::to_string(N); }
  template <class S>
  static bool read(S& s, Tuple& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Array) return detail::fail_type(s, kind, expecting());
    if (!s.begin_array()) return false;
    bool first = true;
    bool ok = read_from<0>(s, out, first);
    if (!ok) return detail::unwind(s, Kind::Array);
    return s.end_array(N) || detail::unwind(s, Kind::Array);
  }
  static void write(Writer& w, const Tuple& v) {
    w.begin_array();
    std::apply([&](const auto&... item) { (Codec<std::decay_t<decltype(item)>>::write(w, item), ...); }, v);
    w.end_array();
  }
  static Value to_value(const Tuple& v) {
    Array a;
    std::apply([&](const auto&... item) { (a.push_back(Codec<std::decay_t<decltype(item)>>::to_value(item)), ...); }, v);
    return a;
  }

 private:
  template <std::size_t I, class S>
  static bool read_from(S& s, Tuple& out, bool& first) {
    if constexpr (I == N) {
      return true;
    } else {
      bool more = false;
      if (!s.next_element(first, more)) return false;
      if (!more) return s.fail(detail::invalid_length_text(I, expecting()));
      if (!Codec<std::tuple_element_t<I, Tuple>>::read(s, std::get<I>(out))) return false;
      return read_from<I + 1>(s, out, first);
    }
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class S>
  static bool read(S& s, std::pair<A, B>& out) {
    std::tuple<A, B> t;
    if (!Codec<std::tuple<A, B>>::read(s, t)) return false;
    out = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    return true;
  }
  static void write(Writer& w, const std::pair<A, B>& v) { Codec<std::tuple<A, B>>::write(w, std::tuple<A, B>(v)); }
  static Value to_value(const std::pair<A, B>& v) { return Codec<std::tuple<A, B>>::to_value(std::tuple<A, B>(v)); }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using Map = std::map<std::string, T, C, A>;
  template <class S>
  static bool read(S& s, Map& out) {
    Kind kind;
    if (!s.peek_kind(kind)) return false;
    if (kind != Kind::Object) return detail::fail_type(s, kind, "a map");
    if (!s.begin_object()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!s.next_key(first, more, key)) return detail::unwind(s, Kind::Object);
      if (!more) return true;
      T& slot = out[std::string(key)];
      slot = T{};
      if (!s.colon() || !Codec<T>::read(s, slot)) return detail::unwind(s, Kind::Object);
    }
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [name, item] : v) {
      w.key(name);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
  static Value to_value(const Map& v) {
    Object o;
    for (const auto& [name, item] : v) o.emplace(name, Codec<T>::to_value(item));
    return o;
  }
};

template <described_record R>
struct Codec<R> {
  template <class S>
  static bool read(S& s, R& out) {
    return detail::description<R>().read(s, out);
  }
  static void write(Writer& w, const R& v) {
    w.begin_object();
    detail::description<R>().write_members(w, v);
    w.end_object();
  }
  static Value to_value(const R& v) {
    Object o;
    detail::description<R>().add_members(o, v);
    return o;
  }
};

template <described_enum E>
struct Codec<E> {
  template <class S>
  static bool read(S& s, E& out) {
    return detail::description<E>().read(s, out);
  }
  static void write(Writer& w, E v) { w.string(detail::description<E>().name(v)); }
  static Value to_value(E v) { return Value(std::string(detail::description<E>().name(v))); }
};

template <described_variant V>
struct Codec<V> {
  template <class S>
  static bool read(S& s, V& out) {
    return detail::description<V>().read(s, out);
  }
  static void write(Writer& w, const V& v) { detail::description<V>().write(w, v); }
  static Value to_value(const V& v) { return detail::description<V>().to_value(v); }
};

// ---------------------------------------------------------------- entry points

// Reads one JSON text as a T; only white space may follow it.
template <class T>
[[nodiscard]] Result<T> read(std::string_view text, const ReadOptions& options = {}) {
  detail::TextSource s(text, options);
  T out{};
  if (!Codec<T>::read(s, out)) {
    // A fault in a variant's buffered members: placed where reading stopped.
    s.place_unplaced(Kind::Null);
    return std::unexpected(s.take_error());
  }
  if (!s.finish()) return std::unexpected(s.take_error());
  return out;
}

// Reads a parsed value as a T (faults carry no place).
template <class T>
[[nodiscard]] Result<T> from_value(const Value& value, const ReadOptions& options = {}) {
  detail::ValueSource s(value, options);
  T out{};
  if (!Codec<T>::read(s, out)) return std::unexpected(s.take_error());
  return out;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string write_compact(const T& v, DoubleForm doubles = DoubleForm::Document) {
  std::string out;
  Writer w(out, {.style = Style::Compact, .doubles = doubles});
  Codec<T>::write(w, v);
  return out;
}

template <class T>
std::string write_pretty(const T& v, DoubleForm doubles = DoubleForm::Document) {
  std::string out;
  Writer w(out, {.style = Style::Pretty, .doubles = doubles});
  Codec<T>::write(w, v);
  return out;
}

// The name of an enum value, and the value of a name, as the enum's
// description gives them ("" and none when not listed).
template <described_enum E>
std::string_view enum_name(E value) {
  return detail::description<E>().name(value);
}
template <described_enum E>
std::optional<E> enum_from_name(std::string_view name) {
  if (const E* value = detail::description<E>().find(name)) return *value;
  return std::nullopt;
}

// A record as a general value: its objects list their members in byte order.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace tessaline::json
