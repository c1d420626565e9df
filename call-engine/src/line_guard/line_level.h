#pragma once
// The judgement of the line guard, without the room: from each second's packet totals and
// round trip it decides whether the incoming line is congested and moves a room-wide video
// level between 0 (all video as sent) and 4 (all video held back); from the level it works out
// what each remote video should be (its layer lowered, or switched off) and what changed.
//
//   LineLevel guard;
//   auto outcome = guard.tick({lost, received, rtt_ms}, videos);   // once a second
//   if (outcome.counted) for (auto& change : guard.apply(videos).changes) act(change);
//
// Steps down fast (two congested ticks), up slowly (after `patience` fine ticks, a patience
// that doubles when a step up fails soon). Not thread-safe: one guard task owns it.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv_call::line_guard {

// What one tick measured over every subscribed remote track of the room.
struct Measurement {
  uint64_t lost = 0;
  uint64_t received = 0;
  std::optional<double> round_trip_ms;  // of the nominated candidate pair, when reported
};

// One remote video publication that has a track.
struct VideoView {
  std::string sid;
  std::string identity;
  bool screen = false;       // a shared screen; every other source counts as a camera
  bool simulcasted = false;  // only a simulcasted video has a low layer to ask for
};

// What a level means for one video.
struct VideoState {
  bool lowered = false;
  bool off = false;
  bool operator==(const VideoState&) const = default;
};
VideoState state_at(uint8_t level, const VideoView& video);

// A change of the level, for the log.
struct LevelChange {
  uint8_t from = 0;
  uint8_t to = 0;
  bool down = false;  // towards less video
  std::string reason;
};

struct TickOutcome {
  // False when nothing was received yet: such a tick is not judged and nothing is applied.
  bool counted = false;
  std::optional<LevelChange> change;
  // At level 4 the line stayed congested: the round-trip history was cut; the rise it had.
  std::optional<double> measured_anew_rise_ms;
};

// What to do to one video so that it is as the level says.
struct VideoChange {
  std::string sid;
  std::string identity;
  bool screen = false;
  std::optional<bool> lowered;  // ask the low layer (true) or the high one (false)
  std::optional<bool> off;      // switch off (true), or let it be on as far as others want
};

struct Applied {
  std::vector<VideoChange> changes;
  // Videos that are gone since the last tick; whatever the guard held of them it lets go.
  std::vector<std::string> gone;
};

class LineLevel {
 public:
  static constexpr uint8_t kTop = 4;
  static constexpr size_t kRoundTrips = 120;
  static constexpr uint32_t kFirstPatience = 15;
  static constexpr uint32_t kMostPatience = 120;

  TickOutcome tick(const Measurement& m, const std::vector<VideoView>& videos);
  Applied apply(const std::vector<VideoView>& videos);

  uint8_t level() const { return level_; }
  uint32_t patience() const { return patience_; }
  uint32_t hold_off() const { return hold_off_; }
  size_t round_trips() const { return round_trips_.size(); }

 private:
  void fine(const std::vector<VideoView>& videos, TickOutcome& out);
  void congested(double rise, double loss, const std::vector<VideoView>& videos, TickOutcome& out);
  std::optional<LevelChange> step(int direction, std::string reason, const std::vector<VideoView>& videos);

  std::optional<std::pair<uint64_t, uint64_t>> previous_;
  std::deque<double> round_trips_;
  uint64_t tick_ = 0;
  std::optional<uint64_t> last_raise_;
  uint32_t bad_ = 0;
  uint32_t good_ = 0;
  uint32_t hold_off_ = 0;
  uint32_t patience_ = kFirstPatience;
  uint8_t level_ = 0;
  std::map<std::string, VideoState> applied_;
};

}  // namespace zorv_call::line_guard
