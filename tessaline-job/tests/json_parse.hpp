#pragma once
// JSON texts written in the job library's tests, parsed.

#include <gtest/gtest.h>

#include <string_view>

#include "tessaline/json/reader.hpp"

namespace tessaline::job::testing {

// The value of a JSON text; a text that does not parse fails the test and
// gives null.
inline json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

}  // namespace tessaline::job::testing
