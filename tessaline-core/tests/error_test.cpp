/*
 * Checks how messages are layered on an Error, directly and through a Result: the newest becomes
 * the message, and chain() joins them from newest to oldest.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Error, ContextPushesTheOldMessageDownAsTheFirstCause) {
    Error e = Error("disk full").context("cannot write the file").context("cannot save the state");
    EXPECT_EQ(e.message(), "cannot save the state");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"cannot write the file", "disk full"}));
    EXPECT_EQ(e.chain(), "cannot save the state: cannot write the file: disk full");
}

TEST(Error, WithContextLeavesSuccessAlone) {
    Result<int> ok = 3;
    // The added message must not turn a success into a failure; the 3 passes through.
    EXPECT_EQ(with_context(ok, "never seen").value(), 3);
    Result<int> bad = fail("refused");
    auto wrapped = with_context(bad, "cannot connect");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), "cannot connect: refused");
}

}  // namespace
}  // namespace tessaline
