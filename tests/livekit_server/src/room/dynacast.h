#pragma once
// What each subscriber wants of each video track (enabled, which quality), and from that what
// each publisher should send: a layer is wanted when some subscriber that has not switched
// the track off wants that quality or a higher one. Until a subscriber says otherwise it
// wants everything, so a publisher is told only of changes from "every layer on". No
// networking; thread-safe.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/livekit_protocol.h"

namespace livekit_test::room {

namespace lp = livekit_protocol;

struct TrackWish {
  bool disabled = false;
  lp::VideoQuality quality = lp::VideoQuality::High;
};

// The quality a subscriber means by a wanted size: the smallest layer at least that large,
// or, without layers, a share of the track's size (a quarter Low, a half Medium).
lp::VideoQuality quality_for_size(const lp::TrackInfo& track, uint32_t width, uint32_t height);

class Dynacast {
 public:
  // Records a subscriber's wish for a track; whether it changed the subscriber's paused state
  // (nullopt: it did not; else the new disabled flag).
  std::optional<bool> set(const std::string& subscriber, const std::string& track_sid, TrackWish wish);
  // Forgets a participant's wishes (it left).
  void forget(const std::string& subscriber);
  // What the subscriber wants of the track now.
  TrackWish wish(const std::string& subscriber, const std::string& track_sid) const;

  // The layers a track's publisher should send for these subscribers, when that differs from
  // what it was last told (nullopt: no change).
  std::optional<std::vector<lp::SubscribedQuality>> update_for(const std::string& track_sid,
                                                               const std::vector<std::string>& subscribers);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, TrackWish> wishes_;  // (subscriber, track sid)
  std::map<std::string, std::vector<lp::SubscribedQuality>> told_;    // by track sid
};

}  // namespace livekit_test::room
