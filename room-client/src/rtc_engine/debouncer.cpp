#include "rtc_engine/debouncer.h"

#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::rtc_engine {

namespace {

boost::asio::awaitable<void> debounce_task(zorv_rt::Duration delay, Debouncer::Job job,
                                           zorv_rt::mpsc::UnboundedReceiver<std::monostate> ticks,
                                           zorv_rt::oneshot::Receiver<std::monostate> cancel) {
  bool ticks_open = true;
  for (;;) {
    auto deadline = zorv_rt::sleep_branch(delay);
    auto ready = co_await zorv_rt::select(cancel, zorv_rt::when(ticks_open, ticks), deadline);
    if (ready.index() == 0) co_return;  // cancelled, or the debouncer is gone
    if (ready.index() == 1) {
      if (!std::get<1>(ready)) ticks_open = false;
      continue;
    }
    // A call from here on must not be taken as one this run answers: the job may already have
    // read what the caller changed, so the caller starts a new debouncer instead.
    ticks.close();
    co_await job();
    co_return;
  }
}

}  // namespace

Debouncer::Debouncer(zorv_rt::Duration delay, Job job) {
  auto [tick_tx, tick_rx] = zorv_rt::mpsc::unbounded_channel<std::monostate>();
  auto [cancel_tx, cancel_rx] = zorv_rt::oneshot::channel<std::monostate>();
  tick_.emplace(std::move(tick_tx));
  cancel_.emplace(std::move(cancel_tx));
  zorv_rt::spawn(debounce_task(delay, std::move(job), std::move(tick_rx), std::move(cancel_rx)), "debouncer").detach();
}

Debouncer::~Debouncer() {
  if (cancel_) (void)std::move(*cancel_).send(std::monostate{});
}

bool Debouncer::call() { return tick_->send(std::monostate{}).has_value(); }

}  // namespace livekit::rtc_engine
