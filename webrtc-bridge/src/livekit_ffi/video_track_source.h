#pragma once
// Outgoing video: the engine pushes raw frames (camera, screen) or pre-encoded access units, and
// the source hands them to the library's track. Raw frames go through the library's adapter
// (size and rate); pre-encoded ones pass untouched to the pass-through encoder.
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/timestamp_aligner.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "livekit_ffi/encoded_source_states.h"
#include "livekit_ffi/video_frame.h"

namespace livekit_ffi {

class PacketTrailerHandler;

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct EncodedFrameInfo {
  uint32_t codec = 0;       // 0 H.264, 1 H.265, 2 VP8, 3 VP9, 4 AV1
  uint32_t frame_type = 0;  // 0 key frame, 1 delta frame
  int64_t capture_time_us = 0;
};

struct VideoFrameMetadata {
  bool has_metadata = false;
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  std::span<const uint8_t> user_data;
};

struct EncodedRateControl {
  bool updated = false;
  uint64_t bitrate_bps = 0;
  double framerate_fps = 0;
};

class VideoTrackSource {
 public:
  class InternalSource : public rtc::AdaptedVideoTrackSource {
   public:
    InternalSource(VideoResolution resolution, bool is_screencast);

    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return is_screencast_; }
    absl::optional<bool> needs_denoising() const override { return false; }

    bool on_captured_frame(const webrtc::VideoFrame& frame, const VideoFrameMetadata& metadata);
    void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler);
    VideoResolution video_resolution() const;

    const std::shared_ptr<std::atomic<bool>>& key_frame_request() const { return key_frame_request_; }
    const std::shared_ptr<livekit::EncodedRateControlState>& rate_control() const { return rate_control_; }
    const std::shared_ptr<livekit::EncodedDelivery>& delivery() const { return delivery_; }

   private:
    void report_publish_timing(const VideoFrameMetadata& metadata);

    mutable std::mutex mutex_;  // the whole capture path, the broadcast to sinks included
    rtc::TimestampAligner timestamp_aligner_;
    VideoResolution resolution_;
    std::shared_ptr<PacketTrailerHandler> trailer_handler_;
    const std::shared_ptr<std::atomic<bool>> key_frame_request_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<livekit::EncodedRateControlState> rate_control_ =
        std::make_shared<livekit::EncodedRateControlState>();
    const std::shared_ptr<livekit::EncodedDelivery> delivery_ = std::make_shared<livekit::EncodedDelivery>();
    const bool is_screencast_;
  };

  VideoTrackSource(VideoResolution resolution, bool is_screencast);

  // False when the adapter dropped the frame.
  bool on_captured_frame(const VideoFrame& frame, const VideoFrameMetadata& metadata) const;
  // Wraps one access unit (H.264/H.265 from the graphics card's encoder) and passes it on at its
  // own size. False when the frame was dropped, or no pass-through path is installed.
  bool on_captured_encoded_frame(int32_t width, int32_t height, const EncodedFrameInfo& info,
                                 std::span<const uint8_t> data, const VideoFrameMetadata& metadata) const;
  void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) const;
  // True once after the pass-through encoder asked for a key frame.
  bool take_key_frame_request() const;
  // The latest rates given to the pass-through encoder, once per change.
  EncodedRateControl encoded_rate_control() const;
  VideoResolution video_resolution() const;

  const rtc::scoped_refptr<InternalSource>& rtc_source() const { return source_; }

 private:
  rtc::scoped_refptr<InternalSource> source_;
};

std::shared_ptr<VideoTrackSource> new_video_track_source(VideoResolution resolution, bool is_screencast);

}  // namespace livekit_ffi
