// The screen encoder's hand-over to the share's video source: access units go out as
// pre-encoded frames; the receivers' bit rate and whole-picture requests come back.
#pragma once

#include <memory>

#include <livekit_ffi/video_track_source.h>
#include <zorv_win_encoder/encoded_frame_sink.h>

namespace zorv_call::video {

class SourceEncodedSink final : public zorv_win_encoder::EncodedFrameSink {
 public:
  explicit SourceEncodedSink(std::shared_ptr<livekit_ffi::VideoTrackSource> source) : source_(std::move(source)) {}

  std::optional<uint64_t> take_rate_control() override {
    auto rc = source_->encoded_rate_control();
    if (!rc.updated) return std::nullopt;
    return rc.bitrate_bps;
  }
  bool take_key_frame_request() override { return source_->take_key_frame_request(); }
  void on_encoded_frame(uint32_t width, uint32_t height, const zorv_win_encoder::EncodedFrame& frame) override {
    const livekit_ffi::EncodedFrameInfo info{frame.codec, frame.delta ? 1u : 0u,
                                             static_cast<int64_t>(frame.timestamp_us)};
    source_->on_captured_encoded_frame(static_cast<int32_t>(width), static_cast<int32_t>(height), info, frame.data,
                                       livekit_ffi::VideoFrameMetadata{});
  }

 private:
  std::shared_ptr<livekit_ffi::VideoTrackSource> source_;
};

}  // namespace zorv_call::video
