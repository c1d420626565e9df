/*
 * Feeds the local data-track manager's outputs to the engine. One loop waits on the close signal
 * and the output queue together, and awaits each send before it takes the next output, which keeps
 * them in order.
 */
#include "rtc_engine/data_track_transport.h"

#include "zorv_rt/select.h"

namespace livekit::rtc_engine {

boost::asio::awaitable<void> local_data_track_task(std::shared_ptr<RtcEngine> engine,
                                                   zorv_rt::mpsc::Receiver<data_track::LocalOutput> outputs,
                                                   std::function<void()> shutdown, zorv_rt::watch::Receiver<bool> close) {
  for (;;) {
    auto ready = co_await zorv_rt::select(close, outputs);
    if (ready.index() == 0) {
      if (shutdown) shutdown();
      co_return;
    }
    auto& output = std::get<1>(ready);
    if (!output) co_return;  // the manager is gone
    co_await engine->send_local_data_track_output(std::move(*output));
  }
}

}  // namespace livekit::rtc_engine
