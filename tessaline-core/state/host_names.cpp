/*
 * Decides whether a host name stands for this computer. Names are folded to one spelling, then
 * compared with a list fixed at construction, the published name, the resolver's suffixes and the
 * kept lookup answers. Checking a name with contains never asks the resolver for its addresses: a
 * caller first tries wants_lookup, takes room with begin_lookups, runs look_up, gives the room
 * back, and then contains finds the answer. One mutex guards what changes while the server runs.
 */
#include "state/host_names.hpp"

#include "platform/dns_suffixes.hpp"
#include "trim_trailing_dots.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace tessaline {

namespace {

std::string folded_host_name(std::string_view name) {
    // Takes off a single dot: "Shop-PC.Local." becomes "shop-pc.local", while "a.." stays "a." and
    // matches nothing.
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool names_an_address(std::string_view text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(text), ec);
    return !ec;
}

}  // namespace

HostNames::HostNames(std::string_view computer, std::string_view listen_host, Suffixes dns_suffixes)
    : dns_suffixes_(std::move(dns_suffixes)) {
    // Calling an empty std::function throws, so the platform's reader takes its place.
    if (!dns_suffixes_) dns_suffixes_ = [] { return platform::dns_search_domains(); };
    // Skips empty and repeated names; a computer name without a dot equals its own first label and
    // would be listed twice.
    auto add = [this](std::string name) {
        if (!name.empty() && std::ranges::find(fixed_, name) == fixed_.end()) fixed_.push_back(std::move(name));
    };
    add("localhost");
    std::string whole = computer.empty() ? std::string() : folded_host_name(computer);
    while (whole.ends_with('.')) whole.pop_back();
    // "shop-pc", "shop-pc.local" or "shop-pc.example.org", as the system has it
    add(whole);
    std::string bare = folded_host_name(trim_trailing_dots(computer));
    add(bare);
    if (!bare.empty()) add(bare + ".local");
    // For "Shop-PC.example.org" the label is "shop-pc", and the list holds the full name and the
    // label, each with and without ".local". With no dot, find returns npos and substr keeps the
    // whole name.
    label_ = bare.substr(0, bare.find('.'));
    add(label_);
    if (!label_.empty()) add(label_ + ".local");
    if (!listen_host.empty() && !names_an_address(listen_host)) add(folded_host_name(listen_host));
}

void HostNames::set_published(std::string_view name) {
    std::lock_guard lock(mutex_);
    published_ = folded_host_name(name);
}

bool HostNames::contains(std::string_view name) const {
    std::string wanted = folded_host_name(name);
    if (wanted.empty()) return false;
    if (is_listed(wanted)) return true;
    // Taken only now because is_listed locks the same mutex, which is not recursive. An unknown or
    // expired answer counts as no.
    std::lock_guard lock(mutex_);
    return kept_answer(wanted, std::chrono::steady_clock::now()).value_or(false);
}

bool HostNames::is_listed(const std::string& wanted) const {
    if (std::ranges::find(fixed_, wanted) != fixed_.end()) return true;
    // Only a name under the computer's own first label can be one of the
    // resolver's, so no other name makes the suffixes be read.
    bool under_label = !label_.empty() && wanted.size() > label_.size() + 1 && wanted.starts_with(label_) &&
                       wanted[label_.size()] == '.';
    std::lock_guard lock(mutex_);
    if (!published_.empty() && wanted == published_) return true;
    if (!under_label) return false;
    auto now = std::chrono::steady_clock::now();
    // The flag forces the first read: a steady clock may start near zero, which would make the
    // default time look recent.
    if (!suffixes_known_ || now - suffixes_read_ >= kSuffixesFor) {
        suffixes_.clear();
        for (auto& suffix : dns_suffixes_()) suffixes_.push_back(folded_host_name(suffix));
        suffixes_read_ = now;
        suffixes_known_ = true;
    }
    // With the label "shop-pc", "shop-pc.lan" leaves "lan" to compare. The length test above
    // ensures that something follows the dot.
    std::string_view suffix = std::string_view(wanted).substr(label_.size() + 1);
    return std::ranges::find(suffixes_, suffix) != suffixes_.end();
}

