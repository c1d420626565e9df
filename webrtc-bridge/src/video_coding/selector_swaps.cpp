/*
 * Delays the destruction of encoder selectors while a guard for their sender is alive. One mutex
 * covers both the guard count per sender and the list of kept objects; the guard that brings a
 * count to zero takes that sender's objects out and destroys them.
 */
#include "video_coding/selector_swaps.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace livekit_ffi {
namespace {

struct Kept {
  const void* sender;
  void* object;
  void (*destroy)(void*);
};

struct Swaps {
  std::mutex mutex;
  std::unordered_map<const void*, int> inside;  // guards alive per sender
  std::vector<Kept> kept;
};

// Never destroyed: the library's threads may let go of a selector while the process exits.
Swaps& swaps() {
  static Swaps* const instance = new Swaps;
  return *instance;
}

}  // namespace

SelectorSwapGuard::SelectorSwapGuard(const void* sender) : sender_(sender) {
  auto& s = swaps();
  std::lock_guard lock(s.mutex);
  ++s.inside[sender_];
}

SelectorSwapGuard::~SelectorSwapGuard() {
  auto& s = swaps();
  std::vector<Kept> done;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.inside.find(sender_);
    if (--it->second > 0) return;
    s.inside.erase(it);
    auto ours = std::stable_partition(s.kept.begin(), s.kept.end(), [&](const Kept& k) { return k.sender != sender_; });
    done.assign(ours, s.kept.end());
    s.kept.erase(ours, s.kept.end());
  }
  // The entries have left the shared list and the lock is released, so a destroy function may call
  // back into this code without a deadlock.
  for (const auto& k : done) k.destroy(k.object);
}

bool keep_during_selector_swap(const void* sender, void* object, void (*destroy)(void*)) {
  auto& s = swaps();
  std::lock_guard lock(s.mutex);
  if (!s.inside.contains(sender)) return false;
  s.kept.push_back({sender, object, destroy});
  return true;
}

}  // namespace livekit_ffi
