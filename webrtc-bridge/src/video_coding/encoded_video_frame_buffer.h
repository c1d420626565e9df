#pragma once
// A pre-encoded access unit (encoded by the graphics card) carried through WebRTC's raw-frame
// pipeline as a native frame buffer, with three small objects shared with the video source: the
// key-frame request flag, the rate-control target and the delivery counter used for pacing.
//
// The video source calls, per access unit:
//   auto buffer = rtc::make_ref_counted<livekit::EncodedVideoFrameBuffer>(
//       width, height, codec, kind, std::move(data), key_flag, rate_control, delivery);
//   delivery->wait_for_turn(buffer->sequence(), 10);   // unless pacing is off
//   ... hand a VideoFrame with `buffer` to the sinks ...
// and reads back `key_flag->exchange(false)` and `rate_control->get()`.
#include <api/scoped_refptr.h>
#include <api/video/encoded_image.h>
#include <api/video/video_frame_buffer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace livekit {

// Codec numbers of the capture side.
enum class EncodedCodec : int32_t { kH264 = 0, kH265 = 1, kVp8 = 2, kVp9 = 3, kAv1 = 4 };
// Frame kinds of the capture side.
constexpr int32_t kEncodedKeyFrame = 0;
constexpr int32_t kEncodedDeltaFrame = 1;

struct EncodedRateTarget {
  bool pending = false;
  uint64_t bitrate_bps = 0;
  double framerate = 0.0;
  bool operator==(const EncodedRateTarget&) const = default;
};

// The latest rate-control target of the encoder; each one is reported once.
class EncodedRateControlState {
 public:
  void set(uint64_t bitrate_bps, double framerate);
  EncodedRateTarget get();

 private:
  std::mutex mutex_;
  EncodedRateTarget target_;
};

// Numbers the access units and lets the source wait until the previous one reached the encoder.
class EncodedDelivery {
 public:
  uint64_t next_sequence();
  void mark_delivered(uint64_t sequence);
  // Returns when `sequence - 1` has been delivered or after `timeout_ms`, whichever comes first.
  void wait_for_turn(uint64_t sequence, int64_t timeout_ms);
  uint64_t highest_delivered();

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
  uint64_t last_issued_ = 0;
  uint64_t highest_delivered_ = 0;
};

class EncodedVideoFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  EncodedVideoFrameBuffer(int32_t width, int32_t height, int32_t codec, int32_t frame_kind,
                          rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data,
                          std::shared_ptr<std::atomic<bool>> key_frame_flag,
                          std::shared_ptr<EncodedRateControlState> rate_control,
                          std::shared_ptr<EncodedDelivery> delivery);
  ~EncodedVideoFrameBuffer() override;

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Pixels cannot be had from an access unit: a black picture keeps pixel-only paths running.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;
  const webrtc::I420BufferInterface* GetI420() const override { return nullptr; }
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int offset_x, int offset_y, int crop_width,
                                                            int crop_height, int scaled_width,
                                                            int scaled_height) override;

  void request_key_frame();
  void set_rate_control(uint64_t bitrate_bps, double framerate);
  void mark_delivered();

  int32_t codec() const { return codec_; }
  int32_t frame_kind() const { return frame_kind_; }
  const rtc::scoped_refptr<webrtc::EncodedImageBufferInterface>& data() const { return data_; }
  uint64_t sequence() const { return sequence_; }

 private:
  const int32_t width_;
  const int32_t height_;
  const int32_t codec_;
  const int32_t frame_kind_;
  const rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data_;
  const std::shared_ptr<std::atomic<bool>> key_frame_flag_;
  const std::shared_ptr<EncodedRateControlState> rate_control_;
  const std::shared_ptr<EncodedDelivery> delivery_;
  const uint64_t sequence_;
};

// The buffer as a pre-encoded access unit, or null for any other buffer (null included).
EncodedVideoFrameBuffer* as_encoded_video_frame_buffer(webrtc::VideoFrameBuffer* buffer);
inline EncodedVideoFrameBuffer* as_encoded_video_frame_buffer(
    const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
  return as_encoded_video_frame_buffer(buffer.get());
}

}  // namespace livekit
