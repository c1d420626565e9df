/*
 * Takes captured frames from the engine and broadcasts them to the library's sinks. Raw frames are
 * time-aligned, then adapted, and may be dropped, cropped or scaled. Encoded access units are
 * first wrapped in a native buffer, optionally wait for their turn, and then enter the same
 * capture function, where they bypass the adapter. The source's mutex covers the capture path,
 * while the key frame request, rate control and delivery states are shared with each encoded
 * buffer so that answers can travel back.
 */
#include "livekit_ffi/video_track_source.h"

#include <api/video/i420_buffer.h>
#include <rtc_base/logging.h>
#include <api/make_ref_counted.h>
#include <rtc_base/time_utils.h>

#include "livekit_ffi/pre_encoded_frames.h"
#include "protection/packet_trailer_handler.h"

namespace livekit_ffi {

namespace {

// The library's encoders want sizes divisible by 4 from the adapter.
constexpr int kResolutionAlignment = 4;
// The longest wait for an encoded frame's turn, in milliseconds.
constexpr int64_t kPacingTimeoutMs = 10;

// A native type alone proves nothing, as other buffers use it too, so the maker must recognise the
// buffer. Without a maker, no buffer counts as pre-encoded.
bool is_pre_encoded(const webrtc::VideoFrameBuffer& buffer) {
  if (buffer.type() != webrtc::VideoFrameBuffer::Type::kNative) return false;
  auto maker = pre_encoded_buffer_maker();
  return maker && maker->is_pre_encoded(buffer);
}

}  // namespace

VideoTrackSource::InternalSource::InternalSource(VideoResolution resolution, bool is_screencast)
    : rtc::AdaptedVideoTrackSource(kResolutionAlignment), resolution_(resolution), is_screencast_(is_screencast) {}

// Runs with mutex_ held by on_captured_frame, which keeps trailer_handler_ from being swapped
// meanwhile. A frame without metadata is still reported, with zeros.
void VideoTrackSource::InternalSource::report_publish_timing(const VideoFrameMetadata& metadata) {
  if (!trailer_handler_) return;
  trailer_handler_->notify_publish_timing(0, metadata.has_metadata ? metadata.user_timestamp : 0,
                                          metadata.has_metadata ? metadata.frame_id : 0);
}

bool VideoTrackSource::InternalSource::on_captured_frame(const webrtc::VideoFrame& frame,
                                                         const VideoFrameMetadata& metadata) {
  std::lock_guard lock(mutex_);
  // Maps the capturer's clock onto the library's. The metadata store, the adapter and the outgoing
  // frame must all use this one value, or the trailer lookup by capture time would miss.
  const int64_t aligned_us = timestamp_aligner_.TranslateTimestamp(frame.timestamp_us(), rtc::TimeMicros());

  // Stored before adaptation: the trailer finds it by capture time even if this frame is dropped.
  if (metadata.has_metadata && trailer_handler_)
    trailer_handler_->store_frame_metadata(aligned_us, metadata.user_timestamp, metadata.frame_id,
                                           std::vector<uint8_t>(metadata.user_data.begin(), metadata.user_data.end()));

  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  // A zero in either dimension means the size is not known yet, so the first frame sets both: 0x0
  // becomes 1280x720 after a 1280x720 frame. Later frames of another size do not change it.
  if (resolution_.width == 0 || resolution_.height == 0)
    resolution_ = {static_cast<uint32_t>(buffer->width()), static_cast<uint32_t>(buffer->height())};

  if (is_pre_encoded(*buffer)) {
    // Never adapted, cropped, scaled or rotated: the pass-through encoder sends it as it is.
    report_publish_timing(metadata);
    // Called with mutex_ held, so a sink must not call back into this source's locking methods on
    // the same thread.
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_rotation(frame.rotation())
                .set_timestamp_us(aligned_us)
                .build());
    return true;
  }

  int adapted_width = 0, adapted_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  // Decides from size and time whether the frame is wanted, and fills in the crop and the output
  // size. A refused frame ends here, before its publish timing is reported.
  if (!AdaptFrame(buffer->width(), buffer->height(), aligned_us, &adapted_width, &adapted_height, &crop_width,
                  &crop_height, &crop_x, &crop_y))
    return false;

