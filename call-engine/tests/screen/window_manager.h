#pragma once
// Waits for the test display's window manager to manage new windows.
// Include last: the X headers' macros take names other headers use.
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace zorv_call::video {

// Whether `window` carries `property`.
inline bool has_property(Display* display, Window window, const char* property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False,
                                        AnyPropertyType, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

// The display's window manager manages new windows. It starts with the display, just before the
// test, and a window mapped while it takes over the screen is never mapped at all: a probe window
// is asked to map until the manager has taken it (WM_STATE).
inline bool window_manager_manages() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Window root = DefaultRootWindow(display);
  Window probe = XCreateSimpleWindow(display, root, 0, 0, 16, 16, 0, 0, 0);
  bool managed = false;
  for (int ask = 0; ask < 40 && !managed; ++ask) {
    if (has_property(display, root, "_NET_SUPPORTING_WM_CHECK")) XMapWindow(display, probe);
    XSync(display, False);
    for (int i = 0; i < 25 && !managed; ++i) {
      managed = has_property(display, probe, "WM_STATE");
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
  return managed;
}

}  // namespace zorv_call::video
