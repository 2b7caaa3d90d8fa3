/*
 * Measures and reads decimal literals independently of the locale. decimal_prefix_length finds how
 * much of a text is a literal, and read_decimal turns such a literal into a double, working out
 * for itself whether a value that does not fit is too large or too small.
 */
#include "expression/decimal.hpp"

#include <charconv>
#include <cstddef>
#include <limits>

namespace cnc::gcode::expression_detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int digit_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A') + 10;
    return -1;
}

double read_decimal(std::string_view literal) {
    double value = 0;
    // from_chars reports one error for both too large and too small and leaves `value` untouched,
    // so the literal is scanned again below.
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value,
                                              std::chars_format::general);
    if (error == std::errc()) return value;
    // Out of range: decide between overflow and underflow from the position
    // of the first significant digit and the exponent.
    long long exponent = 0;
    std::size_t i = 0;
    long long first_significant = 0;  // power of ten of the first non-zero digit, +1
    bool found = false;
    long long position = 0;           // digits before the point seen so far
    bool after_point = false;
    long long fraction_zeros = 0;
    for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
        const char c = literal[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        if (!found && c != '0') {
            found = true;
            first_significant = after_point ? -fraction_zeros : 0;
        }
        if (!after_point) {
            if (found) ++position;
        } else if (!found) {
            ++fraction_zeros;
        }
    }
    // With no digit other than zero the value is zero, whatever the exponent.
    if (!found) return 0;
    if (i < literal.size()) {
        ++i;
        bool negative = false;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
        for (; i < literal.size() && is_digit(literal[i]); ++i) {
            // Digits stop being added once the exponent reaches a thousand million, so an endless
            // exponent cannot overflow.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // Only the sign matters, as values near 1 never get here. "1e400" gives 1 + 400, so infinity;
    // "0.001e-400" gives -2 - 400, so zero.
    const long long magnitude = (position > 0 ? position : first_significant) + exponent;
    return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::size_t decimal_prefix_length(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        std::size_t j = i + 1;
        std::size_t fraction = 0;
        while (j < text.size() && is_digit(text[j])) ++j, ++fraction;
        if (digits + fraction == 0) return 0;
        i = j;
        digits += fraction;
    }
    if (digits == 0) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t start = j;
        while (j < text.size() && is_digit(text[j])) ++j;
        // An exponent without digits is left out: "1.5e+" has length 3.
        if (j > start) i = j;
    }
    return i;
}

}  // namespace cnc::gcode::expression_detail
