/*
 * Carries an encoded access unit through the raw-frame pipeline and passes the encoder side's
 * answers back to the source. Each buffer draws a sequence number when it is built; marking it
 * delivered, explicitly or by destroying it, wakes a source waiting to send the next one.
 * Key-frame requests and rate targets travel back through objects shared with the source, and each
 * of these may be null, which turns that path off.
 */
#include "video_coding/encoded_video_frame_buffer.h"

#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>
#include <rtc_base/logging.h>

#include <chrono>

namespace livekit {

void EncodedRateControlState::set(uint64_t bitrate_bps, double framerate) {
  std::lock_guard lock(mutex_);
  target_ = {true, bitrate_bps, framerate};
}

// Swapping in a default target clears `pending`, so a second call without a set() in between
// reports nothing new. Two set() calls before a get() leave only the later target.
EncodedRateTarget EncodedRateControlState::get() {
  std::lock_guard lock(mutex_);
  return std::exchange(target_, EncodedRateTarget{});
}

uint64_t EncodedDelivery::next_sequence() {
  std::lock_guard lock(mutex_);
  return ++last_issued_;
}

// The highest number only rises, so the repeated call from the destructor or a late older frame
// changes nothing. Marking 7 also counts 5 and 6 as delivered.
void EncodedDelivery::mark_delivered(uint64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    if (sequence <= highest_delivered_) return;
    highest_delivered_ = sequence;
  }
  delivered_.notify_all();
}

void EncodedDelivery::wait_for_turn(uint64_t sequence, int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The timeout is compared in milliseconds with the room left on the clock, because adding a huge
  // one to `now` would overflow. A negative timeout counts as zero.
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  const auto wait = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const auto deadline =
      wait >= std::chrono::duration_cast<std::chrono::milliseconds>(room) ? Clock::time_point::max() : now + wait;
  std::unique_lock lock(mutex_);
  // Number 5 waits until 4 has been delivered; number 1 passes at once since 0 + 1 >= 1. Adding on
  // the left also keeps a sequence of 0 from wrapping below zero.
  delivered_.wait_until(lock, deadline, [&] { return highest_delivered_ + 1 >= sequence; });
}

uint64_t EncodedDelivery::highest_delivered() {
  std::lock_guard lock(mutex_);
  return highest_delivered_;
}

// Numbers follow construction order, so buffers must be built in the order they are sent.
// `sequence_` reads the member `delivery_`, which has to stay declared before it because the
// parameter has been moved from. Without a counter the number is 0, which next_sequence() does not
// issue first.
EncodedVideoFrameBuffer::EncodedVideoFrameBuffer(int32_t width, int32_t height, int32_t codec, int32_t frame_kind,
                                                 rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data,
                                                 std::shared_ptr<std::atomic<bool>> key_frame_flag,
                                                 std::shared_ptr<EncodedRateControlState> rate_control,
                                                 std::shared_ptr<EncodedDelivery> delivery)
    : width_(width),
      height_(height),
      codec_(codec),
      frame_kind_(frame_kind),
      data_(std::move(data)),
      key_frame_flag_(std::move(key_frame_flag)),
      rate_control_(std::move(rate_control)),
      delivery_(std::move(delivery)),
      sequence_(delivery_ ? delivery_->next_sequence() : 0) {}

// A frame dropped before the encoder must not leave the source waiting on the next ones.
EncodedVideoFrameBuffer::~EncodedVideoFrameBuffer() { mark_delivered(); }

rtc::scoped_refptr<webrtc::I420BufferInterface> EncodedVideoFrameBuffer::ToI420() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    RTC_LOG(LS_WARNING) << "EncodedVideoFrameBuffer::ToI420 cannot decode an encoded access unit; returning black frames";
  }
  // I420Buffer::Create() insists on positive dimensions, hence the fallback to 1.
  auto black = webrtc::I420Buffer::Create(width_ > 0 ? width_ : 1, height_ > 0 ? height_ : 1);
  webrtc::I420Buffer::SetBlack(black.get());
  return black;
}

// The result keeps its original width() and height(), so a caller must not assume the size it
// asked for.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> EncodedVideoFrameBuffer::CropAndScale(int, int, int, int, int, int) {
  RTC_LOG(LS_WARNING) << "EncodedVideoFrameBuffer::CropAndScale is unsupported; returning the frame unscaled";
  return rtc::scoped_refptr<webrtc::VideoFrameBuffer>(this);
}

void EncodedVideoFrameBuffer::request_key_frame() {
  if (key_frame_flag_) key_frame_flag_->store(true);
}

void EncodedVideoFrameBuffer::set_rate_control(uint64_t bitrate_bps, double framerate) {
  if (rate_control_) rate_control_->set(bitrate_bps, framerate);
}

void EncodedVideoFrameBuffer::mark_delivered() {
  if (delivery_ && sequence_ != 0) delivery_->mark_delivered(sequence_);
}

EncodedVideoFrameBuffer* as_encoded_video_frame_buffer(webrtc::VideoFrameBuffer* buffer) {
  if (!buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
  // Other native buffers report kNative as well, so the type alone does not identify this class.
  return dynamic_cast<EncodedVideoFrameBuffer*>(buffer);
}

}  // namespace livekit
