// The TLS settings of the program's own HTTPS requests (chat-server media, updates).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace zorv_lib::net {

// One client context for the process, made on first use (from any thread): the system's trust
// store (OpenSSL's default paths, which SSL_CERT_FILE may name), peers verified, TLS 1.2 and up.
// Each connection still names and checks its host (SNI and host_name_verification).
boost::asio::ssl::context& tls_client_context();

// Lets the connection `ssl` (of tls_client_context, before its handshake) resume the last session
// with the server `name` (its host and port), and keeps the session it is given for the next one.
// A resumed handshake skips decoding and checking the server's certificates (about 0.7 ms of
// processor each with OpenSSL 3.0); the chat's sync asks its homeserver again every 30 s, and
// media come one connection each. Only a connection to the same name and port resumes a session.
void resume_tls_session(SSL* ssl, const std::string& name);

}  // namespace zorv_lib::net
