#pragma once
// The half of an audio frame transformer that the relay's and the tests' share: it keeps the one
// callback the library registers for an audio sender or receiver and hands a frame on to it.
#include <memory>
#include <mutex>

#include <api/frame_transformer_interface.h>

namespace livekit_test::media {

class FrameHandOn : public webrtc::FrameTransformerInterface {
 public:
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t) override {
    RegisterTransformedFrameCallback(std::move(callback));
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t) override { UnregisterTransformedFrameCallback(); }

 protected:
  bool can_hand_on() const {
    std::lock_guard lock(mutex_);
    return callback_ != nullptr;
  }
  // Hands the frame to the library's next step, if it registered one.
  void hand_on(std::unique_ptr<webrtc::TransformableFrameInterface> frame) const {
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }

 private:
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
};

}  // namespace livekit_test::media
