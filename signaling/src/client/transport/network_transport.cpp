/*
 * Opens WebSocket connections and makes single HTTP requests over TCP, with optional TLS and an
 * optional proxy. Both entry points parse the URL, then share one path: choose a proxy, resolve
 * the name, connect, ask the proxy for a tunnel and, for wss or https, do the TLS handshake. A
 * WebSocket is then upgraded and wrapped in a connection object that runs its operations on its
 * own strand, while an HTTP request is written and answered once. Certificates, proxy, resolver
 * and the cached TLS context sit behind one mutex, which is released before any wait, so settings
 * may change while connections are being made.
 */
#include "client/transport/network_transport.h"

#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <openssl/ssl.h>

#include "client/transport/proxy.h"
#include "zorv_rt/oneshot.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/log.h"

namespace livekit::signal_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Completion results come back as a tuple with the error code first, so a failed operation is
// handled by a check on the next line instead of an exception.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

using Clock = std::chrono::steady_clock;

// Timeout and closed keep their own kinds so callers can tell them apart; other codes become a
// connection error prefixed with the step that failed, such as "tls handshake: ...".
TransportError io_error(const boost::system::error_code& ec, std::string_view what) {
  if (ec == beast::error::timeout) return TransportError::timeout();
  if (ec == websocket::error::closed) return TransportError::closed();
  return TransportError::connection(std::string(what) + ": " + ec.message());
}

// The host is stored bare for lookup and certificate checks, while host_header keeps the brackets
// and explicit port that the Host field needs.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

std::expected<Target, TransportError> parse_target(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return std::unexpected(TransportError::other("invalid url: " + r.error().message()));
  Target t;
  switch (r->scheme_id()) {
    case boost::urls::scheme::wss:
    case boost::urls::scheme::https: t.tls = true; break;
    case boost::urls::scheme::ws:
    case boost::urls::scheme::http: t.tls = false; break;
    default: return std::unexpected(TransportError::other("unsupported scheme: " + std::string(r->scheme())));
  }
  // host_name() is empty when the host is an IP literal, so the address form is taken instead.
  t.host = std::string(r->host_name().empty() ? r->encoded_host_address() : r->host_name());
  if (r->host_type() == boost::urls::host_type::ipv6) t.host = r->host_address();
  if (t.host.empty()) return std::unexpected(TransportError::other("url has no host"));
  t.port = r->has_port() ? std::string(r->port()) : (t.tls ? "443" : "80");
  // A request line needs a non-empty path, so an absent one becomes "/". Path and query stay
  // percent-encoded, because they are sent as they stand.
  t.target = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
  if (r->has_query()) t.target += "?" + std::string(r->encoded_query());
  t.host_header = std::string(r->encoded_host_and_port());
  return t;
}

// Header values reach the wire as given: refuse those that would end the header early.
bool header_value_ok(std::string_view v) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as negative
  // chars they would compare below 0x20 and be refused. CR, LF and NUL are refused, tab is
  // allowed, and an empty value passes.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// One implementation serves plain and TLS streams. It must be owned by a shared_ptr: operations
// take shared_from_this(), so the stream outlives a caller that drops its pointer while one is
// running.
template <class Stream>
class BasicWebSocketConnection final : public WebSocketConnection {
 public:
  // ex must be the strand the stream was built on, since ws_ is touched only from there.
  BasicWebSocketConnection(Executor ex, websocket::stream<Stream> ws) : ex_(ex), ws_(std::move(ws)) {}

  Executor executor() override { return ex_; }

  // Each operation runs on the connection's strand, so the send and receive tasks (each on
  // a strand of its own) never touch the stream at the same time. The caller waits on a
  // one-shot; when the caller is cancelled, a write is cancelled on the strand. A read is
  // only abandoned: cancelling it would leave the WebSocket failed, so the writes still
  // queued and the closing handshake would be lost. It ends with the handshake or the socket.
  asio::awaitable<std::expected<void, TransportError>> send(std::vector<uint8_t> bytes) override {
    co_return co_await on_strand<std::expected<void, TransportError>>(
        [](BasicWebSocketConnection& self, std::vector<uint8_t> b) { return self.do_send(std::move(b)); }, write_cancel_,
        std::move(bytes));
  }

  asio::awaitable<std::expected<std::optional<std::string>, TransportError>> receive() override {
    // The 0 only fills the helper's argument slot. The null cancel state is what makes a cancelled
    // read abandoned rather than stopped.
    co_return co_await on_strand<std::expected<std::optional<std::string>, TransportError>>(
        [](BasicWebSocketConnection& self, int) { return self.do_receive(); }, nullptr, 0);
  }

