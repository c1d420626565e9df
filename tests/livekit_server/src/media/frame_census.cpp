/*
 * Tells encrypted frames from clear ones by the bytes at their end, without a key, and keeps a
 * count of both. The transformer made here tallies a frame and hands it on unchanged; transformers
 * that keep their frames can call FrameTally::count directly.
 */
#include "media/frame_census.h"

#include <cstring>
#include <map>
#include <mutex>

#include <api/make_ref_counted.h>

namespace livekit_test::media {

namespace {

constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kTrailerSize = 2;

class CountingTransformer : public webrtc::FrameTransformerInterface {
 public:
  explicit CountingTransformer(std::shared_ptr<FrameTally> tally) : tally_(std::move(tally)) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    auto data = frame->GetData();
    tally_->count(std::span<const uint8_t>(data.data(), data.size()));
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink;
    {
      // The lock covers only the lookup, so a callback that registers or unregisters does not
      // deadlock. The reference in sink keeps the callback alive meanwhile. A callback for the
      // frame's SSRC goes before the general one; with neither, the frame is dropped.
      std::lock_guard lock(mutex_);
      auto it = sinks_.find(frame->GetSsrc());
      sink = it != sinks_.end() ? it->second : sink_;
    }
    if (sink) sink->OnTransformedFrame(std::move(frame));
  }
  // Audio receivers register one callback, video receivers one per SSRC.
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard lock(mutex_);
    sink_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_.erase(ssrc);
  }

 private:
  std::shared_ptr<FrameTally> tally_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

}  // namespace

bool looks_sealed(std::span<const uint8_t> frame) {
  // A packet trailer (per-frame metadata ending in "LKTS", its length stored inverted before
  // the magic) rides in the clear behind the sealed frame.
  const size_t n = frame.size();
  // The stored length covers the whole trailer, magic and length byte included. A 20-byte trailer
  // stores 235 (the inverse of 20), so a 100-byte frame is judged by its first 80 bytes. A length
  // below 5 or beyond the frame leaves it whole.
  if (n >= 5 && std::memcmp(frame.data() + n - 4, "LKTS", 4) == 0) {
    const size_t trailer = static_cast<uint8_t>(~frame[n - 5]);
    if (trailer >= 5 && trailer <= n) frame = frame.first(n - trailer);
  }
  // At least 30 bytes (16 + 12 + 2), with the IV size, 12, in the last byte but one.
  return frame.size() >= kTagSize + kIvSize + kTrailerSize && frame[frame.size() - 2] == kIvSize;
}

// Empty frames count as neither. Relaxed order is enough, as the counters guard no other data.
void FrameTally::count(std::span<const uint8_t> frame) {
  if (frame.empty()) return;
  (looks_sealed(frame) ? sealed : clear).fetch_add(1, std::memory_order_relaxed);
}

rtc::scoped_refptr<webrtc::FrameTransformerInterface> counting_transformer(std::shared_ptr<FrameTally> tally) {
  return rtc::make_ref_counted<CountingTransformer>(std::move(tally));
}

}  // namespace livekit_test::media
