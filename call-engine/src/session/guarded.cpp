// The check of the session's lock order, in debug builds: each thread keeps the ranks it holds.
#include "session/guarded.h"

#ifndef NDEBUG
#include <array>
#include <string>

#include "zorv_rt/check.h"

namespace zorv_call::session {

namespace {

const char* rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::key_indexes: return "the key indexes";
    case LockRank::keys: return "the keys";
    case LockRank::remote_videos: return "the remote videos";
    case LockRank::screen_order: return "the screen order";
    case LockRank::screen_watchers: return "the screen watchers";
    case LockRank::rooms: return "the rooms";
    case LockRank::pending: return "the pending calls";
    case LockRank::screen_share: return "the screen share";
    case LockRank::camera: return "the camera";
    case LockRank::microphone: return "the microphone";
    case LockRank::processing: return "the processing holder";
    case LockRank::alone: return "a lock of its own";
  }
  return "a lock";
}

// More never nest: the ranks are fewer.
constexpr size_t kMostHeld = 16;
thread_local std::array<LockRank, kMostHeld> held;
thread_local size_t held_count = 0;

}  // namespace

RankHeld::RankHeld(LockRank rank) : rank_(rank) {
  for (size_t i = 0; i < held_count; ++i)
    ZORV_CHECK(held[i] < rank && held[i] != LockRank::alone,
               std::string("the session's locks nest out of order: ") + rank_name(rank) + " taken while " +
                   rank_name(held[i]) + " is held");
  ZORV_CHECK(held_count < kMostHeld, "the session holds too many locks at once");
  held[held_count++] = rank;
}

RankHeld::~RankHeld() {
  // Usually the last one taken; a lock that outlives a later one is found further down.
  for (size_t i = held_count; i-- > 0;) {
    if (held[i] != rank_) continue;
    for (size_t j = i + 1; j < held_count; ++j) held[j - 1] = held[j];
    --held_count;
    return;
  }
}

bool lock_order_checked() { return true; }

}  // namespace zorv_call::session
#endif
