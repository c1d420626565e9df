#pragma once
// A guard of one joined room's incoming line, and what such a guard may ask of the session. The
// session hands each room it joins to the guard it was started with and keeps no other link to
// it; the guard sees the session only as GuardedRooms.
//
//   auto [session, events] = CallSession::start_engine(options, line_guard::make({.period = 250ms}));
//
// Threads: guard() runs as a task of its own on the asynchronous runtime, one per joined room;
// the GuardedRooms functions may be called from any thread, take the session's locks for one
// look-up or update each (never across a wait) and never block otherwise.
// Cancellation: guard() ends by itself once is_current() turns false for its room; the session
// never cancels it.
// Errors: none; a guard's failed look is its own to log.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "room/room.h"

namespace zorv_call::session {

// The session as a guard sees it.
class GuardedRooms {
 public:
  virtual ~GuardedRooms() = default;
  // Whether `handle` is still the room under that name (not left, not replaced by a newer connect).
  virtual bool is_current(const std::string& room, const std::weak_ptr<livekit::room::Room>& handle) const = 0;
  // Holds a remote video of the room `handle` off, or lets it on again as far as its watchers want;
  // nothing once `handle` is no longer the room under that name.
  virtual void hold_off_video(const std::string& room, const std::weak_ptr<livekit::room::Room>& handle,
                              const std::string& identity, const livekit::room::RemoteTrackPublication& publication,
                              bool off) = 0;
  // Videos the guard no longer follows (gone, or subscribed anew) are not held off any more.
  virtual void let_go_held_off(const std::vector<std::string>& sids) = 0;
};

class RoomGuard {
 public:
  virtual ~RoomGuard() = default;
  // Watches the room until it is no longer the current room under its name.
  virtual boost::asio::awaitable<void> guard(std::shared_ptr<GuardedRooms> session, std::string room,
                                             std::weak_ptr<livekit::room::Room> handle) = 0;
};

}  // namespace zorv_call::session
