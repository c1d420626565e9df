#pragma once
// The process-wide cache of region lists, keyed by server host, with a lifetime per entry.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorv_rt/clock.h"

namespace livekit::signal_client {

class RegionCache {
 public:
  enum class Freshness { Fresh, Stale };
  struct Lookup {
    Freshness freshness;
    std::vector<std::string> urls;  // a copy
  };

  static constexpr std::chrono::seconds kDefaultLifetime{5};

  // The one cache of the process.
  static RegionCache& shared();

  // Fresh while less than its lifetime has passed since it was stored (on the runtime's
  // clock), stale afterwards; nullopt when the host has no entry.
  std::optional<Lookup> get(const std::string& host);
  // Stores or replaces the host's entry, fetched now; no lifetime means the default.
  void insert(const std::string& host, std::vector<std::string> urls, std::optional<std::chrono::seconds> lifetime);
  // Removes every occurrence of `failed_url` from the list of `server_url`'s host; an
  // emptied list removes the entry. Unparsable URLs and unknown hosts change nothing.
  void remove_url(std::string_view server_url, std::string_view failed_url);

  void clear_for_testing();

 private:
  struct Entry {
    std::vector<std::string> urls;
    zorv_rt::Instant fetched_at;
    zorv_rt::Duration lifetime;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace livekit::signal_client
