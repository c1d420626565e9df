/*
 * Serves loopback connections one after another on a single background thread: accept, optional
 * TLS handshake, one request, one answer, close. The constructor is listening and knows its port
 * before the thread starts, so a client can connect as soon as it returns. The request list is
 * shared with the test's thread under a mutex, and the destructor wakes the blocked accept and
 * joins before the state is freed.
 */
#include "stub_homeserver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zorv_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

}  // namespace

struct StubHomeserver::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  Handler handler;
  std::mutex mutex;
  std::vector<StubRequest> requests;
  std::thread thread;

  template <typename Stream>
  void serve(Stream& stream, bool resumed_tls = false) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(stream, buffer, request, error);
    if (error) return;
    StubRequest seen{.target = std::string(request.target()), .authorization = std::nullopt, .cookie = std::nullopt,
                     .resumed_tls = resumed_tls};
    // A header that was not sent stays nullopt, which keeps it distinct from one sent empty.
    if (auto it = request.find(http::field::authorization); it != request.end())
      seen.authorization = std::string(it->value());
    if (auto it = request.find(http::field::cookie); it != request.end()) seen.cookie = std::string(it->value());
    {
      // Recorded before the answer is written, so a client that has its answer will find its
      // request in the list. The lock ends before the handler runs, which may therefore call
      // requests() itself.
      std::lock_guard lock(mutex);
      requests.push_back(seen);
    }
    // Runs on the server's thread, so state a handler shares with the test needs its own
    // synchronisation.
    StubAnswer answer = handler(seen);
    http::response<http::string_body> response;
    response.result(answer.status);
    response.version(11);
    if (answer.content_type) response.set(http::field::content_type, *answer.content_type);
    if (answer.location) response.set(http::field::location, *answer.location);
    // insert adds a field where set would replace it, so a repeated name such as Set-Cookie goes
    // out once per entry.
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = std::move(answer.body);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    response.keep_alive(false);
    http::write(stream, response, error);
  }

  void run() {
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      // The loop's only way out; the destructor relies on it.
      if (error) return;
      if (tls) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        stream.handshake(ssl::stream_base::server, error);
        // A client that refuses the certificate ends only its own connection, and the next one is
        // still accepted.
        if (error) continue;
        serve(stream, SSL_session_reused(stream.native_handle()) == 1);
        stream.shutdown(error);
      } else {
        serve(socket);
        socket.shutdown(tcp::socket::shutdown_both, error);
      }
    }
  }
};

StubHomeserver::StubHomeserver(std::optional<StubTls> tls, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after binding.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// cancel() reaches asynchronous operations, while the thread sits in a blocking accept, so the
// listening socket is also shut down to make that accept fail. The join must come before impl_ is
// destroyed, because the thread holds a raw pointer to it.
StubHomeserver::~StubHomeserver() {
  boost::system::error_code ignored;
  impl_->acceptor.cancel(ignored);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.join();
}

std::vector<StubRequest> StubHomeserver::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace zorv_test
