/*
 * Parses version texts and ranks them. Parsing cuts off the build metadata, then the pre-release,
 * then reads three numbers, and a failure in any piece refuses the whole text. The dotted parts
 * stay texts, so their leading zeros survive and numbers too long for 64 bits still compare by
 * value.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tessaline::update {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

std::optional<std::uint64_t> number_part(std::string_view text) {
    // A lone "0" passes, "01" does not.
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number past 64 bits, such as 18446744073709551616, comes back as an error and is refused,
    // not wrapped.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numbers_without_leading_zero) {
    std::vector<std::string> out;
    for (;;) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        // An empty part fails here, which refuses "1.0.0-", "1.0.0-a..b" and a trailing dot.
        if (!is_identifier(part)) return std::nullopt;
        // Applies to the pre-release only: "-rc.01" is refused, while "+01" is kept.
        if (numbers_without_leading_zero && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

// Two digit strings by value; equal values with fewer leading zeros first.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    auto va = strip(a), vb = strip(b);
    // With the zeros gone the longer number is the larger, so 10 beats 9 without a conversion that
    // could overflow; equal lengths compare as text.
    if (auto c = va.size() <=> vb.size(); c != 0) return c;
    if (auto c = va.compare(vb) <=> 0; c != 0) return c;
    // "007" ranks above "7", so two build texts that differ only in zeros never count as the same
    // version.
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = is_digits(a[i]), nb = is_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = compare_numeric(a[i], b[i]);
        } else if (na != nb) {
            // A number ranks below a word: 1.0.0-1 comes before 1.0.0-alpha.
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = a[i].compare(b[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // All shared parts are equal, so the shorter list comes first: alpha before alpha.1.
    return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Must come before the list comparison, which would rank the empty list lower, while 1.0.0 has
    // to rank above 1.0.0-rc.1.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_identifiers(a.build, b.build);
}

std::optional<Version> parse_semver(std::string_view text) {
    Version version;
    // The plus is looked for first because metadata may contain dashes: in 1.0.0+a-b the dash
    // starts no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto value = number_part(text.substr(0, dot));
        if (!value) return std::nullopt;
        *fields[i] = *value;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::string to_string(const Version& version) {
    std::string text = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                       std::to_string(version.patch);
    auto join = [&](char lead, const std::vector<std::string>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            text += i == 0 ? lead : '.';
            text += parts[i];
        }
    };
    join('-', version.pre_release);
    join('+', version.build);
    return text;
}

}  // namespace tessaline::update
