/*
 * Wraps a video encoder factory so that encoded images leave with their RTP timestamp moved by a
 * shared, changeable amount. The factory wraps the encoders it creates, an encoder wraps the
 * callback registered on it, and that callback changes the timestamp on the way out. Frames go in
 * untouched, so the inner encoder works on the original timestamps. All three layers hold the same
 * shift object, which is why a change reaches streams that are already running.
 */
#include "media/rtp_timestamp_shift.h"

#include <api/video_codecs/video_encoder.h>

namespace livekit_test::media {
namespace {

class ShiftingCallback : public webrtc::EncodedImageCallback {
 public:
  // `next` is a plain pointer that is not owned here, so it must outlive this object.
  ShiftingCallback(std::shared_ptr<const RtpTimestampShift> shift, webrtc::EncodedImageCallback* next) : shift_(std::move(shift)), next_(next) {}
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // The image arrives const, so the timestamp is set on a copy. The addition is unsigned and
    // wraps modulo 2^32: 4294967000 moved by 500 becomes 204. The amount is read anew for each
    // image, so a change applies from the next one.
    webrtc::EncodedImage moved = image;
    moved.SetTimestamp(image.Timestamp() + shift_->ticks());
    return next_->OnEncodedImage(moved, info);
  }
  void OnDroppedFrame(DropReason reason) override { next_->OnDroppedFrame(reason); }

 private:
  std::shared_ptr<const RtpTimestampShift> shift_;
  webrtc::EncodedImageCallback* next_;
};

class ShiftingEncoder : public webrtc::VideoEncoder {
 public:
  ShiftingEncoder(std::shared_ptr<const RtpTimestampShift> shift, std::unique_ptr<webrtc::VideoEncoder> inner)
      : shift_(std::move(shift)), inner_(std::move(inner)) {}

  // The calls that only forward matter too: the base class gives several of them default bodies,
  // so leaving one out would compile and quietly keep that feedback from the inner encoder.
  void SetFecControllerOverride(webrtc::FecControllerOverride* o) override { inner_->SetFecControllerOverride(o); }
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    return inner_->InitEncode(codec, settings);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    // The inner encoder gets only a raw pointer, so the wrapper is kept in `callback_`. A null
    // callback stays null instead of becoming a wrapper around nothing.
    callback_ = callback ? std::make_unique<ShiftingCallback>(shift_, callback) : nullptr;
    return inner_->RegisterEncodeCompleteCallback(callback_.get());
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    return inner_->Encode(frame, types);
  }
  void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt_ms) override { inner_->OnRttUpdate(rtt_ms); }
  void OnLossNotification(const LossNotification& n) override { inner_->OnLossNotification(n); }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

 private:
  std::shared_ptr<const RtpTimestampShift> shift_;
  std::unique_ptr<webrtc::VideoEncoder> inner_;
  std::unique_ptr<ShiftingCallback> callback_;
};

class ShiftingFactory : public webrtc::VideoEncoderFactory {
 public:
  ShiftingFactory(std::shared_ptr<const RtpTimestampShift> shift, std::unique_ptr<webrtc::VideoEncoderFactory> inner)
      : shift_(std::move(shift)), inner_(std::move(inner)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return inner_->GetSupportedFormats(); }
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return inner_->GetImplementations(); }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    return inner_->QueryCodecSupport(format, std::move(scalability_mode));
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    auto encoder = inner_->CreateVideoEncoder(format);
    // Null is passed on, so the caller still sees that no encoder was made; a wrapper around null
    // would crash on its first call.
    if (!encoder) return nullptr;
    return std::make_unique<ShiftingEncoder>(shift_, std::move(encoder));
  }
  std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const override {
    return inner_->GetEncoderSelector();
  }

 private:
  std::shared_ptr<const RtpTimestampShift> shift_;
  std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> RtpTimestampShift::wrap(
    std::shared_ptr<const RtpTimestampShift> shift, std::unique_ptr<webrtc::VideoEncoderFactory> inner) {
  return std::make_unique<ShiftingFactory>(std::move(shift), std::move(inner));
}

}  // namespace livekit_test::media
