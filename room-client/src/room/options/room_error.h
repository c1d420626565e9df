#pragma once
// The error of every room operation (publishing, unpublishing, statistics, dynacast, ...).
#include <string>
#include <variant>

#include "protocol/livekit_protocol.h"
#include "rtc_engine/engine_error.h"

namespace livekit::room {

class RoomError {
 public:
  struct Engine {
    rtc_engine::EngineError error;
  };
  struct Internal {
    std::string text;
  };
  struct Rtc {
    std::string text;  // the WebRTC error's text
  };
  struct TrackAlreadyPublished {};
  struct AlreadyClosed {};
  struct Request {
    livekit_protocol::RequestResponse::Reason reason{};
    std::string message;
  };
  using Value = std::variant<Engine, Internal, Rtc, TrackAlreadyPublished, AlreadyClosed, Request>;

  RoomError(rtc_engine::EngineError e) : value_(Engine{std::move(e)}) {}  // NOLINT: converts as-is
  RoomError(Value v) : value_(std::move(v)) {}                          // NOLINT
  static RoomError internal(std::string text) { return RoomError(Value(Internal{std::move(text)})); }
  // A WebRTC error as the library names it: "an RtcError occurred: <type> - <message>".
  static RoomError rtc(rtc_engine::RtcErrorType type, std::string_view message);

  std::string to_string() const;
  // The variant's name with its payload.
  std::string debug() const;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

}  // namespace livekit::room
