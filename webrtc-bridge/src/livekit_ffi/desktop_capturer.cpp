#include "livekit_ffi/desktop_capturer.h"

#include "livekit_ffi/x_errors.h"

#include <modules/desktop_capture/desktop_and_cursor_composer.h>
#include <modules/desktop_capture/linux/x11/shared_x_display.h>
#include <rtc_base/logging.h>
#include <unistd.h>

// Last: Xlib's macros (None, Success, ...) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace livekit_ffi {

namespace {

using webrtc_bridge::desktop_capturer::ffi::CaptureResult;

CaptureResult to_record(webrtc::DesktopCapturer::Result result) {
  switch (result) {
    case webrtc::DesktopCapturer::Result::SUCCESS: return CaptureResult::Succeeded;
    case webrtc::DesktopCapturer::Result::ERROR_TEMPORARY: return CaptureResult::ErrorTemporary;
    default: return CaptureResult::ErrorPermanent;
  }
}

}  // namespace

DesktopCapturer::DesktopCapturer(std::unique_ptr<webrtc::DesktopCapturer> capturer, bool exclude_own_windows,
                                 rtc::scoped_refptr<webrtc::SharedXDisplay> display)
    : capturer_(std::move(capturer)), exclude_own_windows_(exclude_own_windows), display_(std::move(display)) {}

DesktopCapturer::~DesktopCapturer() {
  callback_.reset();
  // Letting go of a window that went, and closing the display, may cost errors too.
  XTurn turn;
  capturer_.reset();
  display_ = nullptr;
}

// The X11 window list has no switch for the program's own windows: they are told by the process
// id their client stores on them.
bool DesktopCapturer::is_own_window(int64_t id) const {
  if (!display_) return false;
  Display* display = display_->display();
  XErrorCatch caught(display);
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, static_cast<Window>(id), pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                        &format, &items, &after, &data);
  bool own = false;
  if (status == Success && caught.error() == 0 && data && format == 32 && items == 1)
    own = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == getpid();
  if (data) XFree(data);
  return own;
}

std::vector<DesktopSource> DesktopCapturer::get_source_list() const {
  webrtc::DesktopCapturer::SourceList sources;
  {
    // Windows that go while the library walks the tree cost errors its own catches or the
    // process's handler pass over.
    XTurn turn;
    if (!capturer_->GetSourceList(&sources)) return {};
  }
  std::vector<DesktopSource> out;
  out.reserve(sources.size());
  for (const auto& source : sources) {
    if (exclude_own_windows_ && is_own_window(source.id)) continue;
    out.push_back({.id = static_cast<int64_t>(source.id), .title = source.title, .display_id = 0});
  }
  return out;
}

bool DesktopCapturer::select_source(int64_t id) const {
  XTurn turn;
  return capturer_->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(id));
}

void DesktopCapturer::start(
    std::unique_ptr<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper> callback) {
  callback_ = std::move(callback);
  XTurn turn;
  capturer_->Start(this);
}

void DesktopCapturer::capture_frame() const {
  XTurn turn;
  capturer_->CaptureFrame();
}

void DesktopCapturer::OnCaptureResult(webrtc::DesktopCapturer::Result result,
                                      std::unique_ptr<webrtc::DesktopFrame> frame) {
  // Before start (no callback) the frame is simply freed.
  if (!callback_) return;
  callback_->on_capture_result(to_record(result), std::make_unique<DesktopFrame>(std::move(frame)));
}

uint64_t desktop_capture_x_errors() { return gone_window_x_errors(); }

std::unique_ptr<DesktopCapturer> new_desktop_capturer(const DesktopCapturerOptions& options) {
  XTurn turn;
  auto library_options = webrtc::DesktopCaptureOptions::CreateDefault();
  std::unique_ptr<webrtc::DesktopCapturer> capturer;
  bool exclude_own_windows = false;
  switch (static_cast<DesktopSourceType>(options.source_type)) {
    case DesktopSourceType::Screen:
      capturer = webrtc::DesktopCapturer::CreateScreenCapturer(library_options);
      break;
    case DesktopSourceType::Window:
      capturer = webrtc::DesktopCapturer::CreateWindowCapturer(library_options);
      exclude_own_windows = true;
      break;
    default:
      return nullptr;
  }
  if (!capturer) return nullptr;
  // X11 keeps the cursor apart from the picture: the library's composer draws it in.
  if (options.include_cursor)
    capturer = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer), library_options);
  return std::make_unique<DesktopCapturer>(std::move(capturer), exclude_own_windows, library_options.x_display());
}

}  // namespace livekit_ffi
