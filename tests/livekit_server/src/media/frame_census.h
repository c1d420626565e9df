#pragma once
// What the server can tell of the media participants publish without holding any key: whether
// each frame came sealed by the frame cryptor or in the clear. Tests of encrypted rooms ask it
// that nothing readable ever reached the server.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <api/frame_transformer_interface.h>
#include <api/scoped_refptr.h>

namespace livekit_test::media {

// Whether a frame is laid out as the frame cryptor seals it: a clear header, the ciphertext with
// its 16-byte tag, a 12-byte IV, then the IV's length (12) and the key index (a packet trailer
// may follow). A clear frame ends so by chance once in 256 frames; a stream of them never does.
bool looks_sealed(std::span<const uint8_t> frame);

struct FrameTally {
  std::atomic<uint64_t> sealed{0};
  std::atomic<uint64_t> clear{0};
  void count(std::span<const uint8_t> frame);  // empty frames carry nothing and are not counted
};

// For a receiver whose frames the server decodes: counts each frame and hands it on unchanged.
rtc::scoped_refptr<webrtc::FrameTransformerInterface> counting_transformer(std::shared_ptr<FrameTally> tally);

}  // namespace livekit_test::media
