/*
 * Turns running packet totals and round trips into a video level, in two calls: tick() moves the
 * level, then apply() compares what it means for each video with what was last reported and
 * returns the differences. tick() works on the growth since the previous tick and on the rise of
 * the round trip over the lowest one remembered. It hands its verdict to fine() or congested(),
 * which count ticks and call step().
 */
#include "line_guard/line_level.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace zorv_call::line_guard {

namespace {

constexpr uint32_t kHoldOffAfterStep = 3;
constexpr uint32_t kHoldOffWhenSilent = 8;
constexpr uint32_t kBadToStepDown = 2;
constexpr uint32_t kBadToMeasureAnew = 5;
constexpr uint32_t kGoodToForgetFailures = 300;
constexpr uint64_t kSoonAfterRaise = 29;
constexpr size_t kKeptWhenMeasuredAnew = 3;

bool changes_anything(uint8_t from, uint8_t to, const std::vector<VideoView>& videos) {
  return std::any_of(videos.begin(), videos.end(),
                     [&](const VideoView& v) { return state_at(from, v) != state_at(to, v); });
}

}  // namespace

// A simulcasted camera is lowered from level 1 and off at 4, a simulcasted screen lowered from 2
// and off from 3. At level 3, then, cameras still run while screens are off.
VideoState state_at(uint8_t level, const VideoView& video) {
  VideoState s;
  s.lowered = video.simulcasted && level >= (video.screen ? 2 : 1);
  s.off = level >= (video.screen ? 3 : 4);
  return s;
}

TickOutcome LineLevel::tick(const Measurement& m, const std::vector<VideoView>& videos) {
  TickOutcome out;
  if (m.received == 0) return out;
  out.counted = true;
  ++tick_;
  const auto before = std::exchange(previous_, std::pair{m.lost, m.received});
  // A track that went away makes the totals go back: start counting from here.
  if (!before || m.lost < before->first || m.received < before->second) return out;

  const uint64_t d_lost = m.lost - before->first;
  const uint64_t d_received = m.received - before->second;
  // Nothing new arrived, so judging waits at least 8 more ticks. Leaving here also keeps the
  // division below from being 0 / 0.
  if (d_received == 0) {
    hold_off_ = std::max(hold_off_, kHoldOffWhenSilent);
    bad_ = 0;
    return out;
  }
  const double loss = static_cast<double>(d_lost) / static_cast<double>(d_lost + d_received);

  auto without_round_trip = [&] {
    if (hold_off_ > 0) {
      --hold_off_;
      return;
    }
    fine(videos, out);
  };
  if (!m.round_trip_ms) {
    without_round_trip();
    return out;
  }
  round_trips_.push_back(*m.round_trip_ms);
  if (round_trips_.size() > kRoundTrips) round_trips_.pop_front();
  const double baseline = *std::min_element(round_trips_.begin(), round_trips_.end());
  if (!std::isfinite(baseline)) {
    without_round_trip();
    return out;
  }
  const double rise = *m.round_trip_ms - baseline;
  if (hold_off_ > 0) {
    --hold_off_;
    return out;
  }
  // With a baseline of 40 ms, a round trip of 130 ms is a rise of 90: congested at 3 % loss, fine
  // at 1 %. With a baseline of 200 ms the rise must pass 200. Beyond 700 ms loss no longer
  // matters.
  if ((rise > std::max(baseline, 80.0) && loss > 0.02) || rise > 700.0)
    congested(rise, loss, videos, out);
  else
    fine(videos, out);
  return out;
}

void LineLevel::fine(const std::vector<VideoView>& videos, TickOutcome& out) {
  bad_ = 0;
  ++good_;
  // There is nothing to raise at level 0, but good_ keeps growing, and past 300 fine ticks with no
  // congested one between them the patience returns to 15.
  if (level_ == 0) {
    if (good_ > kGoodToForgetFailures) patience_ = kFirstPatience;
    return;
  }
  if (good_ < patience_) return;
  good_ = 0;
  hold_off_ = kHoldOffAfterStep;
  last_raise_ = tick_;
  out.change = step(-1, fmt::format("fine for {} s", patience_), videos);
}

void LineLevel::congested(double rise, double loss, const std::vector<VideoView>& videos, TickOutcome& out) {
  good_ = 0;
  ++bad_;
  if (level_ == kTop) {
    // The cut below drops the older, shorter round trips. With 40 ms remembered and the newest
    // three at 900, 880 and 910, the baseline becomes 880 and the rise falls from 870 to 30, so
    // such ticks count as fine from then on and video can return.
    if (bad_ < kBadToMeasureAnew) return;
    // Everything is held back and the round trip is still long: the line itself got slower.
    while (round_trips_.size() > kKeptWhenMeasuredAnew) round_trips_.pop_front();
    bad_ = 0;
    out.measured_anew_rise_ms = rise;
    return;
  }
  if (bad_ < kBadToStepDown) return;
  // Repeated failures take the patience from 15 to 30, 60 and 120 ticks, where it stays.
  if (last_raise_ && tick_ - *last_raise_ <= kSoonAfterRaise) patience_ = std::min(2 * patience_, kMostPatience);
  bad_ = 0;
  hold_off_ = kHoldOffAfterStep;
  out.change = step(+1, fmt::format("queue {:.0f} ms, loss {:.1f} %", rise, loss * 100.0), videos);
}

// With one simulcasted camera, levels 1 to 3 mean the same, so the steps go 0, 1, 4 on the way
// down and 4, 3, 0 on the way back. With no video present no level differs, and one step runs to
// the end of the range.
std::optional<LevelChange> LineLevel::step(int direction, std::string reason, const std::vector<VideoView>& videos) {
  int to = level_ + direction;
  // Levels that change nothing for the video present are passed over.
  while (to >= 1 && to <= 3 && !changes_anything(static_cast<uint8_t>(to - direction), static_cast<uint8_t>(to), videos))
    to += direction;
  to = std::clamp(to, 0, static_cast<int>(kTop));
  if (to == level_) return std::nullopt;
  LevelChange change{level_, static_cast<uint8_t>(to), direction > 0, std::move(reason)};
  level_ = static_cast<uint8_t>(to);
  return change;
}

Applied LineLevel::apply(const std::vector<VideoView>& videos) {
  Applied out;
  for (auto it = applied_.begin(); it != applied_.end();) {
    const bool present =
        std::any_of(videos.begin(), videos.end(), [&](const VideoView& v) { return v.sid == it->first; });
    if (present) {
      ++it;
      continue;
    }
    out.gone.push_back(it->first);
    it = applied_.erase(it);
  }
  for (const auto& v : videos) {
    const VideoState now = state_at(level_, v);
    auto [entry, fresh] = applied_.try_emplace(v.sid, now);
    // try_emplace has already stored the new state for a fresh sid, so its old one is taken as
    // unlowered and on: a simulcasted camera joining at level 1 gets a lowering, one joining at
    // level 0 gets no change.
    const VideoState before = fresh ? VideoState{} : entry->second;
    entry->second = now;
    VideoChange c{v.sid, v.identity, v.screen, std::nullopt, std::nullopt};
    if (v.simulcasted && now.lowered != before.lowered) c.lowered = now.lowered;
    if (now.off != before.off) c.off = now.off;
    if (c.lowered || c.off) out.changes.push_back(std::move(c));
  }
  return out;
}

}  // namespace zorv_call::line_guard
