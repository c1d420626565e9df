#include "session/window_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <mutex>

namespace zorv_call::session {

namespace {

// A window that went away answers BadWindow; Xlib's default handler would end the process.
// The handler is process-wide, so the queries take turns.
std::mutex query_turn;
bool query_failed = false;
int remember_error(Display*, XErrorEvent*) {
  query_failed = true;
  return 0;
}

}  // namespace

std::optional<pid_t> window_process(uint64_t window) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::nullopt;
  std::lock_guard turn(query_turn);
  query_failed = false;
  auto previous = XSetErrorHandler(remember_error);
  Atom pid_atom = XInternAtom(display.get(), "_NET_WM_PID", True);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int status = pid_atom == None ? BadAtom
                                : XGetWindowProperty(display.get(), static_cast<Window>(window), pid_atom, 0, 1, False,
                                                     XA_CARDINAL, &type, &format, &items, &after, &data);
  XSync(display.get(), False);
  XSetErrorHandler(previous);
  std::optional<pid_t> pid;
  if (status == Success && !query_failed && data && format == 32 && items == 1) {
    const auto value = *reinterpret_cast<unsigned long*>(data);
    if (value != 0) pid = static_cast<pid_t>(value);
  }
  if (data) XFree(data);
  return pid;
}

}  // namespace zorv_call::session