namespace {

// Letters, digits, hyphens (not at a label's ends) and underscores in labels
// of 1 to 63 bytes, 253 in all: what a resolver is asked. Anything else a Host may carry is never
// sent to it.
bool reads_as_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // Starting as if after a dot makes a leading hyphen fail like one at the start of any later
    // label.
    char previous = '.';
    for (char c : name) {
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
            previous = c;
            continue;
        }
        bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!fits || ++label > 63 || (c == '-' && previous == '.')) return false;
        previous = c;
    }
    if (previous == '-') return false;
    // A last label that begins with a digit is an address in one of the
    // forms the resolver also reads ("127.1", "0x7f000001"), never a name.
    auto last = name.substr(name.size() - label);
    // The length is tested first, since after a final dot the last label is empty and has no
    // front.
    return label > 0 && !(last.front() >= '0' && last.front() <= '9');
}

// v4-mapped IPv6 as IPv4, and IPv6 without its interface: the same
// address as a lookup and an interface list each write it.
boost::asio::ip::address plain_address(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        // Rebuilding from the bytes alone drops the scope id, which would otherwise make equal
        // addresses differ.
        return boost::asio::ip::address_v6(v6.to_bytes());
    }
    return address;
}

}  // namespace

void HostNames::look_up_with(Resolve resolve, Addresses own_addresses) {
    resolve_ = std::move(resolve);
    own_addresses_ = std::move(own_addresses);
}

// The caller holds the mutex, as a stale entry is erased here. No value means the name must be
// asked; false means it was asked and is foreign.
std::optional<bool> HostNames::kept_answer(const std::string& wanted, std::chrono::steady_clock::time_point now) const {
    auto it = looked_up_.find(wanted);
    if (it == looked_up_.end()) return std::nullopt;
    if (now - it->second.at >= kLookupKeptFor) {
        looked_up_.erase(it);
        return std::nullopt;
    }
    return it->second.here;
}

bool HostNames::wants_lookup(std::string_view name) const {
    if (!resolve_) return false;
    std::string wanted = folded_host_name(name);
    if (!reads_as_dns_name(wanted) || names_an_address(wanted) || is_listed(wanted)) return false;
    std::lock_guard lock(mutex_);
    // A kept "no" also counts as an answer, so a foreign name is not asked again until it expires.
    return !kept_answer(wanted, std::chrono::steady_clock::now()).has_value();
}

bool HostNames::begin_lookups(std::size_t count) {
    auto running = lookups_.load();
    do {
        // All or nothing: with 3 running, a count of 2 is refused and takes no room, while 1 fits.
        // A failed exchange reloads the number, so the limit is tested again.
        if (running + count > kLookupsAtOnce) return false;
    } while (!lookups_.compare_exchange_weak(running, running + count));
    return true;
}

void HostNames::end_lookups(std::size_t count) { lookups_.fetch_sub(count); }

void HostNames::look_up(std::string_view name) {
    if (!resolve_) return;
    std::string wanted = folded_host_name(name);
    if (!reads_as_dns_name(wanted) || names_an_address(wanted) || is_listed(wanted)) return;
    // Runs without the mutex, so a slow resolver does not hold up threads that check names.
    auto found = resolve_(wanted);
    auto own = own_addresses_ ? own_addresses_() : std::vector<boost::asio::ip::address>{};
    for (auto& address : own) address = plain_address(address);
    // all_of is true for an empty list, so a lookup that found nothing is ruled out first. One
    // address that is not this computer's own makes the whole name foreign.
    bool here = !found.empty() && std::ranges::all_of(found, [&](const boost::asio::ip::address& address) {
        auto plain = plain_address(address);
        return !plain.is_loopback() && std::ranges::find(own, plain) != own.end();
    });
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Renewing a name already in the table needs no room, so nothing is dropped for it.
    if (looked_up_.size() >= kLookedUpNames && !looked_up_.contains(wanted)) {
        auto oldest = std::ranges::min_element(looked_up_, {}, [](const auto& entry) { return entry.second.at; });
        looked_up_.erase(oldest);
    }
    looked_up_[wanted] = LookedUp{here, now};
}

}  // namespace tessaline
