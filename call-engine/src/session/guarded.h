#pragma once
// A value behind its own blocking mutex, reached only through `with`, which holds the lock for the
// duration of one look-up or update, or through `lock` where two must nest. Never hold either
// across a co_await.
//
// Every lock of the session has a rank, its place in the session's one order of nesting: a
// thread that holds a lock takes only locks of a later rank. Debug builds check each taking
// against the locks the thread holds and abort on one out of order, so a test that runs a
// nesting proves its order; release builds check nothing.
//
//   Guarded<Table> rooms{LockRank::rooms};
//   auto taken = rooms.lock();            // then, while it is held:
//   pending.with([](PendingCalls& p) { ... });
//
// Threads: any; `with` and `lock` block on the value's mutex, which is only ever held for one
// look-up or update, never across a co_await.
// Cancellation: nothing awaits. Errors: none; a lock taken out of order aborts a debug build.
#include <cstdint>
#include <mutex>
#include <utility>

namespace zorv_call::session {

// The session's one lock order: a lock is taken only while every lock held has an earlier rank.
// The nestings that exist:
//   key indexes -> keys -> rooms                    (putting the own key on every room's tracks)
//   remote videos -> screen order -> screen watchers -> rooms   (a screen's watchers change)
//   screen order -> held off (alone)                (the line guard's hold-offs, in one order with
//                                                    the watchers)
//   rooms -> pending calls                          (entering, leaving, forgetting a room)
//   rooms -> microphone                             (a microphone goes into its slot only while its
//                                                    room is in the table)
//   rooms -> processing                             (a microphone whose room went clears it)
//   microphone -> processing                        (a microphone forgotten clears it in one step)
// Every other table (own cameras, held-off videos, picture feeds, shown sizes, the codec answers and
// arrivals) is of rank `alone`: taken last, with nothing taken under it. The tables belong to the
// session's parts (Keys, CodecAnswers, RemoteMedia, OwnMicrophone, OwnScreen, OwnCamera) and the
// rooms table and pending calls to the session; each keeps its locks' ranks wherever it lives.
// The session's asynchronous locks are held across waits and taken before any of these: the RED
// switch's turn, then the microphone commands' turn; the screen codec switch's turn alone.
enum class LockRank : uint8_t {
  key_indexes,
  keys,
  remote_videos,
  screen_order,
  screen_watchers,
  rooms,
  pending,
  screen_share,
  camera,
  microphone,
  processing,   // the audio engine's processing holder
  alone,
};

// The rank of a lock the calling thread takes, for as long as it holds it. Out of order: aborts.
class RankHeld {
 public:
  explicit RankHeld(LockRank rank);
  ~RankHeld();
  RankHeld(const RankHeld&) = delete;
  RankHeld& operator=(const RankHeld&) = delete;

 private:
#ifndef NDEBUG
  LockRank rank_;
#endif
};

// Whether nestings are checked in this build.
bool lock_order_checked();

#ifdef NDEBUG
inline RankHeld::RankHeld(LockRank) {}
inline RankHeld::~RankHeld() = default;
inline bool lock_order_checked() { return false; }
#endif

// A mutex of its own rank, for locks that guard no single value.
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  class Lock {
   public:
    explicit Lock(RankedMutex& m) : held_(m.rank_), lock_(m.mutex_) {}

   private:
    RankHeld held_;
    std::lock_guard<std::mutex> lock_;
  };
  Lock lock() { return Lock(*this); }

 private:
  LockRank rank_;
  std::mutex mutex_;
};

// A lock of another module's mutex, ranked where the session takes it.
class RankedLock {
 public:
  RankedLock(std::mutex& m, LockRank rank) : held_(rank), lock_(m) {}

 private:
  RankHeld held_;
  std::lock_guard<std::mutex> lock_;
};

template <class T>
class Guarded {
 public:
  explicit Guarded(LockRank rank = LockRank::alone) : rank_(rank) {}
  Guarded(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    RankHeld held(rank_);
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    RankHeld held(rank_);
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // The value, held until the lock goes: for the few places that nest two locks in order.
  class Locked {
   public:
    T& operator*() const { return owner_.value_; }
    T* operator->() const { return &owner_.value_; }

   private:
    friend class Guarded;
    explicit Locked(Guarded& owner) : owner_(owner), held_(owner.rank_), lock_(owner.mutex_) {}
    Guarded& owner_;
    RankHeld held_;
    std::lock_guard<std::mutex> lock_;
  };
  Locked lock() { return Locked(*this); }

  // Whether nobody holds the lock now.
  bool is_free_for_testing() const {
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }

 private:
  LockRank rank_;
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zorv_call::session
