#pragma once
// The two switches that what the others read drives: the microphone's RED and the shared screen's
// codec. The room-event loop starts them; their owners define them.
//
// Threads: the spawns must be called on the asynchronous runtime; the switches run as tasks of
// their own there and wait on the session's clock.
// Cancellation: never cancelled; a switch whose room or record went meanwhile does nothing.
// Errors: none; a failed republish is logged.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "zorv_rt/clock.h"

namespace zorv_call::session {

class CallSession;

// Decides again, after `delay` (zero: at once), whether the room's microphone goes with RED, in a
// task of its own: the decision waits for a microphone command in flight.
void spawn_red_switch(const std::shared_ptr<CallSession>& session, std::string room, zorv_rt::Duration delay);

// Decides again, after `delay`, whether the room's shared screen goes as H.265.
void schedule_screen_check(const std::shared_ptr<CallSession>& session, std::string room, zorv_rt::Duration delay);
// Decides at once.
boost::asio::awaitable<void> check_screen_codec(std::shared_ptr<CallSession> session, std::string room);

}  // namespace zorv_call::session
