/*
 * Supplies the computer's name, with a fixed fallback, and its addresses from a netlink dump. The
 * dump is one request on a fresh socket, then reads until the kernel's end marker, with each
 * address filtered as it arrives. A failure on the way yields nullopt, which the public function
 * turns into an empty list, so a caller cannot tell a failed dump from a computer without usable
 * addresses. Nothing is cached between calls.
 */
#include "server/host_identity.hpp"

#include "platform/host_name.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace tessaline {

std::string host_name() {
    auto name = platform::computer_host_name();
    if (!name || name->empty()) return "tessaline";
    return *name;
}

namespace {

// Addresses still being checked for duplicates, found duplicated, or
// deprecated are not the computer's usable addresses.
constexpr unsigned kNotPreferred = IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED;

// Asks the kernel for every address (RTM_GETADDR dump) in its order.
std::optional<std::vector<boost::asio::ip::address>> netlink_addresses() {
    // A plain descriptor with no owner: each return below has to close it first.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    // NLMSG_LENGTH adds the 16-byte netlink header to the 8-byte ifaddrmsg, so 24 bytes are
    // declared here and sent below.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<boost::asio::ip::address> out;
    // The dump can span several datagrams, each with several messages, hence the two loops. The
    // messages are read in place, so the buffer needs nlmsghdr's alignment.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        auto remaining = static_cast<unsigned>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            // The only exit with a result; a dump that breaks off earlier drops the addresses
            // gathered so far.
            if (h->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return out;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ::close(fd);
                return std::nullopt;
            }
            if (h->nlmsg_type != RTM_NEWADDR) continue;
            auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
            // ifa_flags has only 8 bits; the 32-bit IFA_FLAGS attribute replaces it below when the
            // kernel sends one.
            unsigned flags = message->ifa_flags;
            const void* local = nullptr;
            const void* address = nullptr;
            int length = static_cast<int>(IFA_PAYLOAD(h));
            for (auto* a = IFA_RTA(message); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == IFA_FLAGS) std::memcpy(&flags, RTA_DATA(a), sizeof flags);
                if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
                if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
            }
            if (flags & kNotPreferred) continue;
            // IFA_LOCAL is the interface's own address on point-to-point links
            const void* own = local ? local : address;
            if (!own) continue;
            if (message->ifa_family == AF_INET) {
                boost::asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), own, 4);
                if (bytes[0] == 127) continue;
                out.emplace_back(boost::asio::ip::address_v4(bytes));
            } else if (message->ifa_family == AF_INET6) {
                boost::asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), own, 16);
                boost::asio::ip::address_v6 v6(bytes);  // without the scope
                if (v6.is_loopback()) continue;
                out.emplace_back(v6);
            }
        }
    }
}

}  // namespace

std::vector<boost::asio::ip::address> local_addresses() {
    return netlink_addresses().value_or(std::vector<boost::asio::ip::address>{});
}

}  // namespace tessaline
