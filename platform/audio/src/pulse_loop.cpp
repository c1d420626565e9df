/*
 * Owns a PulseAudio main loop, its thread and one context on it. connect() builds them, starts the
 * thread and blocks until the context is ready, has failed or the limit runs out; what it made
 * before a failure stays for the destructor to release. Later calls into PulseAudio from other
 * threads must hold the loop's lock.
 */
#include "zorv_platform/audio/pulse_loop.h"

#include "zorv_platform/audio/pulse_wait.h"
#include "zorv_platform/audio/sound_priority.h"

namespace zorv_platform::audio::detail {

namespace {
void on_context_state(pa_context* c, void* userdata) {
  auto* done = static_cast<std::shared_ptr<Completion>*>(userdata);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: (*done)->finish(true); break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: (*done)->finish(false); break;
    default: break;
  }
}
}  // namespace

DeviceError PulseLoop::last_error(std::string_view what) const {
  int err = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
  // A missing entity gets a kind of its own, so callers can test for it instead of reading a text.
  if (err == PA_ERR_NOENTITY) return {DeviceError::Kind::device_not_available, {}};
  std::string d(what);
  d += ": ";
  d += pa_strerror(err);
  return {DeviceError::Kind::backend_specific, d};
}

std::expected<void, DeviceError> PulseLoop::connect(const std::string& client_name, std::chrono::milliseconds limit) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return std::unexpected(DeviceError{DeviceError::Kind::backend_specific, "no PulseAudio main loop"});
  pa_threaded_mainloop_set_name(loop_, "zorv-pulse");
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name.c_str());
  if (!ctx_) return std::unexpected(DeviceError{DeviceError::Kind::backend_specific, "no PulseAudio context"});
  // The state callback keeps its own reference for as long as the context lives.
  auto done = std::make_shared<Completion>();
  auto* keep = new std::shared_ptr<Completion>(done);
  // No lock is needed yet: the thread that dispatches callbacks starts further down.
  pa_context_set_state_callback(ctx_, on_context_state, keep);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    delete keep;
    return std::unexpected(last_error("connecting to the sound server"));
  }
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    delete keep;
    return std::unexpected(DeviceError{DeviceError::Kind::backend_specific, "the PulseAudio thread did not start"});
  }
  bool ok = done->wait(limit);
  {
    // After a timeout the callback could still fire, so it is cleared under the lock before keep
    // is deleted.
    Lock lock(loop_);
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
  }
  delete keep;
  if (!ok) return std::unexpected(DeviceError{DeviceError::Kind::backend_specific, "the sound server did not answer"});
  return {};
}

void PulseLoop::run_at_sound_priority() {
  if (!loop_) return;
  Lock lock(loop_);
  // raise_to_sound_priority() acts on the calling thread, so it has to run on the loop's own
  // thread.
  pa_threaded_mainloop_once_unlocked(loop_, [](pa_threaded_mainloop*, void*) { raise_to_sound_priority(); }, nullptr);
}

PulseLoop::~PulseLoop() {
  if (ctx_) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_) {
    // Called with the lock released: stopping joins the thread, which needs the lock to leave its
    // loop.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

}  // namespace zorv_platform::audio::detail
