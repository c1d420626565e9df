#pragma once
// Where the video coding layer plugs into the video source's pre-encoded path: it makes the
// native frame buffer that carries one access unit to its pass-through encoder, and recognises
// such buffers. Until a maker is installed, pre-encoded frames are refused.
#include <api/scoped_refptr.h>
#include <api/video/encoded_image.h>
#include <api/video/video_frame_buffer.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "livekit_ffi/encoded_source_states.h"

namespace livekit_ffi {

struct PreEncodedFrameArgs {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t codec = 0;       // 0 H.264, 1 H.265, 2 VP8, 3 VP9, 4 AV1
  uint32_t frame_type = 0;  // 0 key frame, 1 delta frame
  rtc::scoped_refptr<webrtc::EncodedImageBuffer> data;
  std::shared_ptr<std::atomic<bool>> key_frame_request;
  std::shared_ptr<livekit::EncodedRateControlState> rate_control;
  // Making the buffer draws its sequence number from here; releasing it marks the number released.
  std::shared_ptr<livekit::EncodedDelivery> delivery;
};

class PreEncodedBufferMaker {
 public:
  virtual ~PreEncodedBufferMaker() = default;
  // A native buffer (type 0) of the given size carrying the access unit; its sequence number.
  virtual rtc::scoped_refptr<webrtc::VideoFrameBuffer> make(PreEncodedFrameArgs args, uint64_t* sequence) = 0;
  virtual bool is_pre_encoded(const webrtc::VideoFrameBuffer& buffer) const = 0;
};

// Installs the process's maker (null removes it). Kept for the life of the process once set.
void set_pre_encoded_buffer_maker(std::shared_ptr<PreEncodedBufferMaker> maker);
std::shared_ptr<PreEncodedBufferMaker> pre_encoded_buffer_maker();

// Whether pacing of pre-encoded frames is on: read once per process, at the first pre-encoded
// frame; any value of ZORV_ENCODED_PACING other than exactly "off" keeps it on.
bool encoded_pacing_enabled();

}  // namespace livekit_ffi
