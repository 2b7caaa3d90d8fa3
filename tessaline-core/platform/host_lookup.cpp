/*
 * Turns the C library's linked lists, from getaddrinfo and getifaddrs, into Asio addresses. Both
 * walks use one converter, which yields nothing for a missing address or a family other than IPv4
 * and IPv6. Addresses are copied out before a list is freed, and a failed system call gives an
 * empty result.
 */
#include "platform/host_lookup.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <cstring>

namespace tessaline::platform {

namespace asio = boost::asio;

namespace {

std::optional<asio::ip::address> interface_or_found_address(const sockaddr* address) {
    // getifaddrs leaves the address null for an interface that has none.
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
        // The scope stays with the address, since a link-local one means something only together
        // with its interface.
        return asio::ip::address_v6(bytes, v6->sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace

std::vector<asio::ip::address> resolve_host_name(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list one address several times, once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<asio::ip::address> addresses;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (auto* entry = found; entry; entry = entry->ai_next) {
        auto address = interface_or_found_address(entry->ai_addr);
        if (address && std::ranges::find(addresses, *address) == addresses.end()) addresses.push_back(*address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::vector<asio::ip::address> own_interface_addresses() {
    std::vector<asio::ip::address> addresses;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) return addresses;
    for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        auto address = interface_or_found_address(entry->ifa_addr);
        if (address && !address->is_loopback()) addresses.push_back(*address);
    }
    ::freeifaddrs(interfaces);
    return addresses;
}

}  // namespace tessaline::platform
