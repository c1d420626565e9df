#include "livekit_test/livekit_test_server.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal_session_impl.h"

namespace livekit_test {

namespace http = beast::http;
namespace ssl = asio::ssl;
namespace lp = livekit_protocol;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Names match without regard to case and the first match wins. An absent header gives the same
// empty string as one sent without a value.
std::string RecordedRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers) {
    // std::equal gets no end for the second range, so without this check a shorter name would be
    // read past its end.
    if (n.size() != name.size()) continue;
    if (std::equal(n.begin(), n.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
      return v;
  }
  return {};
}

lp::JoinResponse Upgrade::default_join() {
  lp::JoinResponse join;
  lp::ParticipantInfo me;
  me.sid = "PA_test";
  me.identity = "tester";
  join.participant = me;
  join.ping_interval = 10;
  join.ping_timeout = 20;
  return join;
}

// With nullopt the socket is still upgraded, but serve() sends no join message.
Upgrade Upgrade::accept(std::optional<lp::JoinResponse> join) { return Upgrade{Kind::Accept, {}, std::move(join), {}}; }

Upgrade Upgrade::refuse(unsigned status, std::string body) {
  Upgrade u{Kind::Refuse, {}, std::nullopt, {}};
  u.refusal.status = status;
  u.refusal.body = std::move(body);
  return u;
}

// tls and ca_pem are written only before the thread starts, so they can be read without a lock.
// The members declared after mu change while the server runs and need it.
struct LiveKitTestServer::Impl : std::enable_shared_from_this<LiveKitTestServer::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::string ca_pem;
  std::thread thread;
  std::shared_ptr<SessionHooks> hooks = std::make_shared<SessionHooks>();
  std::function<std::optional<HttpAnswer>(const RecordedRequest&)> gate;                   // server thread
  std::function<void(std::shared_ptr<SignalSession>, const RecordedRequest&)> opened;  // server thread

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Upgrade> upgrades;
  HttpAnswer validate;
  HttpAnswer regions{404, {}, "not found", {}, false};
  bool auto_pong = true;
  std::vector<RecordedRequest> requests;
  std::vector<std::shared_ptr<SignalSession>> sessions;

  // Listening starts before the constructor returns, so a client can connect at once. A port that
  // cannot be bound throws here, before there is a thread to join.
  void start(const Options& options) {
    if (options.tls) {
      TestPki pki = options.pki ? *options.pki : TestPki::generate();
      ca_pem = pki.ca_certificate_pem;
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(pki.server_certificate_pem));
      tls->use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
    }
    // With port 0 the system picks a free port; port() reads the real one from the acceptor.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Impl owns the hooks, so a shared pointer in here would be a cycle that keeps both alive.
    // Sessions share the hooks too, and once Impl is gone the answer is false.
    hooks->auto_pong = [w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return false;
      std::lock_guard lock(self->mu);
      return self->auto_pong;
    };
    // Spawned before the thread starts: run() returns at once when the io_context has no work, and
    // the pending accept is that work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // io.stop() makes run() return without finishing open connections, so a hanging or delayed
  // answer does not hold up the destructor. After the join no callback is running. The server
  // thread cannot join itself, so a callback must not destroy the server.
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      // Detached, so a connection that hangs does not keep the next one from being accepted.
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!tls) {
      co_await serve(std::move(stream));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
    auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, tuple_awaitable);
    // A failed handshake ends here, before anything is recorded, so requests() does not show it.
    if (ec) co_return;
    co_await serve(std::move(secure));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
    (void)n;
    if (ec) co_return;
    std::string target(req.target());
    RecordedRequest record;
    record.method = std::string(req.method_string());
    // "/rtc?a=1" gives path "/rtc" and query "a=1". Without a question mark q is npos, and
    // substr(0, npos) takes the whole target.
    auto q = target.find('?');
    record.path = target.substr(0, q);
    record.query = q == std::string::npos ? "" : target.substr(q + 1);
    for (auto& f : req) record.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      // Recorded before any answer goes out, so a test whose client already has its reply finds
      // the request here, and hung or dropped ones are counted too.
      std::lock_guard lock(mu);
      requests.push_back(record);
    }
    cv.notify_all();

    const std::string& path = record.path;
    if ((path == "/rtc" || path == "/rtc/v1") && websocket::is_upgrade(req)) {
      Upgrade upgrade;
      {
        // Copied out, because set_upgrade may replace the entry while this coroutine is suspended,
        // and the lock must not be held across a co_await. A path with no entry is accepted.
        std::lock_guard lock(mu);
        auto it = upgrades.find(path);
        upgrade = it != upgrades.end() ? it->second : Upgrade::accept();
      }
      // The gate is asked only about upgrades that would be accepted; an answer from it refuses
      // this one, nullopt lets it through.
      if (upgrade.kind == Upgrade::Kind::Accept && gate) {
        if (auto refusal = gate(record)) {
          co_await answer(stream, *refusal);
          co_return;
        }
      }
      switch (upgrade.kind) {
        case Upgrade::Kind::Hang: co_await hold_open(stream); co_return;
        // Closes the socket beneath any TLS layer, so the client sees neither an HTTP reply nor a
        // TLS closing message.
        case Upgrade::Kind::Drop: beast::get_lowest_layer(stream).close(); co_return;
        case Upgrade::Kind::Refuse: co_await answer(stream, upgrade.refusal); co_return;
        case Upgrade::Kind::Accept: break;
      }
      websocket::stream<Stream> ws(std::move(stream));
      auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
      if (aec) co_return;
      auto session = std::make_shared<SignalSessionImpl<Stream>>(std::move(ws), record.path, record.query, hooks);
      for (auto& m : upgrade.before_join) session->send(m);
      if (upgrade.join) {
        lp::SignalResponse join;
        join.message = lp::SignalResponse::Join{*upgrade.join};
        session->send(std::move(join));
      }
      {
        // Listed only after the join was handed to send(), so what a test sends once
        // wait_for_session returns comes after it.
        std::lock_guard lock(mu);
        sessions.push_back(session);
      }
      cv.notify_all();
      if (opened) opened(session, record);
      co_await session->run();
      co_return;
    }
    // Also the reply to /rtc and /rtc/v1 when the request is not a WebSocket upgrade.
    HttpAnswer reply{404, {}, "not found", {}, false};
    {
      std::lock_guard lock(mu);
      if (path == "/rtc/validate" || path == "/rtc/v1/validate") reply = validate;
      else if (path == "/settings/regions") reply = regions;
    }
    co_await answer(stream, reply);
  }

  // Sends nothing and throws away what arrives; the read is there to notice that the client has
  // gone, which ends the coroutine.
  template <class Stream>
  asio::awaitable<void> hold_open(Stream& stream) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
      (void)n;
      if (ec) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> answer(Stream& stream, const HttpAnswer& a) {
    if (a.never) {
      co_await hold_open(stream);
      co_return;
    }
    if (a.delay.count() > 0) {
      // Suspends this coroutine only; the server thread goes on serving other connections.
      asio::steady_timer timer(io, a.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    for (auto& [name, value] : a.headers) res.insert(name, value);
    res.body() = a.body;
    res.keep_alive(false);
    // Sets the Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, tuple_awaitable);
    beast::get_lowest_layer(stream).close();
  }
};

LiveKitTestServer::LiveKitTestServer() : LiveKitTestServer(Options{}) {}

LiveKitTestServer::LiveKitTestServer(Options options) : impl_(std::make_shared<Impl>()) { impl_->start(options); }

LiveKitTestServer::~LiveKitTestServer() { impl_->stop(); }

uint16_t LiveKitTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LiveKitTestServer::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

std::string LiveKitTestServer::http_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

const std::string& LiveKitTestServer::ca_pem() const { return impl_->ca_pem; }

void LiveKitTestServer::set_upgrade(const std::string& path, Upgrade upgrade) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrades[path] = std::move(upgrade);
}

