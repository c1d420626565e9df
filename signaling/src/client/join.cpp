/*
 * Joins at the given address first and, if that fails, at each region address in turn until one
 * accepts. The first success starts the client task and returns its event receiver with the
 * client.
 */
#include "client/join.h"

#include "zorv_rt/log.h"

namespace livekit::signal_client {

namespace asio = boost::asio;

asio::awaitable<std::expected<SignalJoin, SignalError>> join_with_region_fallback(
    std::string url, std::string token, SignalOptions options,
    std::optional<livekit_protocol::SessionDescription> publisher_offer, RegionSettings regions) {
  auto log = zorv_rt::logger("livekit_signaling");
  auto started = [](SignalClient::Connected c) {
    auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<SignalEvent>();
    // Spawned before c.client is moved into the result, as the call still needs it.
    c.client->spawn_client_task(std::move(c.responses), std::move(tx));
    return SignalJoin{std::move(c.client), std::move(c.join_response), std::move(rx)};
  };

  // Nothing is moved into the call, since the region attempts use the same arguments again.
  auto first = co_await SignalClient::connect(url, token, options, publisher_offer);
  if (first) co_return started(std::move(*first));
  // The error to return: this one if the lookup fails or lists no region, otherwise that of the
  // last region tried.
  SignalError kept = first.error();
  if (kept.kind() == SignalErrorKind::Handshake && kept.status() != 403)
    log->error("unexpected signal error: {}", kept.to_string());

  auto region_urls = co_await region_urls_for(url, token, regions);
  if (!region_urls) {
    log->warn("failed to fetch region urls: {}; surfacing original connection error", region_urls.error().to_string());
    co_return std::unexpected(kept);
  }
  RegionCache& cache = regions.cache ? *regions.cache : RegionCache::shared();
  for (const auto& region_url : *region_urls) {
    log->info("fallback connection to: {}", region_url);
    auto attempt = co_await SignalClient::connect(region_url, token, options, publisher_offer);
    if (attempt) co_return started(std::move(*attempt));
    cache.remove_url(url, region_url);
    kept = attempt.error();
  }
  co_return std::unexpected(kept);
}

}  // namespace livekit::signal_client
