#include "cnc/gcode/js.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "cnc/gcode/unicode_text.hpp"
#include "expression/decimal.hpp"

namespace cnc::gcode {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Writes |x| (finite, not zero) as its shortest round-trip digits and the
// decimal exponent n with |x| = 0.d1d2...dk x 10^n.
struct ShortestDigits {
    char digits[20];
    int count;
    int point;  // n
};

ShortestDigits shortest_digits(double magnitude) {
    char buffer[40];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    ShortestDigits out{};
    const char* p = buffer;
    const char* end = result.ptr;
    while (p < end && *p != 'e') {
        if (*p != '.') out.digits[out.count++] = *p;
        ++p;
    }
    int exponent = 0;
    if (p < end) {
        ++p;  // 'e'
        if (*p == '+') ++p;
        std::from_chars(p, end, exponent);
    }
    out.point = exponent + 1;
    return out;
}

// Exact ties can only happen when |x| has digits + 1 binary fraction digits;
// then its decimal expansion has exactly digits + 1 fraction digits, the last
// a 5.
bool is_fixed_tie(double magnitude, unsigned digits) {
    if (magnitude == 0) return false;
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased = static_cast<std::int64_t>((bits >> 52) & 0x7FF);
    std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
    std::int64_t exponent;
    if (biased == 0) {
        exponent = -1074;
    } else {
        significand |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    const std::int64_t fraction_bits = -exponent - std::countr_zero(significand);
    return fraction_bits == static_cast<std::int64_t>(digits) + 1;
}

// Appends |x| (finite, below 1e21) with exactly `digits` decimals, correctly
// rounded; used only where no tie can occur or the text is exact.
void append_fixed(std::string& out, double magnitude, unsigned digits) {
    const std::size_t start = out.size();
    out.resize(start + 24 + digits);
    auto result = std::to_chars(out.data() + start, out.data() + out.size(), magnitude,
                                std::chars_format::fixed, static_cast<int>(digits));
    out.resize(static_cast<std::size_t>(result.ptr - out.data()));
}

std::optional<double> read_unsigned_decimal(std::string_view body) {
    double value = 0;
    auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::fixed);
    if (result.ptr != body.data() + body.size()) return std::nullopt;
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the correctly rounded
        // reading is infinity or zero.
        const bool large = std::any_of(body.begin(), std::find(body.begin(), body.end(), '.'),
                                       [](char c) { return c != '0'; });
        return large ? HUGE_VAL : 0.0;
    }
    if (result.ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::string js_number_to_string(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (x == 0) return "0";
    const ShortestDigits d = shortest_digits(std::fabs(x));
    const int k = d.count;
    const int n = d.point;
    std::string out;
    out.reserve(32);
    if (x < 0) out.push_back('-');
    if (k <= n && n <= 21) {
        out.append(d.digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(d.digits, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(d.digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(d.digits, static_cast<std::size_t>(k));
    } else {
        out.push_back(d.digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(d.digits + 1, static_cast<std::size_t>(k - 1));
        }
        out.push_back('e');
        const int e = n - 1;
        out.push_back(e >= 0 ? '+' : '-');
        out.append(std::to_string(e >= 0 ? e : -e));
    }
    return out;
}

std::string js_to_fixed(double x, unsigned digits) {
    if (!std::isfinite(x) || std::fabs(x) >= 1e21) return js_number_to_string(x);
    digits = std::min(digits, kMaxFixedDigits);
    const double magnitude = std::fabs(x);
    std::string out;
    if (x < 0) out.push_back('-');
    const std::size_t first_digit = out.size();
    if (!is_fixed_tie(magnitude, digits)) {
        append_fixed(out, magnitude, digits);
        return out;
    }
    // The text with one more decimal is exact and ends in 5: drop it and
    // round the rest up.
    append_fixed(out, magnitude, digits + 1);
    out.pop_back();
    if (digits == 0) out.pop_back();
    std::size_t i = out.size();
    while (i > first_digit) {
        --i;
        if (out[i] == '.') continue;
        if (out[i] == '9') {
            out[i] = '0';
            continue;
        }
        ++out[i];
        return out;
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(first_digit), '1');
    return out;
}

double js_round(double x, unsigned digits) {
    if (!std::isfinite(x) || std::fabs(x) >= 1e21) return x;
    const std::string text = js_to_fixed(x, digits);
    std::string_view body = text;
    const bool negative = !body.empty() && body.front() == '-';
    if (negative) body.remove_prefix(1);
    const auto value = read_unsigned_decimal(body);
    if (!value) return x;
    return negative ? -*value : *value;
}

std::string format_compact_number(double x, unsigned max_decimals) {
    std::string text = js_to_fixed(x, max_decimals);
    // Only a positional text has trailing zeros to drop: the zeros of an
    // exponent form (1.2e+30) are its exponent's digits.
    if (text.find('.') != std::string::npos && text.find('e') == std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text == "-0") return "0";
    return text;
}

std::string format_coordinate(double x, unsigned units) {
    return format_compact_number(x, std::min(units, kMaxFixedDigits - 3) + 3);
}

std::optional<double> parse_number_strict(std::string_view text) {
    text = trim_unicode_white_space(text);
    if (text.empty()) return 0.0;
    std::size_t signs = 0;
    while (signs < text.size() && (text[signs] == '+' || text[signs] == '-')) ++signs;
    if (signs > 1) return std::nullopt;
    const bool negative = signs == 1 && text[0] == '-';
    const std::string_view body = text.substr(signs);
    std::size_t points = 0;
    std::size_t digit_count = 0;
    for (char c : body) {
        if (c == '.') {
            ++points;
        } else if (is_ascii_digit(c)) {
            ++digit_count;
        } else {
            return std::nullopt;
        }
    }
    if (digit_count == 0 || points > 1) return std::nullopt;
    const auto value = read_unsigned_decimal(body);
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

std::size_t count_decimal_places(std::string_view number_text) {
    const std::size_t point = number_text.rfind('.');
    if (point == std::string_view::npos) return 0;
    const std::string_view after = number_text.substr(point + 1);
    if (!std::all_of(after.begin(), after.end(), is_ascii_digit)) return 0;
    return after.size();
}

std::optional<double> read_decimal_literal(std::string_view text) {
    // A dangling exponent ("1e") stays outside the prefix, so a prefix that
    // covers the whole text is always a complete literal.
    const std::size_t length = expression_detail::decimal_prefix_length(text);
    if (length == 0 || length != text.size()) return std::nullopt;
    return expression_detail::read_decimal(text);
}

}  // namespace cnc::gcode
