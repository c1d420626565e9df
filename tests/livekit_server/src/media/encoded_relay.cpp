/*
 * Carries encoded video from a receiver to a local track's source in two steps. The frame
 * transformer copies the bytes out and calls take(), which settles the frame's size; a job on the
 * worker then finds the codec, feeds the source and passes key-frame requests back to the
 * receiver's track. Transformer and jobs hold the relay weakly, so late frames are dropped once
 * its owner lets go.
 */
#include "media/encoded_relay.h"

#include <vector>

#include <api/frame_transformer_interface.h>
#include <api/make_ref_counted.h>
#include <rtc_base/time_utils.h>

#include "bridge_peer.h"
#include "livekit_ffi/rtc_runtime.h"

namespace livekit_test::media {

namespace {

// The pass-through encoder's codec numbers.
std::optional<uint32_t> codec_number(const std::string& name) {
  if (name == "H264") return 0;
  if (name == "H265") return 1;
  if (name == "VP8") return 2;
  if (name == "VP9") return 3;
  if (name == "AV1") return 4;
  // Other entries in a receiver's codec list, such as rtx or red, get no number, so frames with
  // their payload types are not forwarded.
  return std::nullopt;
}

// On the server's receiver: hands each frame to the relay and none to the decoder, which could
// make nothing of encrypted frames and would hold every later one back waiting for a key frame.
class VideoFrameTaker : public webrtc::FrameTransformerInterface {
 public:
  VideoFrameTaker(std::weak_ptr<EncodedVideoRelay> relay, std::shared_ptr<FrameTally> tally)
      : relay_(std::move(relay)), tally_(std::move(tally)) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    // The cast holds because start() turns away receivers that are not video.
    auto* video = static_cast<webrtc::TransformableVideoFrameInterface*>(frame.get());
    auto data = video->GetData();
    // Counted before the relay is looked up, so the tally does not depend on the relay being
    // alive.
    if (tally_) tally_->count(std::span<const uint8_t>(data.data(), data.size()));
    auto relay = relay_.lock();
    if (!relay) return;
    const auto& metadata = video->GetMetadata();
    relay->take(std::vector<uint8_t>(data.begin(), data.end()), video->IsKeyFrame(), metadata.GetWidth(),
                metadata.GetHeight(), video->GetPayloadType());
  }

 private:
  // Weak, because the relay holds the receiver and the receiver holds this transformer; a shared
  // pointer would close the circle.
  std::weak_ptr<EncodedVideoRelay> relay_;
  std::shared_ptr<FrameTally> tally_;
};

}  // namespace

std::shared_ptr<EncodedVideoRelay> EncodedVideoRelay::start(
    const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory,
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver, const std::string& id, std::shared_ptr<FrameTally> tally) {
  if (!receiver || receiver->media_type() != cricket::MEDIA_TYPE_VIDEO) return nullptr;
  std::shared_ptr<EncodedVideoRelay> relay(new EncodedVideoRelay());
  relay->worker_ = std::make_unique<bridge_test::Courier>();
  relay->source_ = livekit_ffi::new_video_track_source({0, 0}, false);
  auto local = factory->rtc_factory()->CreateVideoTrack(id, relay->source_->rtc_source().get());
  relay->track_ = factory->runtime()->get_or_create_media_stream_track(local);
  relay->receiver_ = std::move(receiver);
  // Last, because frames may arrive on another thread from here on, and take() needs the worker,
  // the source and the receiver in place.
  relay->receiver_->SetDepacketizerToDecoderFrameTransformer(rtc::make_ref_counted<VideoFrameTaker>(relay, std::move(tally)));
  return relay;
}

// The weak pointers no longer lock by now, so jobs still queued return without touching the relay.
EncodedVideoRelay::~EncodedVideoRelay() {
  worker_.reset();  // runs what is queued, then joins
}

void EncodedVideoRelay::take(std::vector<uint8_t> bytes, bool key, int width, int height, uint8_t payload_type) {
  {
    std::lock_guard lock(mutex_);
    // Only a key frame with a full size updates the stored one; other frames go out with it. After
    // a 1280x720 key frame, a delta frame reporting 0x0 is sent as 1280x720.
    if (key && width > 0 && height > 0) {
      width_ = width;
      height_ = height;
    }
    if (width_ == 0) return;  // nothing to send before the first key frame
    width = width_;
    height = height_;
  }
  std::weak_ptr<EncodedVideoRelay> weak = weak_from_this();
  worker_->post([weak, bytes = std::move(bytes), width, height, key, payload_type] {
    auto self = weak.lock();
    if (!self) return;
    auto codec = self->codec_of(payload_type);
    if (!codec) return;
    livekit_ffi::EncodedFrameInfo info;
    info.codec = *codec;
    info.frame_type = key ? 0 : 1;
    // The time of handing on, not the publisher's capture time.
    info.capture_time_us = rtc::TimeMicros();
    self->source_->on_captured_encoded_frame(width, height, info, bytes, {});
    // Looked at only after a frame was forwarded, so a subscriber's request waits for the
    // publisher's next frame.
    if (self->source_->take_key_frame_request()) {
      auto* video = static_cast<webrtc::VideoTrackInterface*>(self->receiver_->track().get());
      if (video && video->GetSource()) video->GetSource()->GenerateKeyFrame();
    }
  });
}

// An unknown payload type reads the receiver's parameters again, so codecs negotiated later are
// still found. A miss is not stored.
std::optional<uint32_t> EncodedVideoRelay::codec_of(uint8_t payload_type) {
  auto it = codecs_.find(payload_type);
  if (it != codecs_.end()) return it->second;
  for (auto& codec : receiver_->GetParameters().codecs)
    if (auto number = codec_number(codec.name)) codecs_[static_cast<uint8_t>(codec.payload_type)] = *number;
  it = codecs_.find(payload_type);
  return it == codecs_.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace livekit_test::media
