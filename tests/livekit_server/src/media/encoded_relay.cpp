#include "media/encoded_relay.h"

#include <vector>

#include <rtc_base/time_utils.h>

#include "bridge_peer.h"
#include "livekit_ffi/rtc_runtime.h"

namespace livekit_test::media {

namespace {

// The pass-through encoder's codec numbers.
std::optional<uint32_t> codec_number(webrtc::VideoCodecType type) {
  switch (type) {
    case webrtc::kVideoCodecH264: return 0;
    case webrtc::kVideoCodecH265: return 1;
    case webrtc::kVideoCodecVP8: return 2;
    case webrtc::kVideoCodecVP9: return 3;
    case webrtc::kVideoCodecAV1: return 4;
    default: return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<EncodedVideoRelay> EncodedVideoRelay::start(
    const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory,
    const std::shared_ptr<livekit_ffi::MediaStreamTrack>& received, const std::string& id) {
  if (received->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return nullptr;
  std::shared_ptr<EncodedVideoRelay> relay(new EncodedVideoRelay());
  relay->worker_ = std::make_unique<bridge_test::Courier>();
  relay->source_ = livekit_ffi::new_video_track_source({0, 0}, false);
  auto local = factory->rtc_factory()->CreateVideoTrack(id, relay->source_->rtc_source().get());
  relay->track_ = factory->runtime()->get_or_create_media_stream_track(local);
  auto* video = static_cast<webrtc::VideoTrackInterface*>(received->rtc_track());
  relay->received_source_ = rtc::scoped_refptr<webrtc::VideoTrackSourceInterface>(video->GetSource());
  if (!relay->received_source_ || !relay->received_source_->SupportsEncodedOutput()) return nullptr;
  relay->received_source_->AddEncodedSink(relay.get());
  return relay;
}

EncodedVideoRelay::~EncodedVideoRelay() {
  if (received_source_) received_source_->RemoveEncodedSink(this);
  worker_.reset();  // runs what is queued, then joins
}

void EncodedVideoRelay::OnFrame(const webrtc::RecordableEncodedFrame& frame) {
  auto codec = codec_number(frame.codec());
  auto buffer = frame.encoded_buffer();
  if (!codec || !buffer) return;
  const bool key = frame.is_key_frame();
  int32_t width, height;
  {
    std::lock_guard lock(mutex_);
    auto size = frame.resolution();
    if (key && size.width > 0 && size.height > 0) {
      width_ = static_cast<int32_t>(size.width);
      height_ = static_cast<int32_t>(size.height);
    }
    width = width_;
    height = height_;
  }
  if (width == 0) return;  // nothing to send before the first key frame
  std::vector<uint8_t> bytes(buffer->data(), buffer->data() + buffer->size());
  worker_->post([this, bytes = std::move(bytes), width, height, codec = *codec, key] {
    livekit_ffi::EncodedFrameInfo info;
    info.codec = codec;
    info.frame_type = key ? 0 : 1;
    info.capture_time_us = rtc::TimeMicros();
    source_->on_captured_encoded_frame(width, height, info, bytes, {});
    if (source_->take_key_frame_request()) received_source_->GenerateKeyFrame();
  });
}

}  // namespace livekit_test::media
