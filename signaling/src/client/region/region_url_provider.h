#pragma once
// Region discovery for LiveKit cloud servers: which hosts qualify, the settings request and
// its answer, and the cached lookup with one fetch per host at a time.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/connect_address.h"
#include "client/region/region_cache.h"
#include "client/signal_error.h"
#include "zorv_rt/async_mutex.h"

namespace livekit::signal_client {

class NetworkTransport;

struct RegionSettings {
  // Host suffixes of the cloud service (compared without regard to ASCII case).
  std::vector<std::string> cloud_host_suffixes = {".livekit.cloud", ".livekit.run"};
  std::chrono::nanoseconds fetch_time_limit = std::chrono::seconds(3);
  RegionCache* cache = nullptr;  // null: the process-wide cache
};

bool is_cloud_host(std::string_view host, const std::vector<std::string>& suffixes);

// The host of the URL in lower case, or UrlParse (what is wrong with it, or "invalid hostname").
std::expected<std::string, SignalError> region_cache_key(std::string_view server_url);
// ws -> http, wss -> https, path "/settings/regions"; host, port and query kept.
std::expected<std::string, SignalError> regions_settings_url(std::string_view server_url);
// The process-wide lock that serializes region fetches for one host.
std::shared_ptr<zorv_rt::AsyncMutex> shared_entry_for_url(const std::string& host);

// The max-age of the first "cache-control" header, if it has a valid one.
std::optional<std::chrono::seconds> cache_control_max_age(const HeaderList& headers);
// The "url" of every region of a regions answer, in order, or the reader's error text.
std::expected<std::vector<std::string>, std::string> parse_regions_answer(std::string_view body);

struct RegionFetch {
  std::vector<std::string> urls;
  std::optional<std::chrono::seconds> max_age;
};

namespace RegionUrlProvider {
boost::asio::awaitable<std::expected<RegionFetch, SignalError>> fetch_region_urls(std::shared_ptr<NetworkTransport> http,
                                                                                 std::string settings_url,
                                                                                 HeaderList headers);
}

// The region URLs to try for `server_url`: empty for a host outside the cloud service; from
// the cache while fresh; else fetched (falling back to a stale list when the fetch fails).
boost::asio::awaitable<std::expected<std::vector<std::string>, SignalError>> region_urls_for(
    std::string server_url, std::string token, const RegionSettings& settings = {});

}  // namespace livekit::signal_client
