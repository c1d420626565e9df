#pragma once
// What the participants of a call say they read: H.265 video and RED audio. Every program
// announces it with a "zorv.codecs" data message; the session keeps, per room and identity, the
// answers and the arrival times, and two switches (the shared screen's codec, the microphone's
// RED) decide from them.
//
// Threads: pure functions over the tables, callable from any thread; the session keeps the
// tables under its locks (lock order: guarded.h).
// Cancellation: nothing awaits. Errors: none; a payload member that is not JSON true reads as false.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorv_rt/clock.h"

namespace zorv_call::session {

inline constexpr std::string_view kCodecsTopic = "zorv.codecs";

// room -> identity -> what it said, and when it came.
using AnswerTable = std::map<std::string, std::map<std::string, bool>>;
using ArrivalTable = std::map<std::string, std::map<std::string, zorv_rt::Instant>>;

// Computed once per process. ZORV_HEVC=off makes the program say it reads no H.265.
bool can_read_hevc();
bool can_read_red();

// The compact payload {"hevc":..,"red":..}.
std::string codecs_payload(bool hevc, bool red);
// What a received payload says: a member counts only when it is JSON true.
struct CodecsAnswer {
  bool hevc = false;
  bool red = false;
};
CodecsAnswer read_codecs_payload(std::string_view payload);

enum class Said : uint8_t { No = 0, Yes = 1, Nothing = 2 };

struct ParticipantCodecEntry {
  std::optional<std::chrono::nanoseconds> since_arrival;  // none: arrival unknown
  Said said = Said::Nothing;
};

struct Keep {};
struct Switch {};
struct Wait {
  std::chrono::nanoseconds delay;
};
using CodecDecision = std::variant<Keep, Switch, Wait>;

// Whether the thing used now (`current`) should stay, change, or wait for a newcomer's answer.
CodecDecision decide_codec(bool current, const std::vector<ParticipantCodecEntry>& entries);

}  // namespace zorv_call::session
