// A window of another process for the desktop capturer tests: x11_test_window <title> <rgb hex>
// <width> <height>. Fills itself with the colour, prints "ready <window id>" once drawn, redraws
// on exposure and leaves when its standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <title> <rgb hex> <width> <height>\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const unsigned long rgb = std::strtoul(argv[2], nullptr, 16);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, width, height, 0, 0, rgb);
  XStoreName(display, window, argv[1]);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(argv[1]), static_cast<int>(std::strlen(argv[1])));
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Keep the asked size: no window manager resizing.
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(display, window, &hints);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, rgb);

  bool announced = false;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == Expose) {
        XFillRectangle(display, window, gc, 0, 0, width, height);
        XSync(display, False);
        if (!announced) {
          std::printf("ready %lu\n", window);
          std::fflush(stdout);
          announced = true;
        }
      }
    }
    if (poll(fds, 2, -1) < 0) break;
    if (fds[1].revents) break;  // input closed (or anything on it): leave
  }
  XCloseDisplay(display);
  return 0;
}
