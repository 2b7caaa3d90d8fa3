#include "error_report.hpp"

#include <fmt/format.h>

namespace tessaline {
namespace {

// Writes text and indents every line after the first, so that a cause spanning
// several lines stays visibly one cause.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        out.append(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        out.append(indent);
        start = end + 1;
    }
}

}  // namespace

std::string format_error_report(const Error& error) {
    std::string out = "Error: ";
    out += error.message();
    out += '\n';
    const auto& causes = error.causes();
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes.front(), "    ");
        out += '\n';
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes[i], "       ");
        out += '\n';
    }
    return out;
}

}  // namespace tessaline
