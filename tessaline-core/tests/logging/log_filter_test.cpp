/*
 * Checks how a log filter turns a verbosity count or a directive text into the level for a target.
 * The tests are tables whose rows go through level_for, and most checks stream the input so that a
 * failing row can be told apart. A filter is built afresh for each row, so rows share no state.
 */
#include "logging/log_filter.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;

// Counts above 2 stay at trace: 5 and 255 give the same level as 2.
TEST(LogFilter, VerbosityGivesTheMaximumLevel) {
    struct Case {
        unsigned verbosity;
        level_enum level;
    } cases[] = {{0, level::info}, {1, level::debug}, {2, level::trace}, {5, level::trace}, {255, level::trace}};
    for (const auto& c : cases) {
        EXPECT_EQ(LogFilter::from_verbosity(c.verbosity).level_for("tessaline_core::run"), c.level) << c.verbosity;
        EXPECT_EQ(LogFilter::from_verbosity(c.verbosity).most_detailed(), c.level);
    }
}

// A bare level covers targets that no directive names; without one they get info. A named target
// also covers its children, but only across a double colon: http=trace reaches http::proxy, while
// httpd stays at info.
TEST(LogFilter, Directives) {
    struct Case {
        const char* directives;
        const char* target;
        level_enum level;
    } cases[] = {
        {"debug", "tessaline_core::run", level::debug},
        {"warn", "driver", level::warn},
        {"tessaline_core::http=trace", "tessaline_core::http", level::trace},
        {"tessaline_core::http=trace", "tessaline_core::http::proxy", level::trace},
        {"tessaline_core::http=trace", "tessaline_core::httpd", level::info},
        {"tessaline_core::http=trace", "tessaline_core::run", level::info},
        {"error,tessaline_core=debug,tessaline_core::crash=off", "tessaline_core::crash", level::off},
        {"error,tessaline_core=debug,tessaline_core::crash=off", "tessaline_core::run", level::debug},
        {"error,tessaline_core=debug,tessaline_core::crash=off", "driver", level::err},
        {" info , driver = trace ", "driver", level::trace},
    };
    for (const auto& c : cases) {
        auto filter = LogFilter::parse(c.directives);
        // A failed parse ends the test here, because the next line dereferences the result.
        ASSERT_TRUE(filter) << c.directives;
        EXPECT_EQ(filter->level_for(c.target), c.level) << c.directives << " / " << c.target;
    }
}

TEST(LogFilter, OneBadDirectiveDiscardsAllOfThem) {
    // Level names are case-sensitive, so Debug fails, as does text with no directive in it, such
    // as a lone comma.
    for (const char* text : {"debug,loud", "tessaline_core=verbose", "=debug", "", " , ", "Debug", "a b=info"})
        EXPECT_FALSE(LogFilter::parse(text)) << text;
}

}  // namespace
}  // namespace tessaline
