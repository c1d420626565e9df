/*
 * Fetches an https address with GET, follows redirects and hands the body to the caller's sink
 * piece by piece. `https_get` loops over the hops; for each one `run_exchange` sets up a new
 * connection, runs the `exchange` coroutine to its end and turns its exceptions into error text.
 * The deadline is computed once, before the first hop, so redirects do not extend the time limit.
 * The calls block, and the sink runs on the calling thread. `https_get_text` is the same fetch
 * with a sink that collects the body in a string.
 */
#include "updater/https_get.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include <array>

#include "net/tls_client.h"

namespace zorv_lib::updater {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Target {
  std::string host, port, path;
};

// What one exchange ended with: a redirect to follow, or the body delivered with its status.
struct Outcome {
  // Set only for a redirect. When it is empty, the whole body has already gone to the sink.
  std::optional<std::string> location;
  unsigned status = 0;
};

// Other 3xx codes, such as 304, are not followed and end as an error in `exchange`.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reports failure by throwing. The resolver and the stream belong to `run_exchange`, which keeps
// them alive until the coroutine has finished.
asio::awaitable<Outcome> exchange(const Target& target, const HttpsGetLimits& limits, const BodySink& sink,
                                  tcp::resolver& resolver, ssl::stream<beast::tcp_stream>& stream) {
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  http::request<http::empty_body> request(http::verb::get, target.path, 11);
  request.set(http::field::host, target.host);
  request.set(http::field::user_agent, "Zorv");
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Set before reading starts, as it replaces the parser's default limit. It also bounds bodies
  // whose length is not announced.
  parser.body_limit(limits.largest_body);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  const unsigned status = parser.get().result_int();
  if (is_redirect(status)) {
    auto location = parser.get().find(http::field::location);
    if (location == parser.get().end()) throw std::runtime_error("a redirect without an address");
    co_return Outcome{.location = std::string(location->value()), .status = status};
  }
  // Checked before the sink is touched, so the body of an error page never reaches the caller.
  if (status < 200 || status > 299) throw std::runtime_error(fmt::format("the server answered {}", status));
  // Stays empty when the server announces no length, for example with a chunked body, and the sink
  // is then told so.
  std::optional<std::uint64_t> length;
  if (auto announced = parser.content_length()) length = *announced;
  if (length && *length > limits.largest_body)
    throw std::runtime_error(fmt::format("the answer is larger than {} bytes", limits.largest_body));
  if (sink.on_length)
    if (auto taken = sink.on_length(length); !taken) throw std::runtime_error(taken.error());
  std::array<std::uint8_t, 256 * 1024> piece;
  while (!parser.is_done()) {
    // The parser advances the pointer and lowers the size as it writes, so both are reset for each
    // round. If 200000 of the 262144 bytes are left afterwards, 62144 were received.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // `need_buffer` only means that the piece is full; the next round continues with an empty one.
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got == 0) continue;
    if (auto taken = sink.on_data(std::span(piece.data(), got)); !taken) throw std::runtime_error(taken.error());
  }
  co_return Outcome{.status = status};
}

std::expected<Outcome, std::string> run_exchange(const Target& target, const HttpsGetLimits& limits,
                                                 const BodySink& sink, Clock::time_point deadline) {
  asio::io_context io;
  tcp::resolver resolver(io);
  ssl::stream<beast::tcp_stream> stream(io, net::tls_client_context());
  // Names the host in the handshake so that a server with several certificates can choose. The
  // check of the certificate against that host is the separate callback below.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
    return std::unexpected(std::string("the server name could not be set"));
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  // The resolver is not covered by the stream's deadline.
  asio::steady_timer limit(io);
  limit.expires_at(deadline);
  // A cancelled timer arrives with an error and does nothing. If the deadline passes, cancelling
  // the resolver and closing the socket make the pending operation fail, which ends the coroutine.
  limit.async_wait([&](const boost::system::error_code& error) {
    if (error) return;
    resolver.cancel();
    beast::get_lowest_layer(stream).close();
  });
  std::exception_ptr failure;
  Outcome outcome;
  asio::co_spawn(io, exchange(target, limits, sink, resolver, stream), [&](std::exception_ptr e, Outcome o) {
    failure = e;
    outcome = std::move(o);
    // Without this, `io.run()` would keep waiting for the timer until the deadline, even after a
    // quick answer.
    limit.cancel();
  });
  io.run();
  if (!failure) return outcome;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == http::error::body_limit)
      return std::unexpected(fmt::format("the answer is larger than {} bytes", limits.largest_body));
    // Hitting the deadline can surface as various errors, so any system error from then on is
    // reported as a timeout.
    if (e.code() == beast::error::timeout || e.code() == asio::error::operation_aborted || Clock::now() >= deadline)
      return std::unexpected(std::string("the request timed out"));
    return std::unexpected(e.code().message());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<unsigned, std::string> https_get(const std::string& url_text, const HttpsGetLimits& limits,
                                           const BodySink& sink) {
  const auto deadline = Clock::now() + limits.time_limit;
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return std::unexpected(fmt::format("the address {} does not parse", url_text));
  boost::urls::url url = *parsed;
  for (int redirects = 0;; ++redirects) {
    // Checked on every hop, so a redirect cannot lead to plain http.
    if (url.scheme() != "https") return std::unexpected(fmt::format("only https addresses are fetched: {}", url.buffer()));
    Target target{std::string(url.host()), url.has_port() ? std::string(url.port()) : "443",
                  url.encoded_target().empty() ? std::string("/") : std::string(url.encoded_target())};
    // The resolver wants an IPv6 address without brackets: `[::1]` becomes `::1`.
    if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
    auto outcome = run_exchange(target, limits, sink, deadline);
    if (!outcome) return std::unexpected(outcome.error());
    if (!outcome->location) return outcome->status;
    // A limit of 2 allows three requests; a redirect in the third answer is the error. With 0 the
    // first redirect already fails.
    if (redirects >= limits.largest_redirects) return std::unexpected(std::string("too many redirects"));
    auto location = boost::urls::parse_uri_reference(*outcome->location);
    boost::urls::url next;
    // The new address may be relative and is resolved against the current one: from `/a/b`, `c`
    // leads to `/a/c`.
    if (!location || !boost::urls::resolve(url, *location, next))
      return std::unexpected(std::string("a redirect to an address that does not parse"));
    next.remove_fragment();
    url = std::move(next);
  }
}

// The text in memory is bounded by `largest_body`. If the fetch fails midway, what was collected
// is dropped and only the error is returned.
std::expected<HttpsText, std::string> https_get_text(const std::string& url, const HttpsGetLimits& limits) {
  HttpsText text;
  auto fetched = https_get(url, limits,
                           {.on_data = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
                              text.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                              return {};
                            }});
  if (!fetched) return std::unexpected(fetched.error());
  text.status = *fetched;
  return text;
}

}  // namespace zorv_lib::updater
