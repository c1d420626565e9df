#pragma once
// The task that follows one joined room for the session: it turns the room's events into table
// updates and CallEvents, one event at a time, until the room says it is gone or its channel ends.
// When a newer connect has replaced the room under its name, or the room was left, the loop
// leaves the session's tables alone: they belong to whoever holds the name now.
//
// Threads: one task per joined room on the asynchronous runtime; it takes the session's locks
// for one step each and holds none across a wait.
// Cancellation: never cancelled; it ends when the room is gone or its event channel closes.
// Errors: none; what a failed step means is logged.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "room/room.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace zorv_call::session {

class CallSession;

boost::asio::awaitable<void> room_event_loop(std::shared_ptr<CallSession> session, std::string room,
                                             std::weak_ptr<livekit::room::Room> handle,
                                             zorv_rt::mpsc::UnboundedReceiver<livekit::room::RoomEvent> events);

}  // namespace zorv_call::session
