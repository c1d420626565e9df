#pragma once
// X errors in this process. Xlib's default handler ends the process on any error, and windows of
// other programs may go at any moment while they are listed, captured or let go of. One handler
// for the whole process passes over the errors a window that went away causes (logged and
// counted); a catch collects the errors of one display's requests where the caller must know.
//
// Xlib keeps one handler per process. The capture library sets and restores its own around some
// of its requests, and its handler aborts on an error of any other display; so the library's
// calls and the catches take turns (`XTurn`): while either runs, no other thread of ours reads
// an error, and nobody but the library ever sets a handler after start.
//
// Threading: any thread; a display is used by one thread at a time.
#include <cstdint>

using Display = struct _XDisplay;

namespace livekit_ffi {

// Sets the process's handler; once, before threads that make X requests start (program start).
// Loading this code sets it too. Errors other than a gone window's go on to the handler before.
void install_x_error_handler();

// Errors of gone windows passed over since the process started.
uint64_t gone_window_x_errors();

// The turn at X errors, held around every call into the library's capturer (its making,
// listing, selecting, starting, capturing and destruction). Re-entrant on one thread; taken in
// the order asked for.
class XTurn {
 public:
  XTurn();
  ~XTurn();
  XTurn(const XTurn&) = delete;
  XTurn& operator=(const XTurn&) = delete;
};

// Collects the errors of `display`'s requests while it lives, holding the turn. Every request
// of ours that may fail runs inside one, so that its error is read while the catch holds it.
class XErrorCatch {
 public:
  explicit XErrorCatch(Display* display);
  ~XErrorCatch();
  XErrorCatch(const XErrorCatch&) = delete;
  XErrorCatch& operator=(const XErrorCatch&) = delete;

  // The first error code since the catch began (0 for none), once the requests are through.
  int error();

  // Called by the process's handler.
  void record(int code);
  Display* display() const { return display_; }
  XErrorCatch* outer() const { return outer_; }

 private:
  XTurn turn_;
  Display* display_;
  XErrorCatch* outer_;
  int code_ = 0;
};

}  // namespace livekit_ffi
