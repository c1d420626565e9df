#pragma once
// Runs two frame transformers one after the other on one sender or receiver: frames go to the
// first, what the first hands on goes to the second, and the second hands frames to WebRTC.
#include <cstdint>

#include <api/frame_transformer_interface.h>
#include <api/scoped_refptr.h>

namespace livekit_ffi {

class ChainedFrameTransformer : public webrtc::FrameTransformerInterface {
 public:
  ChainedFrameTransformer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
                          rtc::scoped_refptr<webrtc::FrameTransformerInterface> second);

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink) override;
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

 protected:
  ~ChainedFrameTransformer() override = default;

 private:
  // The first transformer's sink: hands frames to the second. Holds no reference to the chain, so
  // the first transformer's reference to it makes no cycle.
  class Link : public webrtc::TransformedFrameCallback {
   public:
    explicit Link(rtc::scoped_refptr<webrtc::FrameTransformerInterface> second) : second_(std::move(second)) {}
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
      second_->Transform(std::move(frame));
    }

   private:
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> second_;
  };

  rtc::scoped_refptr<webrtc::FrameTransformerInterface> first_;
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> second_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> link_;
};

}  // namespace livekit_ffi
