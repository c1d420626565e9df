/*
 * Supplies the process-wide maker that wraps one pre-encoded access unit in a native frame buffer
 * and later tells such buffers from ordinary ones.
 */
#include "livekit_ffi/pre_encoded_buffer_maker.h"

#include <api/make_ref_counted.h>

#include <mutex>

#include "livekit_ffi/pre_encoded_frames.h"
#include "video_coding/encoded_video_frame_buffer.h"

namespace livekit_ffi {
namespace {

class EncodedBufferMaker final : public PreEncodedBufferMaker {
 public:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> make(PreEncodedFrameArgs args, uint64_t* sequence) override {
    auto buffer = rtc::make_ref_counted<livekit::EncodedVideoFrameBuffer>(
        args.width, args.height, static_cast<int32_t>(args.codec), static_cast<int32_t>(args.frame_type),
        std::move(args.data), std::move(args.key_frame_request), std::move(args.rate_control),
        std::move(args.delivery));
    // Read from the finished buffer, because constructing it is what draws the number; a null
    // `sequence` skips the report.
    if (sequence) *sequence = buffer->sequence();
    return buffer;
  }
  bool is_pre_encoded(const webrtc::VideoFrameBuffer& buffer) const override {
    return livekit::as_encoded_video_frame_buffer(const_cast<webrtc::VideoFrameBuffer*>(&buffer)) != nullptr;
  }
};

}  // namespace

void install_pre_encoded_buffer_maker() {
  static std::once_flag once;
  // Later calls return without touching the slot, so a maker set by hand after the first call
  // stays in place.
  std::call_once(once, [] { set_pre_encoded_buffer_maker(std::make_shared<EncodedBufferMaker>()); });
}

}  // namespace livekit_ffi
