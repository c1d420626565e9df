/*
 * Opens a display connection of its own for each call, reads one property from the window and
 * closes the connection again on return.
 */
#include "session/window_process.h"

#include "livekit_ffi/x_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace zorv_call::session {

std::optional<pid_t> window_process(uint64_t window) {
  livekit_ffi::XTurn turn;  // through the display's close
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::nullopt;
  // A window that went away answers BadWindow, caught here rather than ending the process.
  livekit_ffi::XErrorCatch caught(display.get());
  // True asks only for an existing atom; None means no client has made it, so the property request
  // is skipped.
  Atom pid_atom = XInternAtom(display.get(), "_NET_WM_PID", True);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int status = pid_atom == None ? BadAtom
                                : XGetWindowProperty(display.get(), static_cast<Window>(window), pid_atom, 0, 1, False,
                                                     XA_CARDINAL, &type, &format, &items, &after, &data);
  const bool failed = caught.error() != 0;
  std::optional<pid_t> pid;
  if (status == Success && !failed && data && format == 32 && items == 1) {
    // Xlib hands format 32 items over as longs, 8 bytes each on 64-bit Linux, so reading through a
    // 32-bit type would not match the buffer.
    const auto value = *reinterpret_cast<unsigned long*>(data);
    if (value != 0) pid = static_cast<pid_t>(value);
  }
  if (data) XFree(data);
  return pid;
}

}  // namespace zorv_call::session
