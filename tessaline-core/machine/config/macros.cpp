/*
 * Lists, finds, creates, changes and deletes the macros held in the configuration document.
 * Lookups, changes and deletions by id first run ensure_macro_ids, which takes and releases the
 * lock itself and so must come before the caller's own hold. Reads then work on the copy it
 * returns, while changes lock again and search the live array, since it may have changed in
 * between. Each change is saved under the hold that made it and undone under that same hold if the
 * save fails, so memory does not keep a change reported as failed.
 */
#include "machine/config/macros.hpp"

#include "logging/logging.hpp"
#include "uuid.hpp"

#include <tessaline/json/writer.hpp>

#include <algorithm>

namespace tessaline::machine {
namespace {

const Logger& macros_log() {
    static const Logger log = log_target("tessaline_core::machine::macros");
    return log;
}

bool has_usable_id(const json::Value& macro) {
    const json::Value* id = macro.find("id");
    return id && id->is_string() && !id->as_string().empty();
}

// Elements that are neither objects nor null cannot take an id; they are kept
// as they are, and not counted, so that listing never rewrites the file.
bool lacks_id(const json::Value& macro) {
    return macro.is_null() || (macro.is_object() && !has_usable_id(macro));
}

// The result points into `body` and is valid only as long as that is.
const json::Value* non_empty_text(const json::Value& body, std::string_view name) {
    const json::Value* member = body.find(name);
    return member && member->is_string() && !member->as_string().empty() ? member : nullptr;
}

// The macro's new text for a member: a text as sent, another value as its
// JSON text, and null or absent keeps the current text.
std::string changed_text(const json::Value& body, const json::Value& macro, std::string_view name) {
    // An empty text is taken as given, so an update can blank a name or content that create_macro
    // would have refused. A given true becomes the text "true".
    if (const json::Value* given = body.find(name); given && !given->is_null()) {
        return given->is_string() ? given->as_string() : json::write_value(*given);
    }
    // A current value that is not a text counts as empty, so an update that leaves the member out
    // stores "" in its place.
    const json::Value* current = macro.find(name);
    return current && current->is_string() ? current->as_string() : std::string();
}

// The pointer goes into the array itself: it must not be used after elements are added or removed,
// or after the lock guarding a live array is released.
json::Value* first_with_id(json::Array& macros, std::string_view id) {
    for (auto& macro : macros) {
        const json::Value* own = macro.find("id");
        if (own && own->is_string() && own->as_string() == id) return &macro;
    }
    return nullptr;
}

}  // namespace

json::Array ensure_macro_ids(MachineConfigStore& store) {
    // The common case needs no write, so a first pass only looks. Its hold ends with the inner
    // block, because locking again while it lasts would deadlock.
    bool lacking = false;
    {
        auto held = store.lock();
        const auto& macros = held.config().macros;
        lacking = std::any_of(macros.begin(), macros.end(), lacks_id);
    }
    if (lacking) {
        auto held = store.lock();
        for (auto& macro : held.config().macros) {
            // Tested again, since the macros may have changed between the two holds.
            if (lacks_id(macro)) macro["id"] = new_uuid_v4();
        }
        // The ids are not taken back on failure. Later calls find nothing lacking and do not
        // retry, but the next successful save of any change writes them, as it writes the whole
        // document.
        if (auto saved = held.save(); !saved) {
            macros_log()->warn("cannot keep the ids given to macros: {}", saved.error().chain());
        }
    }
    return store.lock().config().macros;
}

json::Object macro_record_json(const json::Value& macro) {
    json::Object record;
    for (const std::string_view name : {"content", "id", "mtime", "name"}) {
        if (const json::Value* member = macro.find(name); member && !member->is_null()) {
            record.emplace(std::string(name), *member);
        }
    }
    return record;
}

json::Value list_macros(MachineConfigStore& store) {
    json::Array records;
    for (const auto& macro : ensure_macro_ids(store)) records.emplace_back(macro_record_json(macro));
    json::Object out;
    out.emplace("records", std::move(records));
    return out;
}

MacroResult<json::Object> find_macro(MachineConfigStore& store, std::string_view id) {
    // A local copy, so the search and the record need no lock; the record copies its members out
    // before this array goes away.
    json::Array macros = ensure_macro_ids(store);
    if (const json::Value* macro = first_with_id(macros, id)) return macro_record_json(*macro);
    return std::unexpected(MacroError{MacroErrorKind::NotFound, {}});
}

MacroResult<> create_macro(const MacroContext& context, const json::Value& body) {
    // The name is checked before the content, so a body without either reports NameEmpty.
    const bool has_members = body.is_object() && !body.as_object().empty();
    const json::Value* name = has_members ? non_empty_text(body, "name") : nullptr;
    if (!name) return std::unexpected(MacroError{MacroErrorKind::NameEmpty, {}});
    const json::Value* content = non_empty_text(body, "content");
    if (!content) return std::unexpected(MacroError{MacroErrorKind::ContentEmpty, {}});

    json::Object macro;
    macro.emplace("content", *content);
    // Born with an id, the new macro needs no ensure_macro_ids beforehand.
    macro.emplace("id", new_uuid_v4());
    macro.emplace("mtime", context.clock());
    macro.emplace("name", *name);

    auto held = context.store.lock();
    auto& macros = held.config().macros;
    macros.emplace_back(std::move(macro));
    if (auto saved = held.save(); !saved) {
        // The lock is still held, so the last element is surely the one just added.
        macros.pop_back();
        return std::unexpected(MacroError{MacroErrorKind::SaveFailed, saved.error().chain()});
    }
    return {};
}

MacroResult<> update_macro(const MacroContext& context, std::string_view id, const json::Value& body) {
    ensure_macro_ids(context.store);
    // Read before the hold, as the lock is not kept while calling out.
    const std::int64_t now = context.clock();

    // Found and changed under one hold, so that a macro removed meanwhile is
    // not found rather than silently left unchanged.
    auto held = context.store.lock();
    json::Value* macro = first_with_id(held.config().macros, id);
    if (!macro) return std::unexpected(MacroError{MacroErrorKind::NotFound, {}});
    // The whole macro is kept, so that undoing also removes members the change adds, such as an
    // mtime it did not have.
    json::Value previous = *macro;
    // Both texts are worked out while the macro is unchanged. A body of {"content": "G0 X0"} keeps
    // the name and replaces content and mtime.
    std::string name = changed_text(body, *macro, "name");
    std::string content = changed_text(body, *macro, "content");
    (*macro)["name"] = std::move(name);
    (*macro)["content"] = std::move(content);
    (*macro)["mtime"] = now;
    if (auto saved = held.save(); !saved) {
        *macro = std::move(previous);
        return std::unexpected(MacroError{MacroErrorKind::SaveFailed, saved.error().chain()});
    }
    return {};
}

MacroResult<> delete_macro(MachineConfigStore& store, std::string_view id) {
    ensure_macro_ids(store);

    auto held = store.lock();
    json::Array& macros = held.config().macros;
    // Unlike find_macro and update_macro, which stop at the first match, this applies to
    // duplicates as well: two macros sharing an id go together.
    const auto has_id = [id](const json::Value& macro) {
        const json::Value* own = macro.is_object() ? macro.find("id") : nullptr;
        return own && own->is_string() && own->as_string() == id;
    };
    // Checked first, so an unknown id causes neither a copy nor a save.
    if (std::none_of(macros.begin(), macros.end(), has_id)) {
        return std::unexpected(MacroError{MacroErrorKind::NotFound, {}});
    }
    // The whole array is copied because the removed macros may have stood anywhere; putting it
    // back restores their positions too.
    json::Array previous = macros;
    std::erase_if(macros, has_id);
    if (auto saved = held.save(); !saved) {
        macros = std::move(previous);
        return std::unexpected(MacroError{MacroErrorKind::SaveFailed, saved.error().chain()});
    }
    return {};
}

}  // namespace tessaline::machine
