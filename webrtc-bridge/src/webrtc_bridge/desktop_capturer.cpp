/*
 * Delivers capture results to the shared callback under ffi_entry, passing ownership of the frame
 * along with each result.
 */
#include "webrtc_bridge/desktop_capturer.h"

#include "livekit_ffi/desktop_capturer.h"
#include "webrtc_bridge/ffi_guard.h"

namespace webrtc_bridge::desktop_capturer::ffi {

#define ZORV_DCB_WRAPPER "webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper"

DesktopCapturerCallbackWrapper::~DesktopCapturerCallbackWrapper() {
  ffi_entry("<" ZORV_DCB_WRAPPER " as Drop>::drop", [&] { callback_.reset(); });
}

void DesktopCapturerCallbackWrapper::on_capture_result(CaptureResult result,
                                                       std::unique_ptr<livekit_ffi::DesktopFrame> frame) {
  // The lambda captures by reference so the move-only frame can be moved straight from the
  // parameter; ffi_entry runs it before returning, so the reference cannot dangle.
  ffi_entry(ZORV_DCB_WRAPPER "::on_capture_result",
            [&] { callback_->on_capture_result(result, std::move(frame)); });
}

}  // namespace webrtc_bridge::desktop_capturer::ffi
