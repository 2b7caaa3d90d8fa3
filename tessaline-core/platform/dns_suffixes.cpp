/*
 * Reads the resolver's file whole and hands its text to a parser that works on text alone, so a
 * file that cannot be opened gives the same empty list as one without suffixes.
 */
#include "platform/dns_suffixes.hpp"

#include <fstream>
#include <sstream>

namespace tessaline::platform {

std::vector<std::string> resolv_conf_domains(std::string_view text) {
    std::vector<std::string> domains;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || (keyword != "search" && keyword != "domain")) continue;
        for (std::string word; words >> word;) {
            // A comment ends the line's domains: "search lan ; home" gives only "lan".
            if (word.front() == '#' || word.front() == ';') break;
            while (!word.empty() && word.back() == '.') word.pop_back();
            // A lone "." is empty by now and names no suffix.
            if (!word.empty()) domains.push_back(std::move(word));
        }
    }
    return domains;
}

std::vector<std::string> dns_search_domains(const std::filesystem::path& resolv_conf) {
    std::ifstream file(resolv_conf);
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return resolv_conf_domains(text.str());
}

}  // namespace tessaline::platform