  asio::awaitable<void> close() override {
    (void)co_await on_strand<bool>(
        [](BasicWebSocketConnection& self, int) -> asio::awaitable<bool> {
          // The one-shot has to carry a value, so the void close is wrapped to answer true. The
          // answer is discarded, and a failed handshake is not reported.
          co_await self.do_close();
          co_return true;
        },
        nullptr, 0);
  }

  void abort() override {
    // Runs at once when already on the strand, otherwise queues. Closing the socket skips the
    // WebSocket handshake and makes a pending read or write complete with an error.
    asio::dispatch(ex_, [self = this->shared_from_this()] {
      auto& me = static_cast<BasicWebSocketConnection&>(*self);
      beast::get_lowest_layer(me.ws_).close();
    });
  }

 private:
  // Held by shared_ptr because a posted cancellation may run after the connection is gone. The
  // flag drops a cancellation that arrives when no write is in progress.
  struct PendingCancel {
    asio::cancellation_signal signal;
    bool pending = false;  // an operation is bound to the signal (strand only)
  };

  template <class R, class Op, class Arg>
  asio::awaitable<R> on_strand(Op op, std::shared_ptr<PendingCancel> cancel, Arg arg) {
    auto [tx, rx] = zorv_rt::oneshot::channel<R>();
    auto self = std::static_pointer_cast<BasicWebSocketConnection>(this->shared_from_this());
    // Everything is passed as a parameter, not captured: the lambda object dies at the end of this
    // statement, while parameters are moved into the coroutine frame and live as long as the
    // operation. The operation therefore goes on even if the waiting caller goes away.
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<BasicWebSocketConnection> me, Op f, Arg a, zorv_rt::oneshot::Sender<R> out) -> asio::awaitable<void> {
          R r = co_await f(*me, std::move(a));
          (void)std::move(out).send(std::move(r));
        }(self, op, std::move(arg), std::move(tx)),
        asio::detached);
    try {
      auto r = co_await rx.recv();
      // No result was delivered. Throwing here sends this case through the same handler as a
      // cancelled wait.
      if (!r) throw boost::system::system_error(asio::error::operation_aborted);
      co_return std::move(*r);
    } catch (const boost::system::system_error&) {
      if (cancel) {
        // The signal may only be used on the strand, where the write is bound to it, so the emit
        // is posted instead of called from the caller's thread.
        asio::post(ex_, [cancel] {
          // Terminal cancellation can leave a frame half written, so the stream is fit only for
          // closing afterwards.
          if (cancel->pending) cancel->signal.emit(asio::cancellation_type::terminal);
        });
      }
      // Rethrown so that the caller's coroutine still sees its own cancellation.
      throw;
    }
  }

  // The strand is free while the write waits, so it does not queue whole operations: a caller must
  // await one send before starting the next, as a WebSocket stream permits one write at a time. A
  // read may run alongside.
  asio::awaitable<std::expected<void, TransportError>> do_send(std::vector<uint8_t> bytes) {
    // Sends the bytes as a binary message; one call makes one complete message.
    ws_.binary(true);
    write_cancel_->pending = true;
    // asio::buffer only refers to the bytes; they stay valid because they are a parameter held in
    // this coroutine's frame.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes),
                                            asio::bind_cancellation_slot(write_cancel_->signal.slot(), tuple_awaitable));
    write_cancel_->pending = false;
    (void)n;
    if (ec) co_return std::unexpected(io_error(ec, "websocket write"));
    co_return std::expected<void, TransportError>{};
  }

  // Three outcomes: a whole message, an empty optional when the WebSocket was closed by handshake,
  // or an error. Callers must treat the empty optional as the end of the stream, not as an empty
  // message, which arrives as an empty string.
  asio::awaitable<std::expected<std::optional<std::string>, TransportError>> do_receive() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    (void)n;
    if (ec == websocket::error::closed) co_return std::optional<std::string>{};
    if (ec) co_return std::unexpected(io_error(ec, "websocket read"));
    co_return std::optional<std::string>(beast::buffers_to_string(buffer.data()));
  }

  asio::awaitable<void> do_close() {
    // Skipped when the WebSocket is no longer open, so a repeated close goes straight to the
    // socket. The handshake's result is ignored because the socket is closed either way, and the
    // wait is bounded by the timeout set in upgrade().
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
    boost::system::error_code ec;
    // The error code overload is used so that a socket the peer has already dropped does not throw
    // here.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    // Also ends a read that its caller abandoned and that is still waiting.
    beast::get_lowest_layer(ws_).close();
  }

  Executor ex_;
  websocket::stream<Stream> ws_;
  std::shared_ptr<PendingCancel> write_cancel_ = std::make_shared<PendingCancel>();
};

}  // namespace

