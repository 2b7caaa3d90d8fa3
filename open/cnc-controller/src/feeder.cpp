#include "cnc/controller/controller.hpp"

#include "homing_cycle.hpp"

#include "cnc/gcode/expression.hpp"
#include "cnc/gcode/gcode.hpp"
#include "cnc/gcode/js.hpp"
#include "cnc/gcode/unicode_text.hpp"

#include <algorithm>
#include <cmath>

namespace cnc::controller {

using gcode::ExpressionContext;
using gcode::Value;

FeederSnapshot feeder_status(const Feeder& feeder) {
    return FeederSnapshot{feeder.hold_reason, feeder.queue.size(), feeder.hold_reason.has_value(), feeder.pending};
}

void feeder_hold(Feeder& feeder, HoldReason reason) {
    if (!feeder.hold_reason) feeder.hold_reason = std::move(reason);
}

namespace {

constexpr std::string_view kNotConnected = "The machine is not connected.";
constexpr std::string_view kInAlarm = "The machine is in alarm.";

bool run_has_queued(const Controller& c, std::uint64_t run) {
    return std::any_of(c.feeder.queue.begin(), c.feeder.queue.end(),
                       [run](const FeedItem& item) { return item.run == run; });
}

void record_run_error(Controller& c, std::uint64_t run, std::string error) {
    for (const auto& [id, text] : c.run_errors) {
        if (id == run) return;  // the first error is the one reported
    }
    c.run_errors.emplace_back(run, std::move(error));
}

std::optional<std::string> take_run_error(Controller& c, std::uint64_t run) {
    for (auto it = c.run_errors.begin(); it != c.run_errors.end(); ++it) {
        if (it->first != run) continue;
        std::string error = std::move(it->second);
        c.run_errors.erase(it);
        return error;
    }
    return std::nullopt;
}

void note_setting_answer(Controller& c, const InFlightLine& line, const std::optional<std::string>& error) {
    if (line.reply.kind != PendingReply::Kind::SettingsWrite || line.query.empty()) return;
    auto found = std::ranges::find(c.settings_writes, line.run, &SettingsWriteLines::run);
    if (found == c.settings_writes.end()) {
        c.settings_writes.push_back(SettingsWriteLines{line.run, {}, {}});
        found = std::prev(c.settings_writes.end());
    }
    if (error) {
        found->refused.emplace_back(line.query, *error);
    } else {
        found->written.push_back(line.query);
    }
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
    return out;
}

// A write of several lines of which the machine refused some: which ones,
// and which it took, since those have taken effect.
std::optional<std::string> settings_write_error(Controller& c, std::uint64_t run, std::optional<std::string> error) {
    const auto found = std::ranges::find(c.settings_writes, run, &SettingsWriteLines::run);
    if (found == c.settings_writes.end()) return error;
    SettingsWriteLines lines = std::move(*found);
    c.settings_writes.erase(found);
    if (lines.refused.empty() || lines.refused.size() + lines.written.size() < 2) return error;
    std::vector<std::string> refused;
    for (const auto& [line, why] : lines.refused) refused.push_back(line + " (" + why + ")");
    std::string text = "Not written: " + joined(refused) + ".";
    text += lines.written.empty() ? " Nothing was written." : " Written: " + joined(lines.written) + ".";
    return text;
}

// Completes the request of a run once its last line has been answered, or
// once it is known that it never will be. A request is answered exactly
// once, with the first error any of its lines met.
void complete_run(Controller& c, const PendingReply& reply, std::uint64_t run, std::optional<std::string> error,
                  bool answered_by_machine) {
    if (auto earlier = take_run_error(c, run)) error = std::move(earlier);
    switch (reply.kind) {
    case PendingReply::Kind::None: break;
    case PendingReply::Kind::SettingsWrite:
        // Read the settings back even after a failed line: the lines before
        // it have taken effect.
        if (answered_by_machine) enqueue_run(c, {"$$"}, PendingReply::none(), {});
        send_reply(c, reply.reply, settings_write_error(c, run, std::move(error)));
        break;
    case PendingReply::Kind::PlainReply: send_reply(c, reply.reply, std::move(error)); break;
    case PendingReply::Kind::ProbingStep: finish_probing(c, std::move(error)); break;
    }
}

// The last item of a run produced nothing to write: the run's request is
// answered with its last written line's reply, or at once when none of its
// lines waits for the machine.
void end_run_without_line(Controller& c, const FeedItem& item) {
    for (auto it = c.in_flight_replies.rbegin(); it != c.in_flight_replies.rend(); ++it) {
        if (it->run != item.run) continue;
        it->reply = item.reply;
        it->last_of_run = true;
        return;
    }
    complete_run(c, item.reply, item.run, std::nullopt, true);
}

// A fed line that can never be written: the rest of its run is dropped and
// its request answered with why; a run that nobody waits for holds the
// feeder with the error, so the user sees it and the lines queued after it
// do not run on as if nothing had happened.
void refuse_fed_line(Controller& c, const FeedItem& item, const std::string& why) {
    std::erase_if(c.feeder.queue, [&](const FeedItem& queued) { return queued.run == item.run; });
    std::erase_if(c.run_contexts, [&](const RunContext& entry) { return entry.run == item.run; });
    bool in_flight = false;
    for (auto it = c.in_flight_replies.rbegin(); it != c.in_flight_replies.rend(); ++it) {
        if (it->run != item.run) continue;
        it->reply = item.reply;
        it->last_of_run = true;
        record_run_error(c, item.run, why);
        in_flight = true;
        break;
    }
    if (!in_flight) complete_run(c, item.reply, item.run, why, false);
    if (c.probing) {
        feeder_reset(c, why);
        finish_probing(c, why);
        return;
    }
    if (item.reply.kind == PendingReply::Kind::None) feeder_hold(c.feeder, HoldReason{"", why, true});
}

std::optional<ExpressionContext> take_run_context(Controller& c, std::uint64_t run) {
    for (auto it = c.run_contexts.begin(); it != c.run_contexts.end(); ++it) {
        if (it->run != run) continue;
        ExpressionContext context = std::move(it->context);
        c.run_contexts.erase(it);
        return context;
    }
    return std::nullopt;
}

void adopt_global(Controller& c, const ExpressionContext& context) {
    const Value* global = gcode::context_get(context, "global");
    if (global && global->is_object()) c.global_store = global->as_object();
}

double number_or_zero(std::optional<double> x) {
    if (!x || std::isnan(*x) || *x == 0) return 0;
    return *x;
}

void set_positions(ExpressionContext& context, std::string_view prefix,
                   const std::optional<std::vector<std::string>>& position) {
    static constexpr std::string_view kLetters = "xyzabc";
    for (std::size_t i = 0; i < kLetters.size(); ++i) {
        std::optional<double> x;
        if (position && i < position->size()) x = gcode::parse_number_strict((*position)[i]);
        std::string name(prefix);
        name += kLetters[i];
        gcode::context_set(context, std::move(name), Value::number(number_or_zero(x)));
    }
}

Value modal_value(const ParserState& state, std::string_view group) {
    auto words = parser_state_words(state, group);
    if (!words || words->empty()) return Value::undefined();
    if (group == "coolant") {
        std::string joined;
        for (std::size_t i = 0; i < words->size(); ++i) {
            if (i) joined += '\n';
            joined += (*words)[i];
        }
        return Value::string(std::move(joined));
    }
    if (words->size() == 1) return Value::string(words->front());
    gcode::Array array;
    for (const std::string& word : *words) array.push_back(Value::string(word));
    return Value::array(std::move(array));
}

gcode::Object component_members(const std::vector<std::string>& values) {
    static constexpr std::string_view kLetters = "xyzabc";
    gcode::Object members;
    for (std::size_t i = 0; i < values.size() && i < kLetters.size(); ++i) {
        members.push_back(gcode::Entry{std::string(1, kLetters[i]), Value::string(values[i])});
    }
    return members;
}

Value parameter_value(const ParameterValue& value) {
    if (const auto* coordinates = std::get_if<CoordinatesValue>(&value)) {
        return Value::object(component_members(coordinates->values));
    }
    if (const auto* text = std::get_if<TextValue>(&value)) return Value::string(text->text);
    const auto& probe = std::get<ProbeValue>(value);
    gcode::Object members;
    members.push_back(gcode::Entry{"result", Value::number(probe.success ? 1 : 0)});
    for (auto& entry : component_members(probe.values)) members.push_back(std::move(entry));
    return Value::object(std::move(members));
}

bool has_m_word(const std::vector<gcode::Word>& words, double value) {
    return std::any_of(words.begin(), words.end(),
                       [value](const gcode::Word& word) { return word.letter == 'M' && word.number == value; });
}

}  // namespace

void enqueue_run(Controller& c, std::vector<std::string> lines, PendingReply reply, ExpressionContext context) {
    std::erase_if(c.run_contexts, [&](const RunContext& entry) { return !run_has_queued(c, entry.run); });
    std::uint64_t run = ++c.run_counter;
    c.run_contexts.push_back(RunContext{run, std::move(context)});
    std::vector<FeedItem> items;
    for (const std::string& text : lines) {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = text.find('\n', start);
            std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!gcode::trim_unicode_white_space(line).empty())
                items.push_back(FeedItem{reply, std::string(line), run, c.feed_owner});
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (items.empty()) {
        // Nothing to write, so nothing will answer: the request is done now.
        complete_run(c, reply, run, std::nullopt, false);
        return;
    }
    if (c.feeder.queue.empty()) c.feeder.pending = false;
    for (auto& item : items) c.feeder.queue.push_back(std::move(item));
    // A fed line still waiting for its answer is followed only when that
    // answer comes: lines queued back to back would otherwise go out
    // unanswered, one after the other, past the controller's receive buffer.
    if (!c.feeder.pending && c.in_flight_replies.empty()) feeder_pump(c);
}

void feeder_pump(Controller& c) {
    Feeder& feeder = c.feeder;
    // One fed line at a time: the next goes out when the machine has answered
    // the last (an answer that completes a request may itself queue a line).
    while (!feeder.hold_reason && !feeder.queue.empty() && c.in_flight_replies.empty()) {
        FeedItem item = std::move(feeder.queue.front());
        feeder.queue.pop_front();
        ExpressionContext context = take_run_context(c, item.run).value_or(ExpressionContext{});
        build_macro_context(c, context);
        auto text = expand_macro_line(c, item.line, true, context);
        adopt_global(c, context);
        // A run's items are queued together, so the rest of this one, if
        // any, is at the front.
        bool more_of_run = !feeder.queue.empty() && feeder.queue.front().run == item.run;
        if (more_of_run) c.run_contexts.push_back(RunContext{item.run, std::move(context)});
        if (!text) {
            refuse_fed_line(c, item, text.error());
            continue;
        }
        if (text->empty()) {
            if (!more_of_run) end_run_without_line(c, item);
            continue;
        }
        feeder.pending = true;
        if (!c.active()) {
            // Nothing will ever answer a line that was not written.
            if (item.reply.kind != PendingReply::Kind::None) {
                if (more_of_run) {
                    record_run_error(c, item.run, std::string(kNotConnected));
                } else {
                    complete_run(c, item.reply, item.run, std::string(kNotConnected), false);
                }
            }
            // No answer will come to pump the next line: take them all now.
            continue;
        } else if (c.machine.status.state == "Alarm") {
            // The line is dropped with the rest; its request is answered too.
            feeder.queue.push_front(std::move(item));
            feeder_reset(c, kInAlarm);
            finish_probing(c, std::string(kInAlarm));
        } else {
            std::string_view trimmed = gcode::trim_unicode_white_space(*text);
            if (!trimmed.empty()) {
                std::string line(trimmed);
                line += '\n';
                queue_output(c, line, WriteOrigin::Feeder);
                c.in_flight_replies.push_back(
                    InFlightLine{item.reply, item.run, !more_of_run, false,
                                 item.reply.kind == PendingReply::Kind::SettingsWrite ? std::string(trimmed) : std::string()});
            } else if (!more_of_run) {
                end_run_without_line(c, item);
            }
        }
        break;
    }
    if (feeder.queue.empty()) feeder.pending = false;
}

void feeder_reset(Controller& c, std::string_view why) {
    struct Dropped {
        std::uint64_t run;
        PendingReply reply;
    };
    std::vector<Dropped> dropped;
    auto add = [&](std::uint64_t run, const PendingReply& reply) {
        if (reply.kind == PendingReply::Kind::None) return;
        for (const Dropped& d : dropped) {
            if (d.run == run) return;
        }
        dropped.push_back(Dropped{run, reply});
    };
    // Lines already written wait for answers that, after a reset, may never
    // come or will be taken for someone else's.
    for (const InFlightLine& line : c.in_flight_replies) {
        if (line.last_of_run) add(line.run, line.reply);
    }
    for (const FeedItem& item : c.feeder.queue) add(item.run, item.reply);
    // Taken for the answer to a program line, a late answer would let the
    // sender overfill the controller's receive buffer.
    const Sender& sender = c.sender;
    const std::uint64_t ahead =
        c.workflow != WorkflowState::Idle && sender.sent > sender.received ? sender.sent - sender.received : 0;
    // The machine answers "$H" once its cycle is over and holds what comes
    // meanwhile behind it (a program started or resumed runs after the
    // cycle): emptying the feeder does not end the cycle, so its wait stays,
    // and the answers of dropped lines after it come after its own.
    std::deque<InFlightLine> kept;
    for (const InFlightLine& line : c.in_flight_replies) {
        if (is_homing_cycle(line)) {
            kept.push_back(line);
        } else {
            c.dropped_fed_lines.push_back(ahead + kept.size());
        }
    }
    // Lines never written are told as they were queued, so that whoever sent
    // them knows they did not run and will not run later.
    if (!c.feeder.queue.empty()) {
        event::FeederDropped told{std::string(why), {}};
        for (const FeedItem& item : c.feeder.queue) told.lines.push_back(item.line);
        push_event(c, std::move(told));
    }
    c.feeder.queue.clear();
    c.feeder.hold_reason.reset();
    c.feeder.pending = false;
    c.in_flight_replies = std::move(kept);
    c.run_contexts.clear();
    for (const Dropped& d : dropped) complete_run(c, d.reply, d.run, std::string(why), false);
    c.run_errors.clear();
    c.settings_writes.clear();
}

void feeder_drop_owner(Controller& c, std::string_view owner, std::string_view why) {
    if (owner.empty()) return;
    struct Dropped {
        std::uint64_t run;
        PendingReply reply;
    };
    std::vector<Dropped> runs;
    event::FeederDropped told{std::string(why), {}};
    for (const FeedItem& item : c.feeder.queue) {
        if (item.owner != owner) continue;
        told.lines.push_back(item.line);
        if (runs.empty() || runs.back().run != item.run) runs.push_back(Dropped{item.run, item.reply});
    }
    if (runs.empty()) return;
    std::erase_if(c.feeder.queue, [&](const FeedItem& item) { return item.owner == owner; });
    for (const Dropped& d : runs) {
        std::erase_if(c.run_contexts, [&](const RunContext& entry) { return entry.run == d.run; });
        // A run whose line is still with the machine ends with that line's
        // answer, with why the rest never went.
        bool in_flight = false;
        for (auto it = c.in_flight_replies.rbegin(); it != c.in_flight_replies.rend(); ++it) {
            if (it->run != d.run) continue;
            it->reply = d.reply;
            it->last_of_run = true;
            record_run_error(c, d.run, std::string(why));
            in_flight = true;
            break;
        }
        if (!in_flight) complete_run(c, d.reply, d.run, std::string(why), false);
    }
    push_event(c, std::move(told));
    if (c.feeder.queue.empty()) {
        c.feeder.pending = false;
        // A hold of the dropped lines (their M0) holds nothing any more.
        c.feeder.hold_reason.reset();
    }
}

void forget_unanswered_lines(Controller& c, std::string_view why) {
    std::deque<InFlightLine> lines;
    lines.swap(c.in_flight_replies);
    c.dropped_fed_lines.clear();
    for (const InFlightLine& line : lines) {
        if (line.reply.kind == PendingReply::Kind::None) continue;
        if (line.last_of_run) {
            complete_run(c, line.reply, line.run, std::string(why), false);
        } else {
            record_run_error(c, line.run, std::string(why));
        }
    }
}

void finish_pending_reply(Controller& c, std::optional<std::string> error) {
    if (c.in_flight_replies.empty()) return;
    InFlightLine line = c.in_flight_replies.front();
    c.in_flight_replies.pop_front();
    note_setting_answer(c, line, error);
    if (!line.last_of_run) {
        if (error && line.reply.kind != PendingReply::Kind::None) record_run_error(c, line.run, std::move(*error));
        return;
    }
    complete_run(c, line.reply, line.run, std::move(error), true);
}

void build_macro_context(const Controller& c, ExpressionContext& context) {
    gcode::context_set(context, "global", Value::object(c.global_store));
    for (std::string_view name : {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"}) {
        double x = 0;
        if (const Value* held = gcode::context_get(context, name)) x = gcode::js_to_number(*held);
        gcode::context_set(context, std::string(name), Value::number(std::isnan(x) || x == 0 ? 0 : x));
    }
    const StatusReport& status = c.machine.status;
    set_positions(context, "mpos", status.machine_position);
    set_positions(context, "pos", status.work_position);
    gcode::Object modal;
    for (std::string_view group :
         {"motion", "wcs", "plane", "units", "distance", "feedrate", "program", "spindle", "coolant"}) {
        modal.push_back(gcode::Entry{std::string(group), modal_value(c.machine.parser_state, group)});
    }
    gcode::context_set(context, "modal", Value::object(std::move(modal)));
    std::optional<double> tool;
    if (c.machine.parser_state.tool) tool = gcode::parse_number_strict(*c.machine.parser_state.tool);
    gcode::context_set(context, "tool", Value::number(number_or_zero(tool)));
    gcode::Object params;
    for (const auto& [name, value] : c.machine.parameters) params.push_back(gcode::Entry{name, parameter_value(value)});
    gcode::context_set(context, "params", Value::object(std::move(params)));
}

std::expected<std::string, std::string> expand_macro_line(Controller& c, std::string_view line, bool from_feeder,
                                                          ExpressionContext& context) {
    const std::string_view trimmed = gcode::trim_unicode_white_space(line);
    if (auto macro = gcode::parse_macro_line(trimmed)) {
        switch (macro->kind) {
        case gcode::MacroLine::Kind::Message: {
            auto text = gcode::substitute_expressions(macro->text, context);
            c.pending_message = text ? std::move(*text) : macro->text;
            return std::string();
        }
        case gcode::MacroLine::Kind::Wait: {
            std::string message = c.pending_message ? std::move(*c.pending_message) : std::string(trimmed);
            c.pending_message.reset();
            if (!from_feeder && !c.sender.hold_reason) c.sender.hold_reason = HoldReason{"%wait", std::move(message), false};
            return gcode::wait_to_dwell(macro->text);
        }
        case gcode::MacroLine::Kind::Statement:
            (void)gcode::execute_statement(macro->text, context);
            return std::string();
        }
    }

    auto substituted = gcode::substitute_expressions(trimmed, context);
    if (!substituted) return std::unexpected("Cannot expand the line " + std::string(trimmed) + ": " + substituted.error().message);
    std::string text = gcode::strip_comments(*substituted);
    if (text.find_first_of("\r\n") != std::string::npos) {
        return std::unexpected("Cannot send the line " + std::string(trimmed) + ": it would hold a line break.");
    }
    const auto words = gcode::tokenize_words(text);

    auto take_message = [&]() {
        std::string message = c.pending_message ? std::move(*c.pending_message) : std::string(trimmed);
        c.pending_message.reset();
        return message;
    };
    auto hold = [&](std::string_view code) {
        pause_for_stop(c, from_feeder, HoldReason{std::string(code), take_message(), false});
    };
    if (has_m_word(words, 0)) hold("M0");
    if (has_m_word(words, 1)) hold("M1");
    if (has_m_word(words, 6) && !std::holds_alternative<ToolChangePass>(c.tool_change_options)) {
        text = gcode::comment_out_tool_change(text);
        hold("M6");
        if (std::holds_alternative<ToolChangeSequence>(c.tool_change_options)) {
            // A program's tool change is the run's, not the app whose
            // request happened to pump the program on.
            std::string owner = from_feeder ? c.feed_owner : std::string();
            std::swap(owner, c.feed_owner);
            start_tool_change(c);
            std::swap(owner, c.feed_owner);
        }
    }
    if (!from_feeder && c.single_block && !text.empty()) {
        pause_workflow(c, HoldReason{"single-block", std::string(trimmed), false});
    }
    return text;
}

}  // namespace cnc::controller
