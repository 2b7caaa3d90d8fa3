/*
 * Turns parsed lines and their parts into text that googletest shows when a comparison fails. It
 * finds PrintTo by argument-dependent lookup, so the overloads must stay in the namespace of the
 * types they print. A line goes through the variant overload, which writes small kinds itself and
 * hands status reports and parser state to their own overloads; lists and optional fields pass
 * through the describe helpers.
 */
#pragma once
// Readable test failures for parsed lines.

#include "cnc/controller/dialect/grbl/parser.hpp"

#include <ostream>
#include <sstream>

namespace cnc::controller {

// Quotes each element, so {"G0", "G54"} becomes ["G0","G54"] and an empty list [] differs from a
// list of one empty string, [""]. Quotes inside an element are not escaped.
inline std::string describe_list(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + ("\"" + values[i] + "\"");
    return text + "]";
}

// An absent value prints as a bare none, while a present string is quoted, so the text "none"
// still looks different from no value.
template <typename T>
std::string describe_optional(const std::optional<T>& value) {
    if (!value) return "none";
    std::ostringstream out;
    // The choice must be made with if constexpr: vectors have no stream operator, so the plain
    // output branch would not compile for them.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) out << describe_list(*value);
    else if constexpr (std::is_same_v<T, std::vector<double>>) {
        out << "[";
        // Default stream precision gives six significant digits, so 1234.5678 prints as 1234.57
        // and two close but unequal values can look the same. A space follows the last number too.
        for (double v : *value) out << v << " ";
        out << "]";
    } else if constexpr (std::is_same_v<T, std::string>) out << '"' << *value << '"';
    else out << *value;
    return out.str();
}

inline void PrintTo(const StatusReport& r, std::ostream* os) {
    *os << "Status{state=\"" << r.state << "\" sub=" << r.sub_state << " mpos=" << describe_optional(r.machine_position)
        << " wpos=" << describe_optional(r.work_position) << " wco=" << describe_optional(r.work_offset)
        << " bf=" << describe_optional(r.planner_blocks) << " rx=" << describe_optional(r.rx_bytes)
        << " ln=" << describe_optional(r.line_number) << " feed=" << describe_optional(r.feed_rate)
        << " speed=" << describe_optional(r.spindle_speed) << " pins=\"" << r.pins << "\""
        << " ov=" << describe_optional(r.overrides) << " a=" << describe_optional(r.accessories)
        << " t=" << describe_optional(r.tool) << " sd=" << describe_optional(r.sd_card)
        << " h=" << describe_optional(r.homed) << "}";
}

inline void PrintTo(const ParserState& s, std::ostream* os) {
    *os << "ParserState{";
    for (const auto& g : s.groups) *os << g.name << "=" << describe_list(g.words) << " ";
    *os << "F=" << describe_optional(s.feed) << " S=" << describe_optional(s.spindle) << " T=" << describe_optional(s.tool)
        << "}";
}

inline void PrintTo(const GrblLine& line, std::ostream* os) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A kind of line that no branch names still compiles and prints as Other, so a new
            // alternative needs its own branch here to be readable.
            if constexpr (std::is_same_v<T, OkLine>) *os << "Ok";
            else if constexpr (std::is_same_v<T, ErrorLine>) *os << "Error{\"" << v.text << "\" " << describe_optional(v.code) << "}";
            else if constexpr (std::is_same_v<T, AlarmLine>) *os << "Alarm{\"" << v.text << "\" " << describe_optional(v.code) << "}";
            else if constexpr (std::is_same_v<T, StatusLine>) PrintTo(*v.report, os);
            else if constexpr (std::is_same_v<T, ParserStateLine>) PrintTo(v.state, os);
            else if constexpr (std::is_same_v<T, ParametersLine>) {
                *os << "Parameters{" << v.name << " ";
                // std::get_if gives null unless that alternative is held, so at most one of these
                // three tests writes anything.
                if (auto* c = std::get_if<CoordinatesValue>(&v.value)) *os << "coords " << describe_list(c->values);
                if (auto* t = std::get_if<TextValue>(&v.value)) *os << "text \"" << t->text << "\"";
                if (auto* p = std::get_if<ProbeValue>(&v.value)) *os << "probe " << describe_list(p->values) << " " << p->success;
                *os << "}";
            } else if constexpr (std::is_same_v<T, MessageLine>) *os << "Message{\"" << v.text << "\"}";
            else if constexpr (std::is_same_v<T, SettingLine>) *os << "Setting{\"" << v.name << "\" \"" << v.value << "\" \"" << v.comment << "\"}";
            else if constexpr (std::is_same_v<T, WelcomeLine>) *os << "Welcome{\"" << v.name << "\" \"" << v.version << "\" \"" << v.rest << "\"}";
            else if constexpr (std::is_same_v<T, HelpLine>) *os << "Help{\"" << v.text << "\"}";
            else if constexpr (std::is_same_v<T, VersionLine>) *os << "Version{\"" << v.text << "\"}";
            else if constexpr (std::is_same_v<T, OptionsLine>) *os << "Options{\"" << v.text << "\"}";
            else if constexpr (std::is_same_v<T, EchoLine>) *os << "Echo{\"" << v.text << "\"}";
            else *os << "Other";
        },
        line);
}

inline std::string describe(const GrblLine& line) {
    std::ostringstream out;
    PrintTo(line, &out);
    return out.str();
}

}  // namespace cnc::controller
