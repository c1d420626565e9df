#pragma once
// One PulseAudio threaded main loop with a connected context. The loop's thread is where every
// callback of its context and streams runs.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <string>

#include "zorv_platform/audio/device_layer.h"

namespace zorv_platform::audio::detail {

class PulseLoop {
 public:
  PulseLoop() = default;
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;
  ~PulseLoop();

  // Starts the loop's thread and connects to the server, waiting at most `limit`.
  std::expected<void, DeviceError> connect(const std::string& client_name, std::chrono::milliseconds limit);

  // Raises the loop's thread to the sound priority, for a loop that carries a device's blocks.
  // Asked of the thread, which does it at its next turn; the caller does not wait for it.
  void run_at_sound_priority();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  DeviceError last_error(std::string_view what) const;

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    pa_threaded_mainloop* l_;
  };

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace zorv_platform::audio::detail