// Holds the settings and the connection steps. The small accessors lock, copy out what is needed
// and unlock; none of the coroutines holds the mutex across a co_await.
struct NetworkTransport::Impl {
  std::mutex mutex;
  std::vector<std::string> extra_pems;
  // Three states: unset reads the environment, set but empty means a direct connection, and set
  // with a string uses that proxy.
  std::optional<std::optional<std::string>> proxy_override;  // outer: set explicitly
  std::shared_ptr<ssl::context> tls;
  Resolver resolver;  // null: the system's

  // Builds the context on first use and shares it until a certificate is added.
  std::shared_ptr<ssl::context> tls_context() {
    std::lock_guard lock(mutex);
    if (!tls) {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      ctx->set_default_verify_paths();
      // Makes the handshake fail on an untrusted chain. The host name is checked separately, in
      // tls_handshake().
      ctx->set_verify_mode(ssl::verify_peer);
      for (auto& pem : extra_pems) ctx->add_certificate_authority(asio::buffer(pem));
      // Stored only once complete: if a PEM cannot be parsed, the call above throws and the next
      // caller starts afresh.
      tls = ctx;
    }
    return tls;
  }

  std::expected<std::optional<ProxyConfig>, TransportError> proxy_for(const Target& t) {
    std::lock_guard lock(mutex);
    std::expected<std::optional<ProxyConfig>, std::string> proxy =
        proxy_override ? (*proxy_override ? proxy_setting(**proxy_override) : std::optional<ProxyConfig>{})
                       : proxy_from_environment(t.tls, t.host);
    // An unusable proxy setting fails the connection instead of silently going direct.
    if (!proxy) return std::unexpected(TransportError::other(proxy.error()));
    return std::move(*proxy);
  }

  Resolver resolver_fn() {
    std::lock_guard lock(mutex);
    return resolver ? resolver : system_resolver;
  }

  // Name lookups run on the blocking pool: the system resolver cannot be cancelled, and a
  // caller whose time limit passes abandons the wait and leaves the lookup to finish alone.
  asio::awaitable<std::expected<std::vector<tcp::endpoint>, TransportError>> resolve(const std::string& host,
                                                                                   const std::string& port) {
    // The lambda owns copies of the function, host and port, since it may still be running after
    // this coroutine has ended.
    auto lookup = zorv_rt::spawn_blocking([fn = resolver_fn(), host, port] { return fn(host, port); }, "resolve");
    auto done = co_await lookup.join();
    // Two layers can fail: the blocking task itself, checked here, and the lookup it ran, checked
    // next.
    if (!done) co_return std::unexpected(TransportError::connection("resolve " + host + ": " + done.error().message));
    if (!*done) co_return std::unexpected(TransportError::connection("resolve " + host + ": " + done->error()));
    co_return std::move(**done);
  }

  // TCP to the target, directly or through the proxy's CONNECT tunnel.
  asio::awaitable<std::expected<beast::tcp_stream, TransportError>> connect(asio::any_io_executor ex, const Target& t,
                                                                           Clock::time_point deadline) {
    auto found = proxy_for(t);
    if (!found) co_return std::unexpected(found.error());
    std::optional<ProxyConfig> proxy = std::move(*found);
    beast::tcp_stream stream(ex);
    // With a proxy, its name is the one resolved and connected to; the target's name is passed on
    // in the CONNECT request.
    const std::string host = proxy ? proxy->host : t.host;
    const std::string port = proxy ? proxy->port : t.port;
    auto results = co_await resolve(host, port);
    if (!results) co_return std::unexpected(results.error());
    if (results->empty()) co_return std::unexpected(TransportError::connection("resolve " + host + ": no addresses"));
    // The stream's timer does not cover the lookup, so time spent there is checked before
    // connecting.
    if (Clock::now() >= deadline) co_return std::unexpected(TransportError::timeout());
    // max() stands for "no limit". Otherwise the expiry set here stays in force through the
    // tunnel, TLS and WebSocket handshakes, so they share one deadline instead of getting a fresh
    // limit each.
    if (deadline == Clock::time_point::max()) stream.expires_never();
    else stream.expires_at(deadline);
    // Tries the resolved addresses in order until one accepts.
    auto [cec, ep] = co_await stream.async_connect(*results, tuple_awaitable);
    (void)ep;
    if (cec) co_return std::unexpected(io_error(cec, "connect " + host + ":" + port));
    if (proxy) {
      auto tunnel = co_await open_tunnel(stream, *proxy, t);
      if (!tunnel) co_return std::unexpected(tunnel.error());
    }
    co_return std::move(stream);
  }

