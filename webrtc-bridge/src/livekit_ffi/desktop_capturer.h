#pragma once
// Screen sharing through the library's desktop capture module: a capturer for screens or windows
// that lists its sources, selects one and hands every capture result to the engine.
#include <modules/desktop_capture/desktop_capture_options.h>
#include <modules/desktop_capture/desktop_capturer.h>
#include <modules/desktop_capture/desktop_frame.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc_bridge/desktop_capturer.h"

namespace livekit_ffi {

enum class DesktopSourceType : uint8_t { Screen = 0, Window = 1, Generic = 2 };

struct DesktopCapturerOptions {
  uint8_t source_type = 0;  // DesktopSourceType
  bool include_cursor = false;
};

struct DesktopSource {
  int64_t id = 0;
  std::string title;
  int64_t display_id = 0;
};

// One captured frame (or none, when the capture failed). Rows of 4-byte pixels, B, G, R, A.
class DesktopFrame {
 public:
  explicit DesktopFrame(std::unique_ptr<webrtc::DesktopFrame> frame) : frame_(std::move(frame)) {}

  bool is_null() const { return frame_ == nullptr; }
  int32_t width() const { return frame_ ? frame_->size().width() : 0; }
  int32_t height() const { return frame_ ? frame_->size().height() : 0; }
  int32_t stride() const { return frame_ ? frame_->stride() : 0; }
  // Valid while the frame lives; stride x height bytes.
  const uint8_t* data() const { return frame_ ? frame_->data() : nullptr; }

 private:
  std::unique_ptr<webrtc::DesktopFrame> frame_;
};

class DesktopCapturer : public webrtc::DesktopCapturer::Callback {
 public:
  DesktopCapturer(std::unique_ptr<webrtc::DesktopCapturer> capturer, bool exclude_own_windows,
                  rtc::scoped_refptr<webrtc::SharedXDisplay> display);
  ~DesktopCapturer() override;
  DesktopCapturer(const DesktopCapturer&) = delete;
  DesktopCapturer& operator=(const DesktopCapturer&) = delete;

  std::vector<DesktopSource> get_source_list() const;
  bool select_source(int64_t id) const;
  // Replaces an earlier callback box, then starts the library capturer.
  void start(std::unique_ptr<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper> callback);
  // One frame; the result arrives through the callback.
  void capture_frame() const;

  void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override;

 private:
  bool is_own_window(int64_t id) const;

  std::unique_ptr<webrtc::DesktopCapturer> capturer_;
  std::unique_ptr<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper> callback_;
  const bool exclude_own_windows_;
  rtc::scoped_refptr<webrtc::SharedXDisplay> display_;
};

// X errors of windows that went away, logged and passed over in this process (tests).
uint64_t desktop_capture_x_errors();

// Empty for the generic type (2), any other value, or when the library makes no capturer.
std::unique_ptr<DesktopCapturer> new_desktop_capturer(const DesktopCapturerOptions& options);

}  // namespace livekit_ffi
