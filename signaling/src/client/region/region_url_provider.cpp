/*
 * Finds the region URLs to try for a server. Hosts outside the configured suffixes get an empty
 * list without a request; for the others the cache is asked first, and an HTTP fetch follows if
 * the list there is missing or stale. Fetches for one host queue on a shared lock, and a caller
 * that had to wait looks in the cache again before fetching. A successful fetch is stored under
 * the lower-case host; a failed one falls back to the stale list, if there was one.
 */
#include "client/region/region_url_provider.h"

#include <mutex>
#include <unordered_map>

#include <boost/url.hpp>

#include "client/http_status.h"
#include "client/hard_deadline.h"
#include "client/transport/network_transport.h"
#include "client/url_explain.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace livekit::signal_client {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {
constexpr std::string_view kTarget = "livekit_signaling::region_url_provider";
}

bool is_cloud_host(std::string_view host, const std::vector<std::string>& suffixes) {
  const std::string lower = ascii_lower(host);
  // The leading dot of a suffix matters: ".livekit.cloud" matches "a.livekit.cloud" but neither
  // "livekit.cloud" nor "mylivekit.cloud". Empty suffixes are skipped because every string ends
  // with one.
  for (const auto& s : suffixes)
    if (!s.empty() && lower.ends_with(ascii_lower(s))) return true;
  return false;
}

std::expected<std::string, SignalError> region_cache_key(std::string_view server_url) {
  auto r = urls::parse_uri(server_url);
  // Text that follows the authority without a slash is reported as a parse problem too, even if
  // the parser accepted it.
  if (!r || (r->has_authority() && !r->encoded_path().empty() && !r->encoded_path().starts_with('/')))
    return std::unexpected(SignalError::url_parse(explain_url_problem(server_url)));
  if (!r->has_authority() || r->encoded_host().empty()) return std::unexpected(SignalError::url_parse("invalid hostname"));
  if (auto problem = port_problem(r->port())) return std::unexpected(SignalError::url_parse(*problem));
  return ascii_lower(r->encoded_host());
}

std::expected<std::string, SignalError> regions_settings_url(std::string_view server_url) {
  auto r = urls::parse_uri(server_url);
  if (!r) return std::unexpected(SignalError::url_parse(explain_url_problem(server_url)));
  // The parse result is a view into server_url; this copy owns its text and can be edited.
  urls::url u = *r;
  if (u.scheme_id() == urls::scheme::ws) u.set_scheme_id(urls::scheme::http);
  else if (u.scheme_id() == urls::scheme::wss) u.set_scheme_id(urls::scheme::https);
  u.set_encoded_path("/settings/regions");
  return std::string(u.buffer());
}

std::shared_ptr<zorv_rt::AsyncMutex> shared_entry_for_url(const std::string& host) {
  static std::mutex mutex;
  // Locks stay in the map for the life of the process, so two callers for one host can't end up
  // with different locks. The std::mutex covers just the map access; waiting for a fetch happens
  // on the returned AsyncMutex.
  static auto* locks = new std::unordered_map<std::string, std::shared_ptr<zorv_rt::AsyncMutex>>();
  std::lock_guard lock(mutex);
  auto& entry = (*locks)[host];
  if (!entry) entry = std::make_shared<zorv_rt::AsyncMutex>();
  return entry;
}

namespace RegionUrlProvider {

// A request without an answer and an unreadable body both become region errors, while a status
// outside 200 to 299 becomes a client error with the body text. The parameters are values, so they
// live in the coroutine across the wait.
asio::awaitable<std::expected<RegionFetch, SignalError>> fetch_region_urls(std::shared_ptr<NetworkTransport> http,
                                                                          std::string settings_url, HeaderList headers) {
  auto res = co_await http->http_request("GET", std::move(settings_url), std::move(headers), std::nullopt);
  if (!res) co_return std::unexpected(SignalError::region_error(res.error().to_string()));
  uint16_t status = clamp_http_status(res->status);
  if (status < 200 || status > 299) {
    std::string body = http_body_text(res->body);
    co_return std::unexpected(SignalError::client(status, std::move(body)));
  }
  auto max_age = cache_control_max_age(res->headers);
  auto urls_read = parse_regions_answer(res->body);
  if (!urls_read) co_return std::unexpected(SignalError::region_error(urls_read.error()));
  co_return RegionFetch{std::move(*urls_read), max_age};
}

}  // namespace RegionUrlProvider

// `settings` is held by reference across the waits, so it must live until the coroutine ends.
// Awaiting the call within the same expression is enough even for the default argument.
asio::awaitable<std::expected<std::vector<std::string>, SignalError>> region_urls_for(std::string server_url,
                                                                                    std::string token,
                                                                                    const RegionSettings& settings) {
  RegionCache& cache = settings.cache ? *settings.cache : RegionCache::shared();
  auto key = region_cache_key(server_url);
  if (!key) co_return std::unexpected(key.error());
  if (!is_cloud_host(*key, settings.cloud_host_suffixes)) co_return std::vector<std::string>{};

  // Taken before the waits below, so the fallback remains even if the cache entry is removed in
  // the meantime.
  std::optional<std::vector<std::string>> stale;
  if (auto hit = cache.get(*key)) {
    if (hit->freshness == RegionCache::Freshness::Fresh) co_return std::move(hit->urls);
    stale = std::move(hit->urls);
  }

  auto lock = shared_entry_for_url(*key);
  auto guard = co_await lock->lock();
  // The previous holder of the lock may just have stored a list. Of three callers arriving
  // together, the first fetches and the other two return here, provided the list is still fresh.
  if (auto hit = cache.get(*key); hit && hit->freshness == RegionCache::Freshness::Fresh) co_return std::move(hit->urls);

  auto settings_url = regions_settings_url(server_url);
  if (!settings_url) co_return std::unexpected(settings_url.error());

  // A hard deadline: the per-host lock is released at the limit even while a name lookup hangs.
  auto fetched = co_await with_hard_deadline(
      settings.fetch_time_limit,
      RegionUrlProvider::fetch_region_urls(shared_http_transport(), *settings_url, auth_headers(token)), "region fetch");
  // Running out of time becomes an ordinary region error, so it takes the same stale fallback as a
  // failed request.
  std::expected<RegionFetch, SignalError> result =
      fetched ? std::move(*fetched) : std::unexpected(SignalError::region_error("region fetch timed out"));
  if (!result) {
    if (stale) {
      zorv_rt::logger(kTarget)->warn("region fetch failed ({}); using stale cached regions for {}",
                                     result.error().to_string(), *key);
      co_return std::move(*stale);
    }
    co_return std::unexpected(result.error());
  }
  // Stored while the host's lock is still held, so the next waiter finds it. The list is copied
  // here and moved out only afterwards. A failed fetch stores nothing, and the next waiter tries
  // again.
  cache.insert(*key, result->urls, result->max_age);
  co_return std::move(result->urls);
}

}  // namespace livekit::signal_client