  static asio::awaitable<std::expected<void, TransportError>> open_tunnel(beast::tcp_stream& stream, const ProxyConfig& proxy,
                                                                          const Target& t) {
    // Brackets are put back around an IPv6 host, which would otherwise run into the port: "::1"
    // and "443" give "[::1]:443".
    std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
    auto [wec, wn] = co_await http::async_write(stream, req, tuple_awaitable);
    (void)wn;
    if (wec) co_return std::unexpected(io_error(wec, "proxy write"));
    // Dropped on return along with anything read past the header. That suits both uses of the
    // tunnel, TLS and HTTP, where the client speaks first.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body to wait for
    auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)rn;
    if (rec) co_return std::unexpected(io_error(rec, "proxy read"));
    // Integer division keeps the class of the status: 200 gives 2 and passes, 407 gives 4 and is
    // refused.
    if (parser.get().result_int() / 100 != 2)
      co_return std::unexpected(
          TransportError::connection("proxy refused the tunnel: " + std::to_string(parser.get().result_int())));
    co_return std::expected<void, TransportError>{};
  }

  template <class Stream>
  static asio::awaitable<std::expected<void, TransportError>> tls_handshake(Stream& s, const Target& t) {
    // Tells the server which name is wanted, so that one hosting several can pick the matching
    // certificate. Like the verify callback, it must be set before the handshake.
    if (!SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str()))
      co_return std::unexpected(TransportError::connection("tls: cannot set the server name"));
    // Ties the certificate to this host; a valid chain alone would also accept a certificate
    // issued for another name.
    s.set_verify_callback(ssl::host_name_verification(t.host));
    auto [ec] = co_await s.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (ec) co_return std::unexpected(io_error(ec, "tls handshake"));
    co_return std::expected<void, TransportError>{};
  }

  template <class Stream>
  static asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> upgrade(
      WebSocketConnection::Executor ex, websocket::stream<Stream> ws, const Target& t, const HeaderList& headers) {
    // The headers are copied into the decorator, which the stream keeps and calls while building
    // the upgrade request. set() replaces, so the last of two equal names wins.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, t.host_header, t.target, tuple_awaitable);
    // The server answered with ordinary HTTP instead of switching protocols. The status is passed
    // on, so a 401 reaches the caller as http(401) rather than as a general connection failure.
    if (ec == websocket::error::upgrade_declined)
      co_return std::unexpected(TransportError::http(static_cast<uint16_t>(std::min(res.result_int(), 65535u))));
    if (ec) co_return std::unexpected(io_error(ec, "websocket handshake"));
    // From here the WebSocket's own limits apply: none on reads and writes (the signal
    // client bounds those), a bound on the closing handshake.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout opt{std::chrono::seconds(3), websocket::stream_base::none(), false};
    ws.set_option(opt);
    // 64 << 20 is 67,108,864 bytes (64 MiB); a larger message fails the read.
    ws.read_message_max(64u << 20);
    co_return std::make_shared<BasicWebSocketConnection<Stream>>(ex, std::move(ws));
  }
};

NetworkTransport::NetworkTransport() : impl_(std::make_unique<Impl>()) {}
NetworkTransport::~NetworkTransport() = default;

// The text is not parsed here; a malformed PEM shows up when the next TLS context is built.
// Dropping the cached context makes later connections trust the new certificate, while open ones
// carry on with the old context.
void NetworkTransport::add_trusted_certificate(const std::string& pem) {
  std::lock_guard lock(impl_->mutex);
  impl_->extra_pems.push_back(pem);
  impl_->tls.reset();
}

// Affects lookups started afterwards; an empty function brings back the system resolver.
void NetworkTransport::set_resolver(Resolver resolver) {
  std::lock_guard lock(impl_->mutex);
  impl_->resolver = std::move(resolver);
}

// Blocks the calling thread, so it belongs on the blocking pool. The io_context is there only
// because the resolver needs one; a synchronous lookup never runs it.
std::expected<std::vector<tcp::endpoint>, std::string> system_resolver(const std::string& host, const std::string& port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  return out;
}

