#include "net/tls_client.h"

namespace zorv_lib::net {

boost::asio::ssl::context& tls_client_context() {
  namespace ssl = boost::asio::ssl;
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    c->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
    return c;
  }();
  return *context;
}

}  // namespace zorv_lib::net
