#pragma once
// The computer's identity on the network, read once at start: its host name
// and its own IP addresses (for the certificate).

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace tessaline {

// The host name, or "tessaline" when it cannot be read.
std::string host_name();

// Every address of every interface that is up, in the order the system lists
// them, without loopback addresses and without scope; empty when the
// interfaces cannot be listed.
std::vector<boost::asio::ip::address> local_addresses();

}  // namespace tessaline
