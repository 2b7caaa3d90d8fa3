#include "state/host_names.hpp"

#include "platform/dns_suffixes.hpp"
#include "trim_trailing_dots.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace tessaline {

namespace {

std::string folded_host_name(std::string_view name) {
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
    if (!dns_suffixes_) dns_suffixes_ = [] { return platform::dns_search_domains(); };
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
    if (std::ranges::find(fixed_, wanted) != fixed_.end()) return true;
    // Only a name under the computer's own first label can be one of the
    // resolver's, so no other name makes the suffixes be read.
    bool under_label = !label_.empty() && wanted.size() > label_.size() + 1 && wanted.starts_with(label_) &&
                       wanted[label_.size()] == '.';
    std::lock_guard lock(mutex_);
    if (!published_.empty() && wanted == published_) return true;
    if (!under_label) return false;
    auto now = std::chrono::steady_clock::now();
    if (!suffixes_known_ || now - suffixes_read_ >= kSuffixesFor) {
        suffixes_.clear();
        for (auto& suffix : dns_suffixes_()) suffixes_.push_back(folded_host_name(suffix));
        suffixes_read_ = now;
        suffixes_known_ = true;
    }
    std::string_view suffix = std::string_view(wanted).substr(label_.size() + 1);
    return std::ranges::find(suffixes_, suffix) != suffixes_.end();
}

}  // namespace tessaline
