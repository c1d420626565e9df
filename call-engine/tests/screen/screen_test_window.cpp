// A window of another process for the screen share tests: screen_test_window <title> <width>
// <height> <moving|still>. Draws a gradient of bands with a counter block; "moving" advances it
// every 30 ms. Prints "ready <window id>" once drawn; a line on its standard input destroys the
// window ("closed" when done), and it leaves, its window destroyed, when its standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void draw(Display* display, Window window, GC gc, int width, int height, unsigned counter) {
  for (int band = 0; band < 16; ++band) {
    const unsigned long grey = 40 + band * 12;
    XSetForeground(display, gc, (grey << 16) | (grey << 8) | (255 - grey));
    XFillRectangle(display, window, gc, band * width / 16, 0, width / 16 + 1, height);
  }
  // The counter: its low 12 bits as a row of blocks, and a block that travels.
  for (int bit = 0; bit < 12; ++bit) {
    XSetForeground(display, gc, (counter >> bit) & 1 ? 0xF0F0F0 : 0x101010);
    XFillRectangle(display, window, gc, 8 + bit * 20, 8, 16, 16);
  }
  XSetForeground(display, gc, 0xE0E040);
  XFillRectangle(display, window, gc, static_cast<int>((counter * 6) % (width - 40)), height / 2, 40, 30);
  XSync(display, False);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <title> <width> <height> <moving|still>\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const bool moving = std::strcmp(argv[4], "moving") == 0;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
  XStoreName(display, window, argv[1]);
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(display, window, &hints);
  XSelectInput(display, window, ExposureMask);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  unsigned counter = 0;
  bool announced = false;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == Expose) {
        draw(display, window, gc, width, height, counter);
        if (!announced) {
          std::printf("ready %lu\n", window);
          std::fflush(stdout);
          announced = true;
        }
      }
    }
    const int r = poll(fds, 2, moving && window ? 30 : -1);
    if (r < 0) break;
    if (fds[1].revents) {
      // A line destroys the window while this client stays, so that its id names nothing for
      // as long as the test needs (the server gives a gone client's ids to the next one).
      char line[64];
      if (read(STDIN_FILENO, line, sizeof line) <= 0) break;
      if (window) {
        XDestroyWindow(display, window);
        XSync(display, False);
        window = 0;
      }
      std::printf("closed\n");
      std::fflush(stdout);
      continue;
    }
    if (r == 0 && moving && announced && window) draw(display, window, gc, width, height, ++counter);
  }
  // Gone from the server before this process is: a test that waited for it finds no window.
  if (window) XDestroyWindow(display, window);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
