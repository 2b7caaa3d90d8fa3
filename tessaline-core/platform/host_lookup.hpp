#pragma once
// What a name resolves to, and the addresses this computer has: for the
// routes that need no token, which take a name of the local network only
// when it leads to this computer.

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace tessaline::platform {

// Every address the system's resolver gives for `name` (its hosts file, DNS,
// mDNS as it is set up); empty when it gives none. Blocking, for as long as
// the resolver takes.
std::vector<boost::asio::ip::address> resolve_host_name(const std::string& name);

// The addresses of this computer's network interfaces that are up, the
// loopback ones left out.
std::vector<boost::asio::ip::address> own_interface_addresses();

}  // namespace tessaline::platform
