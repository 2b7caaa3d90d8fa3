/*
 * Builds the one-line log text of an update outcome by walking each version byte by byte and
 * escaping whatever would break the quoting or the line.
 */
#include "update/outcome.hpp"

#include <fmt/format.h>

namespace tessaline::update {
namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string outcome_text(const UpdateOutcome& outcome) {
    return fmt::format("{} {{ from: {}, to: {} }}", outcome.kind == UpdateOutcome::Kind::Installed ? "Installed" : "RolledBack",
                       quoted(outcome.from), quoted(outcome.to));
}

}  // namespace tessaline::update