  // With the size unchanged, the captured buffer goes on without a pixel copy.
  if (adapted_width != frame.width() || adapted_height != frame.height())
    buffer = buffer->CropAndScale(crop_x, crop_y, crop_width, crop_height, adapted_width, adapted_height);

  // The broadcaster rotates only I420 buffers.
  if (apply_rotation() && frame.rotation() != webrtc::kVideoRotation_0) buffer = buffer->ToI420();

  report_publish_timing(metadata);
  OnFrame(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(buffer)
              .set_rotation(frame.rotation())
              .set_timestamp_us(aligned_us)
              .build());
  return true;
}

void VideoTrackSource::InternalSource::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) {
  // A frame being captured finishes with the old handler; the next one sees the new.
  std::lock_guard lock(mutex_);
  trailer_handler_ = std::move(handler);
}

VideoResolution VideoTrackSource::InternalSource::video_resolution() const {
  std::lock_guard lock(mutex_);
  return resolution_;
}

VideoTrackSource::VideoTrackSource(VideoResolution resolution, bool is_screencast)
    : source_(rtc::make_ref_counted<InternalSource>(resolution, is_screencast)) {}

bool VideoTrackSource::on_captured_frame(const VideoFrame& frame, const VideoFrameMetadata& metadata) const {
  return source_->on_captured_frame(frame.rtc_frame(), metadata);
}

bool VideoTrackSource::on_captured_encoded_frame(int32_t width, int32_t height, const EncodedFrameInfo& info,
                                                 std::span<const uint8_t> data,
                                                 const VideoFrameMetadata& metadata) const {
  auto maker = pre_encoded_buffer_maker();
  // Without a maker there is nothing that could carry the bytes, so the frame is dropped before
  // they are copied.
  if (!maker) {
    RTC_LOG(LS_WARNING) << "VideoTrackSource: no pass-through encoder path; pre-encoded frame dropped";
    return false;
  }
  PreEncodedFrameArgs args;
  args.width = width;
  args.height = height;
  args.codec = info.codec;
  args.frame_type = info.frame_type;
  // Copies the bytes, so the caller's span need only last for this call.
  args.data = webrtc::EncodedImageBuffer::Create(data.data(), data.size());
  // These three are shared pointers to the source's own state, so what is set through the buffer
  // shows up in take_key_frame_request and encoded_rate_control.
  args.key_frame_request = source_->key_frame_request();
  args.rate_control = source_->rate_control();
  args.delivery = source_->delivery();
  uint64_t sequence = 0;
  // Also fills in the sequence number that the wait below uses for this frame.
  auto buffer = maker->make(std::move(args), &sequence);
  if (!buffer) return false;

  // Outside the source's lock: one frame at a time reaches the encoder, but never for long.
  if (encoded_pacing_enabled()) source_->delivery()->wait_for_turn(sequence, kPacingTimeoutMs);

  // The capture time is still on the sender's clock here; on_captured_frame aligns it as it does
  // for raw frames.
  auto frame = webrtc::VideoFrame::Builder()
                   .set_video_frame_buffer(std::move(buffer))
                   .set_rotation(webrtc::kVideoRotation_0)
                   .set_timestamp_us(info.capture_time_us)
                   .build();
  return source_->on_captured_frame(frame, metadata);
}

void VideoTrackSource::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) const {
  source_->set_packet_trailer_handler(std::move(handler));
}

// Reads and clears in one atomic step, so a request arriving at that moment is not lost. Several
// requests before a call count as one.
bool VideoTrackSource::take_key_frame_request() const { return source_->key_frame_request()->exchange(false); }

EncodedRateControl VideoTrackSource::encoded_rate_control() const {
  auto values = source_->rate_control()->get();
  return {values.pending, values.bitrate_bps, values.framerate};
}

VideoResolution VideoTrackSource::video_resolution() const { return source_->video_resolution(); }

std::shared_ptr<VideoTrackSource> new_video_track_source(VideoResolution resolution, bool is_screencast) {
  return std::make_shared<VideoTrackSource>(resolution, is_screencast);
}

}  // namespace livekit_ffi
