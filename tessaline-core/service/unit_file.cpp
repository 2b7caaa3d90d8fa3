/*
 * Builds the unit text from the command line one word at a time: each is checked, quoted and
 * escaped on its own, then joined to the others by single spaces. The first refused word ends the
 * build, so a caller gets the whole text or an error.
 */
#include "service/unit_file.hpp"

#include "logging/log_record.hpp"

#include <fmt/format.h>

namespace tessaline {
namespace {

bool needs_quotes(std::string_view element) {
    // Without quotes an empty argument would vanish between two spaces and the later ones would
    // move up.
    if (element.empty()) return true;
    for (char c : element)
        if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') return true;
    return false;
}

bool holds_control_character(std::string_view text) {
    // Read as unsigned, since a signed char would make UTF-8 bytes from 0x80 up negative and so
    // less than 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string exec_start_word(std::string_view element) {
    const bool quoted = needs_quotes(element);
    std::string word;
    if (quoted) word += '"';
    for (char c : element) {
        if (quoted && (c == '"' || c == '\\')) word += '\\';
        // The doubling applies with or without quotes: 50% becomes 50%%, and a b$ becomes "a b$$".
        if (c == '%' || c == '$') word += c;
        word += c;
    }
    if (quoted) word += '"';
    return word;
}

Result<std::string> service_unit_text(const ServiceCommandLine& line, const std::filesystem::path& unit_path) {
    std::vector<std::string> elements{line.program.string(), "service"};
    elements.insert(elements.end(), line.args.begin(), line.args.end());
    std::string exec;
    for (const auto& element : elements) {
        if (holds_control_character(element))
            return fail(fmt::format("cannot write {}: {} holds a control character", unit_path.string(),
                                    escape_log_text(element)));
        if (!exec.empty()) exec += ' ';
        exec += exec_start_word(element);
    }
    return fmt::format(
        "# {}\n"
        "[Unit]\n"
        "Description={}\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=2\n"
        "KillMode=mixed\n"
        // one descriptor a connection: the default 1,024 is soon spent
        "LimitNOFILE=65536\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        kServiceDescription, kServiceDisplayName, exec);
}

}  // namespace tessaline
