#pragma once
// The apps' G-code macros, kept in the machine configuration's macros member
// in the order they were added. Entries from older files or from .cncrc may
// lack members or hold others; they are kept as they are and only the rules
// here change them. Every lookup first gives an id to each macro without a
// usable one (a non-empty text), so that every macro can be addressed.

#include "error.hpp"
#include "machine/config/machine_config.hpp"
#include "time_text.hpp"

#include <tessaline/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessaline::machine {

struct MacroContext {
    MachineConfigStore& store;
    WallClock clock;  // for "mtime"
};

enum class MacroErrorKind : std::uint8_t { NameEmpty, ContentEmpty, NotFound, SaveFailed };

struct MacroError {
    MacroErrorKind kind;
    std::string cause;  // SaveFailed: why the configuration could not be saved
    friend bool operator==(const MacroError&, const MacroError&) = default;
};

template <typename T = void>
using MacroResult = std::expected<T, MacroError>;

// Gives a new id to every null element and every object without a usable
// "id", and saves once when it gave any (a failed save is logged and the ids
// stay in memory). Other elements are kept and left alone. Returns a copy of
// the macros.
json::Array ensure_macro_ids(MachineConfigStore& store);

// What the apps see of a macro: content, id, mtime and name, those present
// and not null, in that (key) order; other members are not shown.
json::Object macro_record_json(const json::Value& macro);

// {"records": the record of each macro, in stored order}.
json::Value list_macros(MachineConfigStore& store);

// The record of the first macro whose "id" is exactly `id`, after the ids
// are ensured.
MacroResult<json::Object> find_macro(MachineConfigStore& store, std::string_view id);

// A new macro from a body with a non-empty "name" and "content" (texts, not
// trimmed). A failed save takes it out again and is SaveFailed.
MacroResult<> create_macro(const MacroContext& context, const json::Value& body);

// New name and content texts (a non-text member as its JSON text; null or
// absent keeps the current text) and mtime for the first macro of that id,
// found and changed under one hold of the configuration lock. A failed save
// puts the macro back as it was and is SaveFailed.
MacroResult<> update_macro(const MacroContext& context, std::string_view id, const json::Value& body);

// Removes every object macro whose "id" is exactly `id`, keeping the others in
// their order; NotFound when there is none. A failed save puts them back and
// is SaveFailed.
MacroResult<> delete_macro(MachineConfigStore& store, std::string_view id);

}  // namespace tessaline::machine
