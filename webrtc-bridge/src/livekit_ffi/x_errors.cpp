#include "livekit_ffi/x_errors.h"

#include <rtc_base/logging.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>

namespace livekit_ffi {

namespace {

std::atomic<uint64_t> g_gone_window_errors{0};

// Re-entrant on its holder's thread and taken in the order asked for: a thread that lists windows
// over and over must not keep a capture from ever getting its turn.
class FairTurn {
 public:
  void lock() {
    std::unique_lock lock(mutex_);
    if (depth_ > 0 && holder_ == std::this_thread::get_id()) {
      ++depth_;
      return;
    }
    const uint64_t ticket = next_ticket_++;
    served_.wait(lock, [&] { return serving_ == ticket; });
    holder_ = std::this_thread::get_id();
    depth_ = 1;
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    holder_ = {};
    ++serving_;
    served_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable served_;
  uint64_t next_ticket_ = 0, serving_ = 0;
  std::thread::id holder_;
  int depth_ = 0;
};

FairTurn g_turn;
// The catch of the thread that holds the turn (the innermost, when they nest).
std::atomic<XErrorCatch*> g_catch{nullptr};
XErrorHandler g_before = nullptr;

// The codes a request about a window that is no more answers with: the window, or a drawable of
// it, is unknown, or no longer matches what it was asked with.
bool of_a_gone_window(int code) { return code == BadWindow || code == BadDrawable || code == BadMatch; }

int on_x_error(Display* display, XErrorEvent* event) {
  for (XErrorCatch* c = g_catch.load(std::memory_order_acquire); c; c = c->outer())
    if (c->display() == display) {
      c->record(event->error_code);
      return 0;
    }
  if (of_a_gone_window(event->error_code)) {
    g_gone_window_errors.fetch_add(1, std::memory_order_relaxed);
    RTC_LOG(LS_WARNING) << "X error " << static_cast<int>(event->error_code) << " on request "
                        << static_cast<int>(event->request_code) << "." << static_cast<int>(event->minor_code)
                        << " of resource " << event->resourceid << " (a window went away)";
    return 0;
  }
  return g_before ? g_before(display, event) : 0;
}

std::once_flag g_installed;

// Before main, so before any thread could be inside the library's own catch, which restores the
// handler it found.
[[maybe_unused]] const bool g_installed_at_load = (install_x_error_handler(), true);

}  // namespace

void install_x_error_handler() {
  std::call_once(g_installed, [] {
    g_before = XSetErrorHandler(&on_x_error);
    if (g_before == &on_x_error) g_before = nullptr;
  });
}

uint64_t gone_window_x_errors() { return g_gone_window_errors.load(std::memory_order_relaxed); }

XTurn::XTurn() { g_turn.lock(); }
XTurn::~XTurn() { g_turn.unlock(); }

XErrorCatch::XErrorCatch(Display* display) : display_(display) {
  XSync(display_, False);  // errors of earlier requests are not this catch's
  outer_ = g_catch.exchange(this, std::memory_order_acq_rel);
}

XErrorCatch::~XErrorCatch() {
  XSync(display_, False);
  g_catch.store(outer_, std::memory_order_release);
}

int XErrorCatch::error() {
  XSync(display_, False);
  return code_;
}

void XErrorCatch::record(int code) {
  if (!code_) code_ = code;
}

}  // namespace livekit_ffi
