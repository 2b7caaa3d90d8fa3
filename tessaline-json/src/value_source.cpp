// Reading typed records from a parsed value, and from buffered members.

#include "tessaline/json/detail/source.hpp"

namespace tessaline::json::detail {

// Containers are reported by kind alone. Only the field for that kind is written, so the rest of
// out keeps what the caller had; for a number, text left in string would be taken as its digits by
// describe.
bool ValueSource::scalar(Scalar& out) {
  out.kind = current_->kind();
  switch (out.kind) {
    case Kind::Bool:
      out.boolean = current_->as_bool();
      break;
    case Kind::Number:
      out.number = current_->as_number();
      break;
    case Kind::String:
      out.string = current_->as_string();
      break;
    default:
      break;
  }
  return true;
}

// The current value must already be known to be an array. Its frame stays on the stack until
// next_element runs out or end_array closes it.
bool ValueSource::begin_array() {
  Frame f;
  f.array = &current_->as_array();
  stack_.push_back(f);
  return true;
}

// Makes the next element current, ready for scalar or a nested begin call. At the end it pops the
// frame itself, so end_array must not follow a call that set more to false.
bool ValueSource::next_element(bool& first, bool& more) {
  first = false;
  Frame& f = stack_.back();
  if (f.index < f.array->size()) {
    current_ = &(*f.array)[f.index++];
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

// For callers that stop without asking next_element for the end. Leftover elements are an error:
// stopping after 2 of 3 gives "invalid length 3, expected fewer elements in array".
bool ValueSource::end_array(std::size_t) {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (f.index < f.array->size()) return fail(invalid_length_text(f.array->size(), "fewer elements in array"));
  return true;
}

bool ValueSource::begin_object() {
  Frame f;
  const Object& o = current_->as_object();
  f.member = o.begin();
  f.end = o.end();
  stack_.push_back(f);
  return true;
}

// Hands out the name and makes the member's value current in one step. The iterator advances at
// once, so a caller that doesn't read the value still gets the following member next time.
bool ValueSource::next_key(bool& first, bool& more, std::string_view& key) {
  first = false;
  Frame& f = stack_.back();
  if (f.member != f.end) {
    key = f.member->first;
    current_ = &f.member->second;
    ++f.member;
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

// Valid only while the object itself is current, so before next_key moves on to a member's value.
std::size_t ValueSource::current_members() const { return current_->as_object().size(); }

// Place 0, 0 makes Error::text leave out the position. The false result lets callers return
// fail(...) directly.
bool ValueSource::fail(std::string message) {
  error_ = Error{std::move(message), 0, 0};
  return false;
}

bool ValueSource::fail_invalid_type(const Scalar& met, std::string_view expected) {
  return fail(invalid_type_text(describe(met, options_), expected));
}

bool ValueSource::fail_invalid_type(Kind container, std::string_view expected) {
  return fail(invalid_type_text(describe_kind(container, options_), expected));
}

// Copies the fields whatever the kind, so a number brings along the text in string, from which
// describe can show its digits.
bool ContentSource::scalar(Scalar& out) {
  out.kind = current_->kind;
  out.boolean = current_->boolean;
  out.number = current_->number;
  out.string = current_->string;
  return true;
}

bool ContentSource::begin_array() {
  stack_.push_back(Frame{current_, 0});
  return true;
}

bool ContentSource::next_element(bool& first, bool& more) {
  first = false;
  Frame& f = stack_.back();
  if (f.index < f.content->items.size()) {
    current_ = &f.content->items[f.index++];
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

// Here the message names how many elements the caller took: 2 of 3 read gives "invalid length 3,
// expected 2 elements in sequence", with the singular for 1.
bool ContentSource::end_array(std::size_t consumed) {
  const Frame f = stack_.back();
  stack_.pop_back();
  const std::size_t total = f.content->items.size();
  if (f.index < total) {
    return fail(invalid_length_text(total, std::to_string(consumed) +
                                               (consumed == 1 ? " element in sequence" : " elements in sequence")));
  }
  return true;
}

bool ContentSource::begin_object() {
  stack_.push_back(Frame{current_, 0});
  return true;
}

// One index serves names and items alike. Members come in stored order with repeated names intact,
// since nothing is merged here.
bool ContentSource::next_key(bool& first, bool& more, std::string_view& key) {
  first = false;
  Frame& f = stack_.back();
  if (f.index < f.content->names.size()) {
    key = f.content->names[f.index];
    current_ = &f.content->items[f.index];
    ++f.index;
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

bool ContentSource::fail(std::string message) {
  error_ = Error{std::move(message), 0, 0};
  return false;
}

bool ContentSource::fail_invalid_type(const Scalar& met, std::string_view expected) {
  return fail(invalid_type_text(describe(met, options_), expected));
}

bool ContentSource::fail_invalid_type(Kind container, std::string_view expected) {
  return fail(invalid_type_text(describe_kind(container, options_), expected));
}

}  // namespace tessaline::json::detail