void LiveKitTestServer::set_validate(HttpAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->validate = std::move(answer);
}

void LiveKitTestServer::set_regions(HttpAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->regions = std::move(answer);
}

void LiveKitTestServer::set_auto_pong(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->auto_pong = on;
}

// Returns before the gate is in place. The swap runs on the server thread, where the gate is also
// called, so the two cannot overlap.
void LiveKitTestServer::on_upgrade(std::function<std::optional<HttpAnswer>(const RecordedRequest&)> gate) {
  asio::post(impl_->io, [impl = impl_, gate = std::move(gate)]() mutable { impl->gate = std::move(gate); });
}

void LiveKitTestServer::on_session(std::function<void(std::shared_ptr<SignalSession>, const RecordedRequest&)> opened,
                                   std::function<void(SignalSession&)> ended) {
  asio::post(impl_->io, [impl = impl_, opened = std::move(opened), ended = std::move(ended)]() mutable {
    impl->opened = std::move(opened);
    // Sessions already running share this hooks object, so the new handler is not limited to later
    // ones.
    impl->hooks->on_end = std::move(ended);
  });
}

void LiveKitTestServer::on_request(std::function<void(SignalSession&, const lp::SignalRequest&)> handler) {
  asio::post(impl_->io, [impl = impl_, handler = std::move(handler)]() mutable { impl->hooks->on_request = std::move(handler); });
}

std::vector<RecordedRequest> LiveKitTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t LiveKitTestServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                           [&](const RecordedRequest& r) { return r.path == path; }));
}

std::vector<std::shared_ptr<SignalSession>> LiveKitTestServer::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

// n counts from 1 and must not be 0. Sessions stay in the list after they end, so n includes ended
// ones and the n-th stays the same. Null when the limit passes first.
std::shared_ptr<SignalSession> LiveKitTestServer::wait_for_session(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->sessions.size() >= n; })) return nullptr;
  return impl_->sessions[n - 1];
}

// Requests recorded before the call count too, so one that arrived early is not missed. The path
// is compared without its query.
bool LiveKitTestServer::wait_for_requests(std::string_view path, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

}  // namespace livekit_test
