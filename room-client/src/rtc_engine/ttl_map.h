#pragma once
// A map whose entries expire a fixed time after their last write. Expired entries go when
// looked up, and all at once at the first write more than half a lifetime after the last
// sweep. Runs on the wall clock, which tests replace.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <unordered_map>
#include <utility>

#include "zorv_rt/log.h"

namespace livekit::rtc_engine {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

template <class V>
class TtlMap {
 public:
  explicit TtlMap(std::chrono::nanoseconds ttl, WallClock clock = [] { return std::chrono::system_clock::now(); })
      : ttl_(ttl), clock_(std::move(clock)), last_cleanup_(clock_()) {}

  std::optional<V> get(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.first < clock_()) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.second;
  }

  // Stores nothing when the clock went back before the last sweep.
  void set(const std::string& key, V value) {
    auto now = clock_();
    if (now < last_cleanup_) {
      zorv_rt::logger("livekit::utils::ttl_map")->error("System clock anomaly detected");
      return;
    }
    if (now - last_cleanup_ > ttl_ / 2) {
      remove_expired(now);
      last_cleanup_ = now;
    }
    entries_.insert_or_assign(key, std::pair{now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_),
                                             std::move(value)});
  }

  void remove_expired(std::chrono::system_clock::time_point now) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.first < now; });
  }

  size_t size() const { return entries_.size(); }

  // Drops the expired entries and returns the others (what a resumed session reports).
  std::vector<std::pair<std::string, V>> live_entries() {
    const auto now = clock_();
    remove_expired(now);
    last_cleanup_ = now;
    std::vector<std::pair<std::string, V>> out;
    for (const auto& [key, entry] : entries_) out.emplace_back(key, entry.second);
    return out;
  }

 private:
  std::chrono::nanoseconds ttl_;
  WallClock clock_;
  std::chrono::system_clock::time_point last_cleanup_;
  std::unordered_map<std::string, std::pair<std::chrono::system_clock::time_point, V>> entries_;
};

}  // namespace livekit::rtc_engine
