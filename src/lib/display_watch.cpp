#include "lib/display_watch.h"

#include <pthread.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>

namespace zorv_lib {

void watch_display(std::function<void()> on_lost) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return;
  }
  // Kept open for the life of the process. It selects no events: what comes unasked (keyboard
  // mapping changes) is let go, and the wait returns nothing only once the connection is broken.
  std::thread([connection, on_lost = std::move(on_lost)] {
    ::pthread_setname_np(::pthread_self(), "zorv-display");
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) std::free(event);
    on_lost();
  }).detach();
}

}  // namespace zorv_lib
