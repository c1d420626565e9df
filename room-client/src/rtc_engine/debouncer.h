#pragma once
// Runs a job once, a delay after the last call: every call restarts the delay. Dropping the
// debouncer cancels a job that has not started. The delay runs on the runtime's clock.
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/clock.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/oneshot.h"

namespace livekit::rtc_engine {

class Debouncer {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;

  // Starts the task (and the delay) now. Must run on the runtime.
  Debouncer(zorv_rt::Duration delay, Job job);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Restarts the delay; false once the job has started or the task was cancelled.
  bool call();

 private:
  std::optional<zorv_rt::mpsc::UnboundedSender<std::monostate>> tick_;
  std::optional<zorv_rt::oneshot::Sender<std::monostate>> cancel_;
};

}  // namespace livekit::rtc_engine
