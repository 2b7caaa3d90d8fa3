#pragma once
// The TLS configuration the HTTPS listener hands to every connection: TLS 1.2
// and 1.3, the identity's certificate chain and key, ALPN "http/1.1" only.

#include "error.hpp"
#include "tls/certificate.hpp"

#include <memory>

namespace tessaline::tls {

class TlsServerConfig;  // tls/server_config_asio.hpp, for the listener

Result<std::shared_ptr<TlsServerConfig>> tls_server_config(const TlsIdentity& identity);

}  // namespace tessaline::tls
