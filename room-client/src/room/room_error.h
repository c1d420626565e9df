/*
 * Carries why a room operation failed as one of three cases: an engine error, a failure told in
 * words, or a room already closed. The constructor is private, so values are made through the
 * three factories; value() lets a caller branch on the case, while to_string() flattens it to
 * text.
 */
#pragma once
#include <string>
#include <variant>

#include "rtc_engine/engine_error.h"

namespace livekit::room {

class RoomError {
 public:
  struct Engine {
    rtc_engine::EngineError error;
  };
  struct RoomFailure {
    std::string text;
  };
  struct AlreadyClosed {};

  static RoomError engine(rtc_engine::EngineError e) { return RoomError(Engine{std::move(e)}); }
  static RoomError failure(std::string text) { return RoomError(RoomFailure{std::move(text)}); }
  static RoomError already_closed() { return RoomError(AlreadyClosed{}); }

  // "engine: …", "room failure: …", "already closed".
  std::string to_string() const;
  const auto& value() const { return value_; }

 private:
  explicit RoomError(std::variant<Engine, RoomFailure, AlreadyClosed> v) : value_(std::move(v)) {}
  std::variant<Engine, RoomFailure, AlreadyClosed> value_;
};

}  // namespace livekit::room
