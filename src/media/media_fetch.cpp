/*
 * Fetches one address with a bearer token, following redirects itself. fetch_media runs a loop:
 * each round checks the scheme, decides whether the token may go along, and hands one request to
 * exchange_once, which drives the run_exchange coroutine on an io_context of its own. The caller's
 * thread is blocked until the final answer or an error text is there. One deadline, taken before
 * the first request, spans every redirect. Each request opens a new connection.
 */
#include "media/media_fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url.hpp>

#include <fmt/format.h>

#include <mutex>

#include "net/tls_client.h"

namespace zorv_lib::media {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Parser = http::response_parser<http::vector_body<std::uint8_t>>;

// Decides by the text alone and never resolves a name, so apart from "localhost" only literal
// addresses pass. An IPv6 host comes from the URL in brackets, which make_address does not take:
// "[::1]" is tested as "::1".
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code error;
  auto text = std::string(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  auto address = asio::ip::make_address(text, error);
  return !error && address.is_loopback();
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const boost::urls::url_view& url) {
  std::string scheme = url.scheme();
  std::string port = url.has_port() ? std::string(url.port()) : (scheme == "https" ? "443" : "80");
  return {scheme, std::string(url.host()), port};
}

std::expected<void, std::string> allowed(const boost::urls::url_view& url) {
  if (url.scheme() == "https") return {};
  if (url.scheme() == "http" && is_loopback_host(url.host())) return {};
  if (url.scheme() == "http") return std::unexpected(std::string("plain http is only used for a loopback homeserver"));
  return std::unexpected(fmt::format("the scheme {} cannot be fetched", std::string(url.scheme())));
}

// What one connection needs. Without a token the request carries no Authorization header at all.
struct Exchange {
  std::string host, port, target;
  bool tls = false;
  std::optional<std::string> token;
  std::size_t largest_body = 0;
};

// One request and its answer. Every step shares the one deadline of the stream.
asio::awaitable<void> run_exchange(const Exchange& exchange, tcp::resolver& resolver, beast::tcp_stream& tcp_stream,
                                   ssl::stream<beast::tcp_stream&>* tls, Parser& parser) {
  auto endpoints = co_await resolver.async_resolve(exchange.host, exchange.port, asio::use_awaitable);
  co_await tcp_stream.async_connect(endpoints, asio::use_awaitable);
  http::request<http::empty_body> request(http::verb::get, exchange.target, 11);
  request.set(http::field::host, exchange.host);
  request.set(http::field::user_agent, "Zorv");
  if (exchange.token) request.set(http::field::authorization, "Bearer " + *exchange.token);
  beast::flat_buffer buffer;
  // The TLS stream only wraps tcp_stream, so the connection made above serves both branches. The
  // handshake must finish before the request is written, because the request may hold the token.
  if (tls) {
    co_await tls->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_await http::async_write(*tls, request, asio::use_awaitable);
    co_await http::async_read(*tls, buffer, parser, asio::use_awaitable);
  } else {
    co_await http::async_write(tcp_stream, request, asio::use_awaitable);
    co_await http::async_read(tcp_stream, buffer, parser, asio::use_awaitable);
  }
}

struct Answered {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> location;
  std::vector<std::uint8_t> body;
};

std::expected<Answered, std::string> exchange_once(const Exchange& exchange, std::chrono::steady_clock::time_point deadline) {
  const std::string session_name = exchange.host + ":" + exchange.port;
  // The order of these locals matters: the streams and the resolver use io, and tls refers to
  // tcp_stream, so each must be destroyed before what it uses.
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream tcp_stream(io);
  std::optional<ssl::stream<beast::tcp_stream&>> tls;
  if (exchange.tls) {
    tls.emplace(tcp_stream, net::tls_client_context());
    // The server name, the host name check and the session to resume all belong to the handshake,
    // so they are set before run_exchange starts it.
    if (!SSL_set_tlsext_host_name(tls->native_handle(), exchange.host.c_str()))
      return std::unexpected(std::string("the server name could not be set"));
    tls->set_verify_callback(ssl::host_name_verification(exchange.host));
    net::resume_tls_session(tls->native_handle(), session_name);
  }
  Parser parser;
  parser.body_limit(exchange.largest_body);
  parser.header_limit(64 * 1024);
  tcp_stream.expires_at(deadline);
  // The resolver is not covered by the stream's deadline.
  asio::steady_timer resolve_limit(io);
  resolve_limit.expires_at(deadline);
  // Reaching the deadline cancels a lookup still running and closes the socket. When the timer is
  // cancelled instead, the handler gets an error and must leave both alone.
  resolve_limit.async_wait([&](const boost::system::error_code& error) {
    if (!error) {
      resolver.cancel();
      tcp_stream.close();
    }
  });
  std::exception_ptr failure;
  bool done = false;
  // The coroutine holds its arguments by reference. They are locals here and io.run() below does
  // not return before the coroutine ends, so they outlive it.
  asio::co_spawn(io, run_exchange(exchange, resolver, tcp_stream, tls ? &*tls : nullptr, parser),
                 [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                   // Without this the pending timer would keep io.run() going until the deadline
                   // even after a quick answer.
                   resolve_limit.cancel();
                 });
  io.run();
  if (!done) return std::unexpected(std::string("the request did not finish"));
  // The whole answer is in: the connection ends as cleanly as with a close_notify, which would
  // wait on a server keeping the connection open. OpenSSL takes a session whose connection ends
  // otherwise (a failure) as bad, and does not offer it again.
  if (!failure && tls) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() == http::error::body_limit)
        return std::unexpected(fmt::format("the answer is larger than {} bytes", exchange.largest_body));
      // The deadline shows up in two ways: the stream reports a timeout, while a lookup cancelled
      // by the timer reports operation_aborted. Both become the same text.
      if (e.code() == beast::error::timeout || e.code() == asio::error::operation_aborted)
        return std::unexpected(std::string("the request timed out"));
      return std::unexpected(e.code().message());
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  auto& response = parser.get();
  Answered answered{.status = response.result_int(), .content_type = std::nullopt, .location = std::nullopt, .body = {}};
  if (auto it = response.find(http::field::content_type); it != response.end())
    answered.content_type = std::string(it->value());
  // Read for fetch_media's redirect step; it is not passed on to the caller.
  if (auto it = response.find(http::field::location); it != response.end()) answered.location = std::string(it->value());
  answered.body = std::move(response.body());
  return answered;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::expected<FetchedMedia, std::string> fetch_media(const std::string& url_text, const std::string& token,
                                                     const FetchLimits& limits) {
  auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return std::unexpected(fmt::format("the address does not parse: {}", parsed.error().message()));
  boost::urls::url url = *parsed;
  const Origin first_origin = origin_of(url);
  for (int redirects = 0;; ++redirects) {
    // Checked again for every hop, so an https homeserver cannot redirect the fetch to plain http
    // on a host that is not loopback.
    if (auto ok = allowed(url); !ok) return std::unexpected(ok.error());
    Origin origin = origin_of(url);
    Exchange exchange{.host = origin.host,
                      .port = origin.port,
                      .target = url.encoded_target().empty() ? std::string("/") : std::string(url.encoded_target()),
                      .tls = origin.scheme == "https",
                      // The token goes to the homeserver's own origin only.
                      .token = origin == first_origin ? std::optional(token) : std::nullopt,
                      .largest_body = limits.largest_body};
    // The resolver wants an IPv6 address without the brackets of the URL. This comes after the
    // origin comparison, where both sides still have them.
    if (exchange.host.size() > 2 && exchange.host.front() == '[') exchange.host = exchange.host.substr(1, exchange.host.size() - 2);
    auto answered = exchange_once(exchange, deadline);
    if (!answered) return std::unexpected(answered.error());
    // Any status that is not a followed redirect is a success here, 404 and 500 included; judging
    // it is left to the caller. A redirect without a Location also ends the loop and is returned
    // as it is.
    if (!is_redirect(answered->status) || !answered->location) {
      return FetchedMedia{.status = answered->status, .content_type = std::move(answered->content_type),
                          .body = std::move(answered->body)};
    }
    // With the default of 5, redirects counts 0 to 5: the first request and five followed
    // redirects are made, and a redirect in the sixth answer is the error.
    if (redirects >= limits.largest_redirects) return std::unexpected(std::string("too many redirects"));
    auto location = boost::urls::parse_uri_reference(*answered->location);
    if (!location) return std::unexpected(std::string("a redirect to an address that does not parse"));
    boost::urls::url next;
    if (auto resolved = boost::urls::resolve(url, *location, next); !resolved)
      return std::unexpected(std::string("a redirect to an address that does not parse"));
    next.remove_fragment();
    url = std::move(next);
  }
}

}  // namespace zorv_lib::media
