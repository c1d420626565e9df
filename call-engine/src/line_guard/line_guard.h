#pragma once
// The guard of a room's incoming line: once a period it reads the receive statistics of every
// subscribed remote track of the room, lets LineLevel judge the line, and asks each remote video
// for the layer and the enabled state that the level says. It ends when its room is no longer
// the one under its name in the session (left, or replaced by a newer connect); the session then
// lets go of what it held off. ZORV_LINE_GUARD=off (exactly), read when a guard starts, ends it at once.
//
//   auto started = CallSession::start_engine(options, line_guard::make());   // start_engine's default
//
// Threads: each room's guard runs as a task on the asynchronous runtime; statistics are awaited
// with no lock held. Cancellation: none is needed; a guard ends at its next tick once its room
// is gone. Errors: a track whose statistics cannot be read counts as measuring nothing.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "session/room_guard.h"
#include "zorv_rt/clock.h"

namespace zorv_call::line_guard {

struct Options {
  // How often the line is judged; the level's patience and hold-offs count these ticks.
  zorv_rt::Duration period = std::chrono::seconds(1);
};

boost::asio::awaitable<void> guard_line(std::shared_ptr<session::GuardedRooms> session, std::string room,
                                        std::weak_ptr<livekit::room::Room> handle, Options options = {});

// The guard as the session's room guard.
std::shared_ptr<session::RoomGuard> make(Options options = {});

}  // namespace zorv_call::line_guard
