/*
 * Checks the host name and addresses of the machine that runs the test, so it asserts properties
 * and not exact values; an empty address list passes too.
 */
#include "server/host_identity.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(HostIdentity, HostNameIsNeverEmpty) { EXPECT_FALSE(host_name().empty()); }

TEST(HostIdentity, OwnAddressesLeaveOutLoopback) {
    for (const auto& address : local_addresses()) {
        EXPECT_FALSE(address.is_loopback()) << address.to_string();
        if (address.is_v6()) {
            EXPECT_EQ(address.to_v6().scope_id(), 0u);
        }
    }
}

}  // namespace
}  // namespace tessaline
