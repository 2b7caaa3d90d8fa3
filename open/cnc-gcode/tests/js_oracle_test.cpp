// JavaScript itself (Node) is the reference for number texts: many doubles
// from every exponent range, exact toFixed ties, subnormals and neighbours
// of powers of ten are written by both and compared byte for byte.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cnc/gcode/js.hpp"

namespace cnc::gcode {
namespace {

struct Case {
    double x;
    unsigned digits;
};

std::vector<Case> make_cases() {
    std::mt19937_64 random(20240611);
    std::vector<Case> cases;
    auto digits_small = [&] { return static_cast<unsigned>(random() % 21); };
    // Any bit pattern: every exponent, NaNs and infinities included.
    for (int i = 0; i < 20000; ++i) cases.push_back({std::bit_cast<double>(random()), digits_small()});
    // Magnitudes where toFixed writes digits rather than an exponent.
    for (int i = 0; i < 20000; ++i) {
        const double exponent = std::uniform_real_distribution<double>(-12, 22)(random);
        double x = std::pow(10.0, exponent);
        if (random() & 1) x = -x;
        cases.push_back({x, digits_small()});
    }
    // Exact ties: odd multiples of 2^-(digits + 1) at the digit count where
    // the last decimal is a 5.
    for (int i = 0; i < 20000; ++i) {
        const unsigned digits = static_cast<unsigned>(random() % 12);
        const auto numerator = static_cast<double>((random() % 2000001) | 1);
        double x = std::ldexp(numerator, -static_cast<int>(digits + 1));
        if (random() & 1) x = -x;
        cases.push_back({x, digits});
    }
    // Short decimals as apps type them, and their neighbours.
    for (int i = 0; i < 20000; ++i) {
        const double x = static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / 1000.0;
        const double neighbour = (random() & 1) ? std::nextafter(x, HUGE_VAL) : std::nextafter(x, -HUGE_VAL);
        cases.push_back({(random() % 3 == 0) ? neighbour : x, static_cast<unsigned>(random() % 6)});
    }
    // Subnormals, with long digit counts.
    for (int i = 0; i < 2000; ++i) {
        const double x = std::bit_cast<double>(random() & ((std::uint64_t{1} << 52) - 1));
        cases.push_back({x, static_cast<unsigned>(random() % 101)});
    }
    // Powers of ten and their neighbours, where the positional and the
    // exponential layouts meet.
    for (int e = -330; e <= 310; ++e) {
        const double p = std::pow(10.0, e);
        for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)}) {
            cases.push_back({x, static_cast<unsigned>((e + 400) % 101)});
        }
    }
    for (unsigned d = 0; d <= 100; ++d) cases.push_back({0.1 + 0.2, d});
    return cases;
}

TEST(JsNumberOracle, MatchesNodeOnManyDoubles) {
    const std::filesystem::path script =
        std::filesystem::path(TESSALINE_SOURCE_DIR) / "open/cnc-gcode/tests/oracle/js_numbers.mjs";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

    const auto cases = make_cases();
    const std::filesystem::path input =
        std::filesystem::temp_directory_path() / ("cnc-gcode-js-oracle-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(input);
        for (const Case& c : cases) {
            out << std::hex << std::bit_cast<std::uint64_t>(c.x) << std::dec << ' ' << c.digits << '\n';
        }
    }
    const std::string command = "node " + script.string() + " < " + input.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = ::pclose(pipe);
    std::filesystem::remove(input);
    ASSERT_EQ(status, 0) << "the oracle script failed";

    std::istringstream lines(output);
    std::size_t index = 0;
    int failures = 0;
    std::string expected_string, expected_fixed, expected_round_bits;
    while (lines >> expected_string >> expected_fixed >> expected_round_bits) {
        ASSERT_LT(index, cases.size());
        const Case& c = cases[index++];
        const std::string actual_string = js_number_to_string(c.x);
        const std::string actual_fixed = js_to_fixed(c.x, c.digits);
        const double rounded = js_round(c.x, c.digits);
        std::ostringstream round_bits;
        round_bits << std::hex << std::bit_cast<std::uint64_t>(rounded);
        const bool nan_round = std::isnan(rounded) && expected_round_bits.starts_with("7ff8");
        if (actual_string != expected_string || actual_fixed != expected_fixed ||
            (!nan_round && round_bits.str() != expected_round_bits)) {
            if (++failures <= 20) {
                ADD_FAILURE() << std::hexfloat << c.x << " digits " << c.digits << ": String " << actual_string
                              << " (node " << expected_string << "), toFixed " << actual_fixed << " (node "
                              << expected_fixed << "), round bits " << round_bits.str() << " (node "
                              << expected_round_bits << ")";
            }
        }
    }
    EXPECT_EQ(index, cases.size());
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace cnc::gcode
