/*
 * Turns a room error into one line of text, led by the kind of failure it holds.
 */
#include "room/room_error.h"

namespace livekit::room {

std::string RoomError::to_string() const {
  if (auto* e = std::get_if<Engine>(&value_)) return "engine: " + e->error.to_string();
  if (auto* f = std::get_if<RoomFailure>(&value_)) return "room failure: " + f->text;
  return "already closed";
}

}  // namespace livekit::room
