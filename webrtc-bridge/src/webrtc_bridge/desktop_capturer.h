#pragma once
// Engine side of a desktop capturer (module webrtc_bridge::desktop_capturer::ffi): each capture
// result with its frame, on the thread the library delivers it.
#include <cstdint>
#include <memory>

namespace livekit_ffi {
class DesktopFrame;
}

namespace webrtc_bridge::desktop_capturer::ffi {

enum class CaptureResult : int32_t { Succeeded = 0, ErrorTemporary = 1, ErrorPermanent = 2 };

class DesktopCapturerCallback {
 public:
  virtual ~DesktopCapturerCallback() = default;
  // The frame holds nothing when the capture failed.
  virtual void on_capture_result(CaptureResult result, std::unique_ptr<livekit_ffi::DesktopFrame> frame) = 0;
};

class DesktopCapturerCallbackWrapper {
 public:
  explicit DesktopCapturerCallbackWrapper(std::shared_ptr<DesktopCapturerCallback> callback)
      : callback_(std::move(callback)) {}
  ~DesktopCapturerCallbackWrapper();
  DesktopCapturerCallbackWrapper(const DesktopCapturerCallbackWrapper&) = delete;
  DesktopCapturerCallbackWrapper& operator=(const DesktopCapturerCallbackWrapper&) = delete;

  void on_capture_result(CaptureResult result, std::unique_ptr<livekit_ffi::DesktopFrame> frame);

 private:
  std::shared_ptr<DesktopCapturerCallback> callback_;
};

}  // namespace webrtc_bridge::desktop_capturer::ffi
