#pragma once
// The DNS suffixes of the computer's resolver: the domains it appends to a
// bare name ("search" and "domain" of resolv.conf; on Windows the primary
// and the adapters' connection-specific suffixes). A network's DNS server
// names its clients under them ("shop-pc.lan", "shop-pc.fritz.box").

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// Every domain of the "search" and "domain" lines, in order, without
// trailing dots; empty when the file cannot be read.
std::vector<std::string> dns_search_domains(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// The same from the file's text. Both keywords count, whichever the resolver
// would take: each names a suffix that this computer's own resolver uses.
std::vector<std::string> resolv_conf_domains(std::string_view text);

}  // namespace tessaline::platform
