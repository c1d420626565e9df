#pragma once
// A fault for receivers: the RTP timestamps of every video stream the server sends are moved by
// an amount the test changes while they flow, as a forwarding unit that switches a subscriber
// between sources without rewriting their timestamps would. A move by more than 2^31 ticks
// reads as a jump backwards. Thread-safe.
#include <api/video_codecs/video_encoder_factory.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace livekit_test::media {

class RtpTimestampShift {
 public:
  // Moves the timestamps sent from now on by `ticks` more (modulo 2^32).
  void add(uint32_t ticks) { ticks_ += ticks; }
  uint32_t ticks() const { return ticks_.load(); }

  // `inner`'s encoders, whose encoded frames leave with `shift`'s current amount.
  static std::unique_ptr<webrtc::VideoEncoderFactory> wrap(std::shared_ptr<const RtpTimestampShift> shift,
                                                           std::unique_ptr<webrtc::VideoEncoderFactory> inner);

 private:
  std::atomic<uint32_t> ticks_{0};
};

}  // namespace livekit_test::media
