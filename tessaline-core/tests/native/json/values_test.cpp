// The number rule and the axes object, with Node as the judge of what a
// JavaScript app reads from the numbers.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cnc/gcode/js.hpp"
#include "native/json/values.hpp"
#include "tessaline/json/writer.hpp"
#include "tessaline/testing/temp_dir.hpp"

namespace tessaline::native {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Whole values strictly between -2^53 and 2^53 are written as integers, so 5.0 gives 5, and minus
// zero loses its sign. At 2^53 the text changes to a double's, with ".0". Infinities and NaN have
// no JSON form and become null.
TEST(NumberValue, WritesWholeNumbersAsIntegersAndTheRestAsDoubles) {
    struct Row {
        double x;
        const char* text;
    };
    const Row rows[] = {
        {1500.0, "1500"},
        {0.5, "0.5"},
        {5.0, "5"},
        {-3.0, "-3"},
        {-0.0, "0"},
        {0.0, "0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-0.05, "-0.05"},
        {1e-7, "1e-7"},
        {0x1p53 - 1, "9007199254740991"},
        {-(0x1p53 - 1), "-9007199254740991"},
        {0x1p53, "9007199254740992.0"},
        {-0x1p53, "-9007199254740992.0"},
        {1e300, "1e300"},
        {kInf, "null"},
        {-kInf, "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(json::write_value(number_value(row.x)), row.text) << row.text;
    }
}

// Looks at the kind of number held, which code reading the value with as_i64 depends on, and not
// just at its text.
TEST(NumberValue, IntegersAreIntegerNumbers) {
    const json::Value whole = number_value(80.0);
    ASSERT_TRUE(whole.is_number());
    EXPECT_TRUE(whole.as_number().is_integer());
    EXPECT_EQ(whole.as_i64(), 80);
    EXPECT_TRUE(number_value(80.5).as_number().is_double());
}

// The position in the list decides the name: the fourth text is "a", and a seventh has no name and
// is dropped. The texts stay strings, so "1.000" keeps its zeros.
TEST(AxesObject, NamesTheTextsXYZABCAndDropsTheRest) {
    struct Row {
        std::vector<std::string> texts;
        const char* json;
    };
    const Row rows[] = {
        {{}, "{}"},
        {{"1.000"}, R"({"x":"1.000"})"},
        {{"0.000", "-1.5", "10"}, R"({"x":"0.000","y":"-1.5","z":"10"})"},
        {{"1", "2", "3", "4"}, R"({"a":"4","x":"1","y":"2","z":"3"})"},
        {{"1", "2", "3", "4", "5", "6", "7"}, R"({"a":"4","b":"5","c":"6","x":"1","y":"2","z":"3"})"},
    };
    for (const Row& row : rows) EXPECT_EQ(json::write_value(axes_object(row.texts)), row.json);
}

std::vector<double> oracle_cases() {
    // A fixed seed gives the same cases on each run, so a failure can be repeated.
    std::mt19937_64 random(20261216);
    std::vector<double> cases = {0.0,
                                 -0.0,
                                 0x1p53,
                                 -0x1p53,
                                 0x1p53 - 1,
                                 0x1p53 + 2,
                                 1e21,
                                 1e-7,
                                 5e-324,
                                 kInf,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::max()};
    // Random bits, not random numbers, so the cases spread over the exponents and can include NaNs
    // and subnormals.
    for (int i = 0; i < 5000; ++i) cases.push_back(std::bit_cast<double>(random()));
    // Whole numbers on both sides of 2^53, where the integer form ends.
    for (int i = 0; i < 2000; ++i) {
        // The cast to a signed type comes before the subtraction, which would otherwise wrap for
        // remainders below 2000. Above 2^53 doubles are 2 apart, so an odd offset there rounds to
        // an even neighbour.
        const double x = 0x1p53 + static_cast<double>(static_cast<std::int64_t>(random() % 4001) - 2000);
        cases.push_back((i & 1) ? -x : x);
    }
    // Coordinates, rates and overrides as machines report them.
    for (int i = 0; i < 5000; ++i) {
        // Gives -2000 to 2000 in steps of 0.001; a remainder of 1234567, for instance, becomes
        // -765.433.
        cases.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 4000001) - 2000000) / 1000.0);
    }
    for (int e = -30; e <= 30; ++e) cases.push_back(std::pow(10.0, e));
    return cases;
}

// What a JavaScript app reads from our text is exactly what it reads from a
// JavaScript server's text of the same double, and whole numbers below 2^53
// are written just as JavaScript writes them.
TEST(NumberValue, ReadsInNodeAsJavaScriptWritesIt) {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    const std::filesystem::path script =
        std::filesystem::path(TESSALINE_SOURCE_DIR) / "tessaline-core/tests/native/json/oracle/number_texts.mjs";
    const auto cases = oracle_cases();
    tessaline::testing::TempDir dir;
    const auto input = dir.path() / "numbers.txt";
    {
        // The inner block closes the stream, and so flushes the file, before node opens it.
        std::ofstream out(input);
        for (double x : cases) {
            // The bits in hex give the script the exact double, which a decimal text could not do
            // for a NaN or might round. For 0.5 the line is "3fe0000000000000 0.5".
            out << std::hex << std::bit_cast<std::uint64_t>(x) << std::dec << ' ' << json::write_value(number_value(x))
                << '\n';
        }
    }
    const std::string command = "node " + script.string() + " < " + input.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    // The pipe has been read to its end by now, so the script cannot be stuck on a full pipe while
    // pclose waits for it.
    ASSERT_EQ(::pclose(pipe), 0) << "the oracle script failed";

    std::istringstream lines(output);
    std::string javascript, read_back;
    std::size_t index = 0;
    int failures = 0;
    while (lines >> javascript >> read_back) {
        // The answers carry no number of their own and are matched to the cases by position; more
        // answers than cases would read past the end.
        ASSERT_LT(index, cases.size());
        const double x = cases[index++];
        const std::string ours = json::write_value(number_value(x));
        // Stops short of 2^53, because from there our text has a ".0" that JavaScript does not
        // write.
        const bool whole = std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 0x1p53;
        // Three things must hold: our text reads back as the same number, whole numbers have the
        // very same text, and our own js_number_to_string agrees with node for finite values.
        if (read_back != javascript || (whole && ours != javascript) ||
            (std::isfinite(x) && javascript != cnc::gcode::js_number_to_string(x))) {
            // Prints the first 20 failures only, but goes on counting for the check at the end.
            if (++failures <= 20) {
                ADD_FAILURE() << std::hexfloat << x << ": ours " << ours << " reads back as " << read_back
                              << ", JavaScript writes " << javascript;
            }
        }
    }
    // Catches a script that stopped early, which the loop alone would take for success.
    EXPECT_EQ(index, cases.size());
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tessaline::native
