/*
 * Stores region URL lists per host in one map behind a mutex. Age is judged when an entry is read,
 * and an expired list is still returned, marked stale, so that the caller can fall back on it.
 * Expiry itself removes nothing: an entry goes when its last URL is removed or the map is cleared.
 */
#include "client/region/region_cache.h"

#include "client/region/region_url_provider.h"
#include "zorv_rt/time.h"

namespace livekit::signal_client {

RegionCache& RegionCache::shared() {
  // Not being destroyed at exit, it stays usable for code that runs during static destruction.
  static auto* cache = new RegionCache();  // lives as long as the process
  return *cache;
}

std::optional<RegionCache::Lookup> RegionCache::get(const std::string& host) {
  auto now = zorv_rt::now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  // The time is read before the lock is taken, so another thread may have stored a later one
  // meanwhile; the age then counts as zero, not negative.
  auto elapsed = now > it->second.fetched_at ? now - it->second.fetched_at : zorv_rt::Duration::zero();
  // The comparison is strict, so a lifetime of 0 is stale at once.
  return Lookup{elapsed < it->second.lifetime ? Freshness::Fresh : Freshness::Stale, it->second.urls};
}

void RegionCache::insert(const std::string& host, std::vector<std::string> urls, std::optional<std::chrono::seconds> lifetime) {
  auto now = zorv_rt::now();
  // A max-age beyond what the clock can add is as good as "never stale".
  zorv_rt::Duration life = zorv_rt::Duration::max();
  auto secs = lifetime.value_or(kDefaultLifetime);
  // Compared in whole seconds, because converting an oversized value to Duration first could
  // overflow.
  if (secs.count() < std::chrono::duration_cast<std::chrono::seconds>(zorv_rt::Duration::max()).count()) life = secs;
  std::lock_guard lock(mutex_);
  entries_[host] = Entry{std::move(urls), now, life};
}

void RegionCache::remove_url(std::string_view server_url, std::string_view failed_url) {
  auto key = region_cache_key(server_url);
  if (!key) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return;
  std::erase(it->second.urls, failed_url);
  if (it->second.urls.empty()) entries_.erase(it);
}

void RegionCache::clear_for_testing() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace livekit::signal_client
