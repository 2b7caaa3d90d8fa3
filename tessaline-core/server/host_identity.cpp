#include "server/host_identity.hpp"

#include "platform/host_name.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace tessaline {

std::string host_name() {
    auto name = platform::computer_host_name();
    if (!name || name->empty()) return "tessaline";
    return *name;
}

std::vector<boost::asio::ip::address> local_addresses() {
    std::vector<boost::asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in->sin_addr, 4);
            boost::asio::ip::address_v4 v4(bytes);
            if (bytes[0] == 127) continue;
            out.emplace_back(v4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, 16);
            boost::asio::ip::address_v6 v6(bytes);  // without the scope
            if (v6.is_loopback()) continue;
            out.emplace_back(v6);
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace tessaline
