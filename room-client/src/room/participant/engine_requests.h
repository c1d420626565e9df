#pragma once
// Requests to the server through the room's engine: the current session's signal client.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "protocol/livekit_protocol.h"
#include "rtc_engine/rtc_engine.h"

namespace livekit::room::participant {

// Sends one request without waiting for a reconnection: while the connection is being restored
// the signal client queues subscription and track-settings requests; a closed one drops them.
boost::asio::awaitable<void> send_signal_request(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                 livekit_protocol::SignalRequest request);

}  // namespace livekit::room::participant
