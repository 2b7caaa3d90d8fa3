/*
 * Expands bracketed expressions in macro lines and runs assignment statements against a context of
 * named variables. Both parse their text and evaluate the result, and both treat two sorts of
 * failure differently: Invalid is tolerated where possible, while a broken limit refuses the whole
 * line or statement with a message. An assignment first turns its target into a list of keys, then
 * computes the value, then stores it along those keys, where the size of all variables together is
 * checked. A work counter is passed by reference through the evaluations of one line or statement,
 * so their cost adds up.
 */
#include "cnc/gcode/expression.hpp"

#include <charconv>
#include <utility>

#include "expression/measure.hpp"

namespace cnc::gcode {

using namespace expression_detail;

namespace {

// Keeps messages short and on one line, whatever the expression holds.
std::string quoted_for_message(std::string_view text) {
    constexpr std::size_t kShown = 60;
    std::string out;
    std::size_t i = 0;
    // One byte is added per round, so the shown part has at most 60 bytes and the whole message
    // part at most 63 with the dots.
    for (; i < text.size() && out.size() < kShown; ++i) {
        const char c = text[i];
        out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    if (i < text.size()) {
        // Do not cut a character in half.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        // With the continuation bytes gone, a byte from 0xC0 up is the lead of the character just
        // removed and must go too. A complete character at the cut is dropped as well, which costs
        // one character but needs no length check.
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
        out += "...";
    }
    return out;
}

// The last return serves every failure not named above it, so callers must sort out Invalid first,
// or it would be reported as a size limit.
std::string limit_reason(ExpressionFailure failure) {
    if (failure == ExpressionFailure::NestingLimit) {
        return "it nests deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    }
    if (failure == ExpressionFailure::WorkLimit) {
        return "the values it computes add up to more than " + std::to_string(kMaxEvaluationUnits) + " bytes";
    }
    return "its value is larger than " + std::to_string(kMaxValueUnits) + " bytes";
}

std::unexpected<ExpressionError> refuse(std::string message) {
    return std::unexpected(ExpressionError{std::move(message)});
}

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// "0", or ASCII digits without a leading zero; the value saturates.
std::optional<std::uint64_t> array_index_key(std::string_view key) {
    // Refuses "" and "07", which must stay plain property names: "07" and "7" are different keys.
    if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // The division tests for overflow before multiplying. Once at UINT64_MAX the value stays
        // there, so a huge index cannot wrap round to a small valid one.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

}  // namespace

std::expected<std::string, ExpressionError> substitute_expressions(std::string_view line,
                                                                   const ExpressionContext& context) {
    std::string result;
    std::size_t scan = 0;
    // Shared by the brackets, so that a line of many brackets that each copy
    // a large variable is bounded as a whole.
    std::size_t units = 0;
    while (true) {
        // Everything from scan up to this bracket is ordinary text and is copied before the
        // bracket is handled; scan marks the first byte not yet dealt with.
        const std::size_t open = line.find('[', scan);
        if (open == std::string_view::npos) {
            result.append(line.substr(scan));
            break;
        }
        // Takes the nearest "]", without counting nested brackets: in "[a[0]]" the source is
        // "a[0".
        const std::size_t close = line.find(']', open + 1);
        if (close == std::string_view::npos) {
            // No "]" follows, so no later "[" has one either: the rest is
            // ordinary text. Looking again from every "[" would take time
            // quadratic in the line's length.
            result.append(line.substr(scan));
            break;
        }
        if (close == open + 1) {
            // An empty pair: the "[" is ordinary text.
            result.append(line.substr(scan, open + 1 - scan));
            scan = open + 1;
            continue;
        }
        result.append(line.substr(scan, open - scan));
        const std::string_view source = line.substr(open + 1, close - open - 1);
        const std::string_view written = line.substr(open, close - open + 1);
        scan = close + 1;

        auto expr = parse_expression(source);
        // Text that is merely not an expression stays in the line as written, brackets included,
        // since brackets may also be plain text there. Only a broken limit refuses the line.
        if (!expr && expr.error() != ExpressionFailure::Invalid) {
            return refuse("cannot expand [" + quoted_for_message(source) + "]: " + limit_reason(expr.error()));
        }
        if (!expr) {
            result.append(written);
            continue;
        }
        auto value = evaluate(*expr, context, units);
        if (!value && value.error() != ExpressionFailure::Invalid) {
            return refuse("cannot expand [" + quoted_for_message(source) + "]: " + limit_reason(value.error()));
        }
        // An undefined value is treated like a failed evaluation: the bracket is left as written
        // instead of printing the word "undefined".
        if (!value || value->is_undefined()) {
            result.append(written);
            continue;
        }
        const std::string text = value_to_string(*value);
        // A line break would turn one macro line into several lines for the
        // controller, the later ones never checked as macro lines.
        if (holds_line_break(text)) {
            return refuse("cannot expand [" + quoted_for_message(source) + "]: its value holds a line break");
        }
        // Checked before appending, so an expanded value never takes the result past the bound.
        if (result.size() + text.size() > kMaxValueUnits) {
            return refuse("cannot expand [" + quoted_for_message(source) + "]: the line would be longer than " +
                          std::to_string(kMaxValueUnits) + " bytes");
        }
        result.append(text);
    }
    return result;
}

namespace {

// As resolve_target_path; a key refused by a bound (not merely failing) is
// reported in `refused`.
std::vector<std::string> resolve_path(const Expr& target, const ExpressionContext& context, std::size_t& units,
                                      ExpressionFailure& refused) {
    // The recursion ends at the variable's name, which becomes the first key. The target a.b[1 +
    // 1] gives "a", "b", "2".
    if (target.kind == Expr::Kind::Identifier) return {target.text};
    if (target.kind != Expr::Kind::Member) return {};
    std::vector<std::string> path = resolve_path(target.children[0], context, units, refused);
    // A dotted name is used as it stands, while a computed key is evaluated and turned into a
    // string, so a[1] and a["1"] give the same path.
    if (!target.computed) {
        path.push_back(target.text);
    } else {
        auto key = evaluate(target.children[1], context, units);
        // A broken limit is only noted here and the path is still completed, so the caller must
        // look at refused before using the path.
        if (!key && key.error() != ExpressionFailure::Invalid) refused = key.error();
        path.push_back(key ? value_to_string(*key) : std::string("undefined"));
    }
    return path;
}

}  // namespace

// Gives the path a work counter of its own and drops any refusal, so a key that broke a limit
// appears as "undefined". execute_statement() calls resolve_path() directly because it has to
// report that case.
std::vector<std::string> resolve_target_path(const Expr& target, const ExpressionContext& context) {
    std::size_t units = 0;
    ExpressionFailure refused = ExpressionFailure::Invalid;
    return resolve_path(target, context, units, refused);
}

std::expected<void, ExpressionError> store_at_path(ExpressionContext& context, std::span<const std::string> keys,
                                                   Value value) {
    // An empty path names no variable; nothing is stored and this counts as success.
    if (keys.empty()) return {};
    const std::string& name = keys[0];
    Value root;
    if (keys.size() == 1) {
        root = std::move(value);
    } else {
        // Work on a copy so that a refused store leaves the variable as it was.
        if (const Value* existing = context_get(context, name)) root = *existing;
        // Moves down one level per key and always points into root, never into the context.
        Value* slot = &root;
        for (std::size_t k = 1; k < keys.size(); ++k) {
            const std::string& key = keys[k];
            const auto index = array_index_key(key);
            // A missing or plain value on the way is replaced by a container chosen by the key: an
            // array for an index, an object otherwise. Storing at a[2] when "a" is a number makes
            // "a" an array of three elements.
            if (!slot->is_array() && !slot->is_object()) {
                *slot = index ? Value::array({}) : Value::object({});
            }
            if (slot->is_array() && index) {
                Array& elements = slot->as_array();
                if (*index >= elements.size()) {
                    // Applies only when the array has to grow; an index inside the present size is
                    // accepted without it. Without this bound a single short statement could
                    // request a huge allocation.
                    if (*index >= kMaxArrayLength) {
                        return refuse("cannot store " + quoted_for_message(name) + "[" + quoted_for_message(key) +
                                      "]: an index assignment may grow an array to at most " +
                                      std::to_string(kMaxArrayLength) + " elements");
                    }
                    // The elements between the old end and the index are default values.
                    elements.resize(static_cast<std::size_t>(*index) + 1);
                }
                slot = &elements[static_cast<std::size_t>(*index)];
                continue;
            }
            if (slot->is_array()) {
                // An array given a key that is not an index becomes an object, keeping its
                // elements under their positions: [5, 6] with the key "x" turns into the keys "0",
                // "1" and "x".
                Object entries;
                Array& elements = slot->as_array();
                entries.reserve(elements.size());
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    // The elements are moved out before the slot is overwritten below; the
                    // reference to them is dead after that assignment.
                    entries.push_back({std::to_string(i), std::move(elements[i])});
                }
                *slot = Value::object(std::move(entries));
            }
            Object& entries = slot->as_object();
            Value* found = context_get(entries, key);
            if (!found) {
                entries.push_back({key, Value::undefined()});
                // Taken only after the push, since adding an entry may move the others in memory.
                found = &entries.back().value;
            }
            slot = found;
        }
        *slot = std::move(value);
    }

    // Bound the variable itself and all the variables together, so that a
    // macro cannot grow its context without limit line after line.
    const Measure own = measure_value(root);
    std::size_t total = own.units;
    if (own.ok()) {
        for (const auto& entry : context) {
            // The old value under this name is about to be replaced, so counting it would charge
            // the variable twice.
            if (entry.name == name) continue;
            // Each variable gets only what the earlier ones left over, so measuring can stop early
            // on a large context.
            const Measure other = measure_value(entry.value, kMaxValueDepth, kMaxValueUnits - total);
            if (!other.ok()) {
                // One above the bound, to make the test below refuse without knowing the exact
                // size.
                total = kMaxValueUnits + 1;
                break;
            }
            total += other.units;
        }
    }
    // Tested ahead of the size, so that a value nested too deeply is reported for its depth.
    if (own.too_deep) {
        return refuse("cannot store " + quoted_for_message(name) + ": its value nests deeper than " +
                      std::to_string(kMaxValueDepth) + " levels");
    }
    if (!own.ok() || total > kMaxValueUnits) {
        return refuse("cannot store " + quoted_for_message(name) + ": the variables would take more than " +
                      std::to_string(kMaxValueUnits) + " bytes");
    }
    // The context changes only here, after every check has passed.
    context_set_str(context, name, std::move(root));
    return {};
}

// Runs the assignments of a statement from left to right, each stored before the next is
// evaluated, so in "a = 1, b = a" the second sees the new value. If a later one is refused, those
// already stored remain.
std::expected<void, ExpressionError> execute_statement(std::string_view statement, ExpressionContext& context) {
    auto parsed = parse_expression(statement);
    if (!parsed) {
        if (parsed.error() != ExpressionFailure::Invalid) {
            return refuse("cannot run the statement " + quoted_for_message(statement) + ": " +
                          limit_reason(parsed.error()));
        }
        return refuse("cannot parse the statement " + quoted_for_message(statement));
    }
    const Expr& root = *parsed;
    // A single expression is viewed as a list of one, so the loop serves both forms. The span
    // points into the parsed tree, which outlives the loop.
    std::span<const Expr> items(&root, 1);
    std::size_t units = 0;  // shared by the items, as by the brackets of a line
    if (root.kind == Expr::Kind::Sequence) items = root.children;

    for (const Expr& item : items) {
        // Items that are not assignments are skipped without being evaluated.
        if (item.kind != Expr::Kind::Assign) continue;
        const Expr& target = item.children[0];
        ExpressionFailure refused = ExpressionFailure::Invalid;
        // The keys are resolved before the right side is evaluated.
        const std::vector<std::string> path = resolve_path(target, context, units, refused);
        if (refused != ExpressionFailure::Invalid) {
            return refuse("cannot run the statement " + quoted_for_message(statement) + ": " + limit_reason(refused));
        }

        auto computed = evaluate(item.children[1], context, units);
        if (!computed && computed.error() != ExpressionFailure::Invalid) {
            return refuse("cannot run the statement " + quoted_for_message(statement) + ": " +
                          limit_reason(computed.error()));
        }
        // A right side that merely fails to evaluate stores undefined; only a broken limit stops
        // the statement.
        Value value = computed ? std::move(*computed) : Value::undefined();

        if (item.text != "=") {
            auto current = evaluate(target, context, units);
            Expr combine;
            combine.kind = Expr::Kind::Binary;
            // Cuts the trailing "=" off the operator: in ">>>=" the last other character is at
            // index 2, so the first 3 characters, ">>>", remain.
            combine.text = item.text.substr(0, item.text.find_last_not_of('=') + 1);
            combine.children.resize(2);
            combine.children[0].kind = Expr::Kind::Literal;
            // Both operands go in as literals, already computed, so the combination does not
            // evaluate the right side a second time.
            combine.children[0].literal = current ? std::move(*current) : Value::undefined();
            combine.children[1].kind = Expr::Kind::Literal;
            combine.children[1].literal = std::move(value);
            auto combined = evaluate(combine, context, units);
            if (!combined && combined.error() != ExpressionFailure::Invalid) {
                return refuse("cannot run the statement " + quoted_for_message(statement) + ": " +
                              limit_reason(combined.error()));
            }
            value = combined ? std::move(*combined) : Value::undefined();
        }

        // A refused store ends the statement with the store's own message.
        if (auto stored = store_at_path(context, path, std::move(value)); !stored) return stored;
    }
    return {};
}

}  // namespace cnc::gcode
