#include "media/encoded_audio_relay.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include <api/make_ref_counted.h>

#include "livekit_ffi/rtc_runtime.h"
#include "media/frame_hand_on.h"

namespace livekit_test::media {

namespace {

constexpr size_t kKept = 50;  // one second of 20 ms frames

// On the server's receiver: keeps each frame and lets none through. The audio level in the
// packet's header is the sender's, in the clear even when the frame is sealed. The padding the
// publisher's probes send comes here as empty frames with the last frame's timestamp: they carry
// no sound, and queued as frames each would keep every subscriber another 20 ms behind.
class FrameTaker : public webrtc::FrameTransformerInterface {
 public:
  FrameTaker(std::shared_ptr<AudioFrameQueue> queue, std::shared_ptr<FrameTally> tally, std::shared_ptr<LevelMeter> levels)
      : queue_(std::move(queue)), tally_(std::move(tally)), levels_(std::move(levels)) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    auto data = frame->GetData();
    if (data.empty()) return;
    if (tally_) tally_->count(std::span<const uint8_t>(data.data(), data.size()));
    const auto& header = static_cast<webrtc::TransformableAudioFrameInterface&>(*frame).GetHeader();
    if (levels_ && header.extension.hasAudioLevel) levels_->heard_dbov(header.extension.audioLevel);
    std::lock_guard lock(queue_->mutex);
    queue_->frames.emplace_back(data.begin(), data.end());
    if (queue_->frames.size() > kKept) {
      queue_->frames.pop_front();
      ++queue_->first;
    }
  }

 private:
  std::shared_ptr<AudioFrameQueue> queue_;
  std::shared_ptr<FrameTally> tally_;
  std::shared_ptr<LevelMeter> levels_;
};

// On a subscriber's sender: each carrier frame leaves with the next taken frame's bytes, or
// not at all when none is new. The first one leaves with the newest frame: what the publisher
// sent while the subscription was being negotiated was never the subscriber's to hear, as a media
// server forwards each packet as it comes, and starting from the frame taken when the sender was
// made would keep the subscriber that much behind for as long as the voice goes on.
class FrameSwapper : public FrameHandOn {
 public:
  explicit FrameSwapper(std::shared_ptr<AudioFrameQueue> queue) : queue_(std::move(queue)) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    if (!can_hand_on()) return;
    {
      std::lock_guard lock(queue_->mutex);
      if (!cursor_) {
        if (queue_->frames.empty()) return;
        cursor_ = queue_->next() - 1;
      }
      if (*cursor_ < queue_->first) cursor_ = queue_->first;
      if (*cursor_ >= queue_->next()) return;
      const auto& bytes = queue_->frames[*cursor_ - queue_->first];
      frame->SetData(rtc::ArrayView<const uint8_t>(bytes.data(), bytes.size()));
      ++*cursor_;
    }
    hand_on(std::move(frame));
  }

 private:
  std::shared_ptr<AudioFrameQueue> queue_;
  std::optional<uint64_t> cursor_;  // the next frame to send; the sender's encoder queue only
};

}  // namespace

std::shared_ptr<EncodedAudioRelay> EncodedAudioRelay::start(
    const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory,
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver, const std::string& id, std::shared_ptr<FrameTally> tally,
    std::shared_ptr<LevelMeter> levels) {
  if (!receiver || receiver->media_type() != cricket::MEDIA_TYPE_AUDIO) return nullptr;
  std::shared_ptr<EncodedAudioRelay> relay(new EncodedAudioRelay());
  relay->receiver_ = std::move(receiver);
  relay->receiver_->SetDepacketizerToDecoderFrameTransformer(rtc::make_ref_counted<FrameTaker>(relay->queue_, std::move(tally), std::move(levels)));
  relay->source_ = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  relay->track_ = factory->create_audio_track(id, relay->source_);
  // A steady, audible carrier: silence could let the encoder skip frames.
  relay->carrier_ = std::thread([source = relay->source_, stop = &relay->stop_] {
    std::vector<int16_t> chunk(480);
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0; !stop->load(); ++n) {
      for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 300 * double(n * 480 + i) / 48000.0));
      source->capture_frame(chunk, 48000, 1, chunk.size(), nullptr, nullptr);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  return relay;
}

EncodedAudioRelay::~EncodedAudioRelay() {
  stop_ = true;
  if (carrier_.joinable()) carrier_.join();
}

void EncodedAudioRelay::attach(webrtc::RtpSenderInterface& sender) const {
  sender.SetEncoderToPacketizerFrameTransformer(rtc::make_ref_counted<FrameSwapper>(queue_));
}

}  // namespace livekit_test::media
