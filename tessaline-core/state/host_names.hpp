#pragma once
// The names this server answers to, for the routes that need no token. A
// request sent to one of them comes from something that reached the server
// under a name of its own; a web page whose own domain was made to resolve
// to this computer (DNS rebinding) sends that domain instead.
//
// Fixed at start from the computer's host name and the listen option; the
// mDNS responder adds the name it publishes, which it may change while the
// server runs (another computer on the network holding the same name). Every
// connection reads it and the discovery task writes it: it has a lock of its
// own, held only to read or swap a few short texts.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

class HostNames {
public:
    using Suffixes = std::function<std::vector<std::string>()>;

    // `computer`: the host name as the system gives it; `listen_host`: the
    // --host option, one of the names when it is not an address;
    // `dns_suffixes`: the resolver's suffixes (platform::dns_search_domains
    // when empty), read again at most every `kSuffixesFor`.
    explicit HostNames(std::string_view computer, std::string_view listen_host = {}, Suffixes dns_suffixes = {});

    // The name the mDNS responder publishes for this computer ("shop-pc.local").
    void set_published(std::string_view name);

    // Whether `name` (no port; one trailing dot allowed) is one of them,
    // letter case aside: "localhost"; the computer's name, its first label,
    // and each of those followed by ".local"; the listen option's name; the
    // published name; the first label under a DNS suffix of the resolver.
    bool contains(std::string_view name) const;

    // The suffixes change with the network (a DHCP lease after start).
    static constexpr std::chrono::seconds kSuffixesFor{30};

private:
    std::vector<std::string> fixed_;  // lower case, without the trailing dot
    std::string label_;
    Suffixes dns_suffixes_;

    mutable std::mutex mutex_;
    std::string published_;
    mutable std::vector<std::string> suffixes_;
    mutable std::chrono::steady_clock::time_point suffixes_read_{};
    mutable bool suffixes_known_ = false;
};

}  // namespace tessaline
