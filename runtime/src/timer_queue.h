#pragma once
// Deadlines and their wakers, ordered by deadline. Not locked: the owning clock locks.
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "zorv_rt/clock.h"

namespace zorv_rt::detail {

class TimerQueue {
 public:
  uint64_t add(Instant deadline, WakerPtr waker) {
    uint64_t id = ++last_id_;
    by_id_.emplace(id, by_deadline_.emplace(deadline, Entry{id, std::move(waker)}));
    return id;
  }
  void cancel(uint64_t id) {
    if (auto it = by_id_.find(id); it != by_id_.end()) {
      by_deadline_.erase(it->second);
      by_id_.erase(it);
    }
  }
  // Removes and returns the wakers of every timer due at `now`.
  std::vector<WakerPtr> take_due(Instant now) {
    std::vector<WakerPtr> due;
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
      auto it = by_deadline_.begin();
      due.push_back(std::move(it->second.waker));
      by_id_.erase(it->second.id);
      by_deadline_.erase(it);
    }
    return due;
  }
  bool empty() const { return by_deadline_.empty(); }
  size_t size() const { return by_deadline_.size(); }
  Instant next() const { return by_deadline_.begin()->first; }

 private:
  struct Entry {
    uint64_t id;
    WakerPtr waker;
  };
  uint64_t last_id_ = 0;
  std::multimap<Instant, Entry> by_deadline_;
  std::unordered_map<uint64_t, std::multimap<Instant, Entry>::iterator> by_id_;
};

}  // namespace zorv_rt::detail
