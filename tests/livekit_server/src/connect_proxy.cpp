/*
 * Runs an HTTP CONNECT proxy on a loopback port, with its own io_context and thread. Each accepted
 * connection gets a tunnel coroutine that reads the request head, records target and
 * authorization, connects upstream, answers, and then copies bytes both ways until each direction
 * ends. The coroutines run on the proxy thread, while tests read the recorded values from theirs,
 * so a mutex guards those values.
 */
#include "livekit_test/connect_proxy.h"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace livekit_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Operations return their error code as a value instead of throwing, so a closed connection is
// handled by a plain check.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::string authorization;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(io, tunnel(std::move(socket)), asio::detached);
    }
  }

  // Copies one direction only. The sockets are shared because two pipes use the same pair and
  // either may finish first.
  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), tuple_awaitable);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), tuple_awaitable);
      (void)wn;
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Passes on the end of this direction as a half-close, so the opposite pipe can still deliver
    // what remains.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> tunnel(tcp::socket client_socket) {
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(*client, head, "\r\n\r\n", tuple_awaitable);
    if (ec) co_return;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(n));
    // async_read_until may read past the blank line; what is left in head after this belongs to
    // the tunneled stream.
    head.consume(n);
    // "CONNECT host:port HTTP/1.1"
    if (!text.starts_with("CONNECT ")) co_return;
    std::string authority = text.substr(8, text.find(' ', 8) - 8);
    std::string auth;
    if (auto p = text.find("\r\nProxy-Authorization: "); p != std::string::npos) {
      // 23 is the length of the searched text, including its leading line break and trailing
      // space.
      p += 23;
      auth = text.substr(p, text.find("\r\n", p) - p);
    }
    {
      // Recorded before connecting, so targets that cannot be reached are listed too. A request
      // without the header resets the authorization to empty.
      std::lock_guard lock(mu);
      targets.push_back(authority);
      authorization = auth;
    }
    auto colon = authority.rfind(':');
    tcp::resolver resolver(io);
    auto [rec, results] = co_await resolver.async_resolve(authority.substr(0, colon), authority.substr(colon + 1), tuple_awaitable);
    auto upstream = std::make_shared<tcp::socket>(io);
    if (!rec) {
      auto [cec, ep] = co_await asio::async_connect(*upstream, results, tuple_awaitable);
      (void)ep;
      rec = cec;
    }
    std::string answer = rec ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)co_await asio::async_write(*client, asio::buffer(answer), tuple_awaitable);
    if (rec) co_return;
    // Client bytes that came along with the request head go upstream before the pipe starts, which
    // keeps the stream in order.
    if (head.size() > 0) (void)co_await asio::async_write(*upstream, head.data(), tuple_awaitable);
    asio::co_spawn(io, pipe(upstream, client), asio::detached);
    co_await pipe(client, upstream);
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free port; url() reads the chosen one back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread starts, since run() would return at once if it had no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  // stop() ends run() even with an accept pending. The join must come before Impl is released, as
  // the thread holds only a raw pointer to it.
  impl_->io.stop();
  impl_->thread.join();
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::string ConnectProxy::last_authorization() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorization;
}

}  // namespace livekit_test