// An empty argument still counts as an explicit setting: it forces direct connections and does not
// return to the environment's proxy.
void NetworkTransport::set_proxy(std::optional<std::string> proxy_url) {
  std::lock_guard lock(impl_->mutex);
  impl_->proxy_override = std::move(proxy_url);
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> NetworkTransport::open_websocket(
    std::string url, HeaderList headers, std::chrono::milliseconds limit) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  // Checked before any network work, so a bad value costs no connection.
  for (auto& [name, value] : headers)
    if (!header_value_ok(value)) co_return std::unexpected(TransportError::other("invalid header value for " + name));
  auto now = Clock::now();
  // Adding a huge limit to now would overflow the clock. Whatever exceeds the time left on the
  // clock, such as milliseconds::max(), becomes max(), which connect() takes as no limit; 10,000
  // ms gives now + 10 s.
  auto deadline = limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                      ? Clock::time_point::max()
                      : now + limit;
  // The socket is created on this strand and the connection object later runs its operations on
  // the same one, which keeps reads, writes and aborts from overlapping.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  WebSocketConnection::Executor ex = strand;
  auto tcp_stream = co_await impl_->connect(asio::any_io_executor(ex), *target, deadline);
  if (!tcp_stream) co_return std::unexpected(tcp_stream.error());
  if (!target->tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(*tcp_stream));
    co_return co_await Impl::upgrade(ex, std::move(ws), *target, headers);
  }
  auto ctx = impl_->tls_context();
  // The layers are WebSocket over TLS over TCP, so next_layer() below is the TLS stream, which
  // must finish its handshake before the upgrade request can be sent.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(*tcp_stream), *ctx);
  auto hs = co_await Impl::tls_handshake(ws.next_layer(), *target);
  if (!hs) co_return std::unexpected(hs.error());
  co_return co_await Impl::upgrade(ex, std::move(ws), *target, headers);
}

asio::awaitable<std::expected<HttpResponse, TransportError>> NetworkTransport::http_request(std::string method, std::string url,
                                                                                           HeaderList headers,
                                                                                           std::optional<std::string> body) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target->target);
  req.version(11);
  req.set(http::field::host, target->host_header);
  // The connection is used for one exchange and then dropped.
  req.set(http::field::connection, "close");
  // Applied after Host and Connection, so a caller's header of the same name replaces the one set
  // above.
  for (auto& [name, value] : headers) {
    if (!header_value_ok(value)) co_return std::unexpected(TransportError::other("invalid header value for " + name));
    req.set(name, value);
  }
  if (body) req.body() = *body;
  // Derives Content-Length from the body, so it must follow the body assignment.
  req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  // No deadline applies here or to the exchange; a caller that needs a limit has to bound the wait
  // itself.
  auto stream = co_await impl_->connect(ex, *target, Clock::time_point::max());
  if (!stream) co_return std::unexpected(stream.error());
  stream->expires_never();

  // Generic so that plain and TLS streams share it. Capturing req by reference works because the
  // lambda and the request both live in this coroutine's frame until the exchange has been
  // awaited.
  auto exchange = [&req](auto& s) -> asio::awaitable<std::expected<HttpResponse, TransportError>> {
    auto [wec, wn] = co_await http::async_write(s, req, tuple_awaitable);
    (void)wn;
    if (wec) co_return std::unexpected(io_error(wec, "http write"));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 16 << 20 is 16,777,216 bytes (16 MiB); a longer body fails the read.
    parser.body_limit(16u << 20);
    auto [rec, rn] = co_await http::async_read(s, buffer, parser, tuple_awaitable);
    (void)rn;
    if (rec) co_return std::unexpected(io_error(rec, "http read"));
    HttpResponse out;
    auto& res = parser.get();
    // An HTTP error status is still a successful result: a 404 comes back as a response, and only
    // transport failures become errors.
    out.status = static_cast<uint16_t>(std::min(res.result_int(), 65535u));
    // Repeated fields, such as several Set-Cookie lines, stay separate entries.
    for (auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    co_return out;
  };

  if (!target->tls) co_return co_await exchange(*stream);
  auto ctx = impl_->tls_context();
  beast::ssl_stream<beast::tcp_stream> tls(std::move(*stream), *ctx);
  auto hs = co_await Impl::tls_handshake(tls, *target);
  if (!hs) co_return std::unexpected(hs.error());
  co_return co_await exchange(tls);
}

// Created on first use; the language makes this initialization thread-safe.
std::shared_ptr<NetworkTransport> shared_websocket_transport() {
  static auto transport = std::make_shared<NetworkTransport>();
  return transport;
}

// The same object as the WebSocket transport, so a certificate, proxy or resolver set through one
// applies to both.
std::shared_ptr<NetworkTransport> shared_http_transport() { return shared_websocket_transport(); }

}  // namespace livekit::signal_client
