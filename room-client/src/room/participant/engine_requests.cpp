/*
 * Hands one signal request to the room's engine, and finishes without sending anything when the
 * engine pointer is empty.
 */
#include "room/participant/engine_requests.h"

namespace livekit::room::participant {

boost::asio::awaitable<void> send_signal_request(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                 livekit_protocol::SignalRequest request) {
  if (!engine) co_return;
  co_await engine->send_request(std::move(request));
}

}  // namespace livekit::room::participant
