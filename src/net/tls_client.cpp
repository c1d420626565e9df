#include "net/tls_client.h"

#include <map>
#include <memory>
#include <mutex>

namespace zorv_lib::net {
namespace {

// A few servers at most: the homeserver and its media repository.
constexpr std::size_t kSessionsKept = 32;

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

struct KeptSessions {
  std::mutex mutex;
  std::map<std::string, Session, std::less<>> by_name;
};

KeptSessions& kept() {
  static auto* sessions = new KeptSessions;
  return *sessions;
}

void free_name(void*, void* name, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(name); }

// Where a connection keeps the name its sessions are filed under.
int name_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_name);
  return index;
}

// OpenSSL hands each new session here, for TLS 1.3 after the handshake, with the tickets the
// server sends. Kept (1) only for a connection that was given a name.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  const auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, name_index()));
  if (name == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
  auto& sessions = kept();
  std::lock_guard lock(sessions.mutex);
  if (sessions.by_name.size() >= kSessionsKept && !sessions.by_name.contains(*name)) sessions.by_name.clear();
  sessions.by_name.insert_or_assign(*name, Session(session));
  return 1;
}

}  // namespace

boost::asio::ssl::context& tls_client_context() {
  namespace ssl = boost::asio::ssl;
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    c->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
    // Sessions are kept by name here, not in OpenSSL's own cache, which is the server side's.
    SSL_CTX_set_session_cache_mode(c->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c->native_handle(), on_new_session);
    return c;
  }();
  return *context;
}

void resume_tls_session(SSL* ssl, const std::string& name) {
  SSL_set_ex_data(ssl, name_index(), new std::string(name));
  auto& sessions = kept();
  std::lock_guard lock(sessions.mutex);
  if (auto it = sessions.by_name.find(name); it != sessions.by_name.end()) SSL_set_session(ssl, it->second.get());
}

}  // namespace zorv_lib::net
