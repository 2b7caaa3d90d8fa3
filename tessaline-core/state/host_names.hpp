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

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

    // Names the local network gives this computer beyond those above (what
    // a home router's DNS calls it: "vm.lan"): with lookups on, a name
    // counts as one of them once a lookup found it resolving to this
    // computer's own addresses, and to nothing else. A rebinding name, which
    // leads elsewhere as well or first, stays foreign. Loopback addresses do
    // not count: a page's domain made to resolve to 127.0.0.1 is the classic
    // rebinding, and "localhost" names those already.
    using Resolve = std::function<std::vector<boost::asio::ip::address>(const std::string& name)>;
    using Addresses = std::function<std::vector<boost::asio::ip::address>()>;
    // Called once, before the names are shared; without it no name is ever
    // looked up.
    void look_up_with(Resolve resolve, Addresses own_addresses);

    // Whether `name` (no port) should be looked up now: lookups are on, it
    // reads as a DNS name, none of the names above, and no answer for it is
    // kept. A name is asked when it is first seen and its answer kept for
    // kLookupKeptFor.
    bool wants_lookup(std::string_view name) const;
    // Room for `count` lookups at once (kLookupsAtOnce in all): a peer that
    // sends a new name with every request holds a few of the blocking pool's
    // threads, never all. Each successful begin_lookups is ended by
    // end_lookups with the same count.
    bool begin_lookups(std::size_t count);
    void end_lookups(std::size_t count);
    // Asks the resolver (blocking: never on an I/O thread) and keeps the
    // answer; at most kLookedUpNames of them, the oldest dropped first.
    void look_up(std::string_view name);

    static constexpr std::chrono::seconds kLookupKeptFor{60};
    static constexpr std::size_t kLookupsAtOnce = 4;
    static constexpr std::size_t kLookedUpNames = 64;

private:
    struct LookedUp {
        bool here = false;
        std::chrono::steady_clock::time_point at;
    };
    // The kept answer for `wanted` (folded), if it is fresh; under the lock.
    std::optional<bool> kept_answer(const std::string& wanted, std::chrono::steady_clock::time_point now) const;
    bool is_listed(const std::string& wanted) const;

    Resolve resolve_;
    Addresses own_addresses_;
    std::atomic<std::size_t> lookups_{0};
    mutable std::unordered_map<std::string, LookedUp> looked_up_;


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
