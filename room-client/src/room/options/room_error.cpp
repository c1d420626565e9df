/*
 * Builds WebRTC errors and renders a RoomError in two forms, a readable message and a debug form
 * with the variant's name. Each form visits the variant with a struct holding one overload per
 * alternative, so a new alternative does not compile until both structs handle it.
 */
#include "room/options/room_error.h"

#include <fmt/format.h>

namespace livekit::room {

// The type and message are merged into one string here, so the type cannot be read back from the
// error later. to_string then puts "rtc: " in front of that text.
RoomError RoomError::rtc(rtc_engine::RtcErrorType type, std::string_view message) {
  return RoomError(Value(Rtc{fmt::format("an RtcError occurred: {} - {}", rtc_engine::enum_name(type), message)}));
}

std::string RoomError::to_string() const {
  struct {
    std::string operator()(const Engine& e) const { return fmt::format("engine: {}", e.error.to_string()); }
    std::string operator()(const Internal& e) const { return fmt::format("room failure: {}", e.text); }
    std::string operator()(const Rtc& e) const { return fmt::format("rtc: {}", e.text); }
    std::string operator()(const TrackAlreadyPublished&) const {
      return "this track or a track of the same source is already published";
    }
    std::string operator()(const AlreadyClosed&) const { return "already closed"; }
    std::string operator()(const Request& e) const {
      return fmt::format("request error: {} - {}", livekit_protocol::enum_name(e.reason), e.message);
    }
  } visit;
  return std::visit(visit, value_);
}

std::string RoomError::debug() const {
  struct {
    std::string operator()(const Engine& e) const { return fmt::format("Engine({})", e.error.debug()); }
    std::string operator()(const Internal& e) const { return fmt::format("Internal(\"{}\")", e.text); }
    std::string operator()(const Rtc& e) const { return fmt::format("Rtc(\"{}\")", e.text); }
    std::string operator()(const TrackAlreadyPublished&) const { return "TrackAlreadyPublished"; }
    std::string operator()(const AlreadyClosed&) const { return "AlreadyClosed"; }
    std::string operator()(const Request& e) const {
      // Doubled braces are fmt's escape for literal ones, so the result starts with "Request {
      // reason: ".
      return fmt::format("Request {{ reason: {}, message: \"{}\" }}", livekit_protocol::enum_name(e.reason), e.message);
    }
  } visit;
  return std::visit(visit, value_);
}

}  // namespace livekit::room
