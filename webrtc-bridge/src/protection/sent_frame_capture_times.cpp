/*
 * Remembers capture times in two process-wide rings, one keyed by payload address and one by SSRC
 * and RTP timestamp. Writers overwrite the oldest slot once a ring is full, and readers get the
 * newest match or nothing. Each ring has its own mutex, so threads may mix calls freely.
 */
#include "protection/sent_frame_capture_times.h"

#include <array>
#include <mutex>

namespace livekit_ffi {
namespace {

// A few seconds of frames of several senders; a lookup walks the ring newest first.
constexpr size_t kEntries = 512;

// Lookups do not remove entries, so a key can be read repeatedly until 512 newer puts have
// overwritten it.
template <class Key>
class Ring {
 public:
  void put(const Key& key, int64_t value) {
    std::lock_guard lock(mutex_);
    // A reused key (a payload address handed out again) must give the newest time.
    entries_[next_] = {key, value, true};
    next_ = (next_ + 1) % kEntries;
  }
  std::optional<int64_t> get(const Key& key) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < kEntries; ++i) {
      // Adding kEntries first keeps the unsigned arithmetic from wrapping: with `next_` at 0 and
      // `i` at 0 this gives slot 511, the last one written.
      const auto& e = entries_[(next_ + kEntries - 1 - i) % kEntries];
      // Slots fill in order from 0, so an unused one means nothing older exists.
      if (!e.used) break;
      if (e.key == key) return e.value;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    Key key{};
    int64_t value = 0;
    bool used = false;
  };
  std::mutex mutex_;
  std::array<Entry, kEntries> entries_{};
  size_t next_ = 0;
};

struct FrameKey {
  uint32_t ssrc = 0;
  uint32_t rtp_timestamp = 0;
  bool operator==(const FrameKey&) const = default;
};

// The function-local static is built on first use, with thread-safe initialisation.
Ring<const uint8_t*>& by_payload() {
  static Ring<const uint8_t*> ring;
  return ring;
}

Ring<FrameKey>& by_frame() {
  static Ring<FrameKey> ring;
  return ring;
}

}  // namespace

void record_capture_time(const uint8_t* payload, int64_t capture_time_us) {
  if (payload) by_payload().put(payload, capture_time_us);
}

std::optional<int64_t> recorded_capture_time(const uint8_t* payload) {
  if (!payload) return std::nullopt;
  return by_payload().get(payload);
}

void pin_capture_time(uint32_t ssrc, uint32_t rtp_timestamp, int64_t capture_time_us) {
  by_frame().put({ssrc, rtp_timestamp}, capture_time_us);
}

std::optional<int64_t> pinned_capture_time(uint32_t ssrc, uint32_t rtp_timestamp) {
  return by_frame().get({ssrc, rtp_timestamp});
}

}  // namespace livekit_ffi
