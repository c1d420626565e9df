#pragma once
// What the participants of a call say they read: H.265 video and RED audio. Every program
// announces it with a "zorv.codecs" data message; the session's CodecAnswers keeps, per room and
// identity, the answers and the arrival times, and two switches (the shared screen's codec, the
// microphone's RED) decide from them.
//
//   answers.note(Codec::hevc, "page/a", "bob", true);
//   auto decision = decide_codec(current, answers.entries(Codec::hevc, "page/a", present, now));
//
// Threads: any; the free functions are pure, CodecAnswers locks each of its tables alone
// (rank `alone`, guarded.h) for one look-up or update.
// Cancellation: nothing awaits. Errors: none; a payload member that is not JSON true reads as false.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/guarded.h"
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

enum class Codec : uint8_t { hevc, red };

// What the participants of every room said, and when they arrived: the session's part that the
// room-event loops write and the two switches read. Each table is locked alone, for one step.
class CodecAnswers {
 public:
  // The participant arrived at `at`; what it said before (its answer may come first) stays.
  void arrived(const std::string& room, const std::string& who, zorv_rt::Instant at);
  // What it says it reads now; answers what it had said of that codec before, none when nothing.
  std::optional<bool> note(Codec codec, const std::string& room, const std::string& who, bool reads);
  // It left: its answers and its arrival go.
  void left(const std::string& room, const std::string& who);
  // What each participant of the room said of the codec.
  std::map<std::string, bool> said(Codec codec, const std::string& room) const;
  // When each participant of the room arrived.
  std::map<std::string, zorv_rt::Instant> arrivals(const std::string& room) const;
  // The entries decide_codec takes for the participants `present`, at `now`.
  std::vector<ParticipantCodecEntry> entries(Codec codec, const std::string& room,
                                             const std::vector<std::string>& present, zorv_rt::Instant now) const;
  // Those of `present` that did not say yes.
  std::vector<std::string> not_yes(Codec codec, const std::string& room, const std::vector<std::string>& present) const;

 private:
  const Guarded<AnswerTable>& table(Codec codec) const { return codec == Codec::hevc ? hevc_ : red_; }
  Guarded<AnswerTable>& table(Codec codec) { return codec == Codec::hevc ? hevc_ : red_; }

  Guarded<AnswerTable> hevc_;
  Guarded<AnswerTable> red_;
  Guarded<ArrivalTable> arrived_;
};

}  // namespace zorv_call::session
