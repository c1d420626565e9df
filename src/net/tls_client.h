// The TLS settings of the program's own HTTPS requests (chat-server media, updates).
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace zorv_lib::net {

// One client context for the process, made on first use (from any thread): the system's trust
// store (OpenSSL's default paths, which SSL_CERT_FILE may name), peers verified, TLS 1.2 and up.
// Each connection still names and checks its host (SNI and host_name_verification).
boost::asio::ssl::context& tls_client_context();

}  // namespace zorv_lib::net
