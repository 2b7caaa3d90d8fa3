#pragma once
// The Asio side of the server TLS configuration (included by the listener).

#include "tls/server_config.hpp"

#include <boost/asio/ssl/context.hpp>

namespace tessaline::tls {

class TlsServerConfig {
public:
    TlsServerConfig() : context(boost::asio::ssl::context::tls_server) {}
    boost::asio::ssl::context context;
};

}  // namespace tessaline::tls
