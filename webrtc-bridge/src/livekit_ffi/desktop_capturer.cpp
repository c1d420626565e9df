#include "livekit_ffi/desktop_capturer.h"

#include <modules/desktop_capture/desktop_and_cursor_composer.h>
#include <modules/desktop_capture/linux/x11/shared_x_display.h>
#include <modules/desktop_capture/linux/x11/x_error_trap.h>
#include <rtc_base/logging.h>
#include <unistd.h>

#include <atomic>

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

// Windows come and go while the library walks the window tree; parts of its walk leave X errors
// to Xlib's default handler, which ends the process. Around each call into the capturer such an
// error (a window that vanished) is logged and the call goes on.
std::atomic<uint64_t> g_x_errors{0};

int log_x_error(Display*, XErrorEvent* event) {
  g_x_errors.fetch_add(1, std::memory_order_relaxed);
  RTC_LOG(LS_WARNING) << "DesktopCapturer: X error " << static_cast<int>(event->error_code) << " on request "
                      << static_cast<int>(event->request_code) << " (a window went away)";
  return 0;
}

class ScopedXErrorsLogged {
 public:
  explicit ScopedXErrorsLogged(webrtc::SharedXDisplay* display) : display_(display) {
    if (display_) previous_ = XSetErrorHandler(&log_x_error);
  }
  ~ScopedXErrorsLogged() {
    if (!display_) return;
    XSync(display_->display(), False);  // errors of requests still in flight land here too
    XSetErrorHandler(previous_);
  }
  ScopedXErrorsLogged(const ScopedXErrorsLogged&) = delete;
  ScopedXErrorsLogged& operator=(const ScopedXErrorsLogged&) = delete;

 private:
  webrtc::SharedXDisplay* display_;
  XErrorHandler previous_ = nullptr;
};

}  // namespace

DesktopCapturer::DesktopCapturer(std::unique_ptr<webrtc::DesktopCapturer> capturer, bool exclude_own_windows,
                                 rtc::scoped_refptr<webrtc::SharedXDisplay> display)
    : capturer_(std::move(capturer)), exclude_own_windows_(exclude_own_windows), display_(std::move(display)) {}

DesktopCapturer::~DesktopCapturer() {
  callback_.reset();
  capturer_.reset();
}

// The X11 window list has no switch for the program's own windows: they are told by the process
// id their client stores on them.
bool DesktopCapturer::is_own_window(int64_t id) const {
  if (!display_) return false;
  Display* display = display_->display();
  webrtc::XErrorTrap trap(display);
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, static_cast<Window>(id), pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                        &format, &items, &after, &data);
  bool own = false;
  if (status == Success && trap.GetLastErrorAndDisable() == 0 && data && format == 32 && items == 1)
    own = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == getpid();
  if (data) XFree(data);
  return own;
}

std::vector<DesktopSource> DesktopCapturer::get_source_list() const {
  webrtc::DesktopCapturer::SourceList sources;
  {
    ScopedXErrorsLogged errors(display_.get());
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
  ScopedXErrorsLogged errors(display_.get());
  return capturer_->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(id));
}

void DesktopCapturer::start(
    std::unique_ptr<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper> callback) {
  callback_ = std::move(callback);
  capturer_->Start(this);
}

void DesktopCapturer::capture_frame() const {
  ScopedXErrorsLogged errors(display_.get());
  capturer_->CaptureFrame();
}

void DesktopCapturer::OnCaptureResult(webrtc::DesktopCapturer::Result result,
                                      std::unique_ptr<webrtc::DesktopFrame> frame) {
  // Before start (no callback) the frame is simply freed.
  if (!callback_) return;
  callback_->on_capture_result(to_record(result), std::make_unique<DesktopFrame>(std::move(frame)));
}

uint64_t desktop_capture_x_errors() { return g_x_errors.load(std::memory_order_relaxed); }

std::unique_ptr<DesktopCapturer> new_desktop_capturer(const DesktopCapturerOptions& options) {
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
