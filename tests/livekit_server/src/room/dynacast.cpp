/*
 * Keeps the wish of each subscriber for each track and works out which quality layers the
 * publisher should send. Wishes are stored by set() and dropped by forget(); update_for() combines
 * those of the subscribers it is given and remembers the result, so that it reports only
 * differences. One mutex guards both maps. Turning a wanted size into a quality is a separate
 * function without state.
 */
#include "room/dynacast.h"

#include <algorithm>

namespace livekit_test::room {

namespace {

constexpr lp::VideoQuality kQualities[] = {lp::VideoQuality::Low, lp::VideoQuality::Medium, lp::VideoQuality::High};

std::vector<lp::SubscribedQuality> all_on() {
  std::vector<lp::SubscribedQuality> out;
  for (auto q : kQualities) out.push_back(lp::SubscribedQuality{q, true});
  return out;
}

}  // namespace

lp::VideoQuality quality_for_size(const lp::TrackInfo& track, uint32_t width, uint32_t height) {
  // No size given counts as a wish for the best quality.
  if (width == 0 && height == 0) return lp::VideoQuality::High;
  if (!track.layers.empty()) {
    std::vector<lp::VideoLayer> layers = track.layers;
    // Sorted by quality so that the first layer large enough is also the lowest that will do. A
    // size beyond all the layers gets the highest one.
    std::sort(layers.begin(), layers.end(), [](auto& a, auto& b) { return a.quality < b.quality; });
    for (auto& layer : layers)
      if (layer.width >= width && layer.height >= height) return layer.quality;
    return layers.back().quality;
  }
  if (track.width == 0 || track.height == 0) return lp::VideoQuality::High;
  // For a 1280x720 track, 320x180 gives Low, 640x360 gives Medium, and 641x360 gives High because
  // both sides must fit.
  if (width * 4 <= track.width && height * 4 <= track.height) return lp::VideoQuality::Low;
  if (width * 2 <= track.width && height * 2 <= track.height) return lp::VideoQuality::Medium;
  return lp::VideoQuality::High;
}

std::optional<bool> Dynacast::set(const std::string& subscriber, const std::string& track_sid, TrackWish wish) {
  std::lock_guard lock(mutex_);
  // A first wish is compared with the default, which is enabled: a first wish that disables
  // returns true, one that does not returns nullopt.
  auto [it, added] = wishes_.try_emplace({subscriber, track_sid}, TrackWish{});
  const bool was_disabled = it->second.disabled;
  it->second = wish;
  if (was_disabled == wish.disabled) return std::nullopt;
  return wish.disabled;
}

void Dynacast::forget(const std::string& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase_if(wishes_, [&](const auto& entry) { return entry.first.first == subscriber; });
}

TrackWish Dynacast::wish(const std::string& subscriber, const std::string& track_sid) const {
  std::lock_guard lock(mutex_);
  auto it = wishes_.find({subscriber, track_sid});
  return it == wishes_.end() ? TrackWish{} : it->second;
}

std::optional<std::vector<lp::SubscribedQuality>> Dynacast::update_for(const std::string& track_sid,
                                                                       const std::vector<std::string>& subscribers) {
  std::lock_guard lock(mutex_);
  std::optional<lp::VideoQuality> top;
  for (auto& subscriber : subscribers) {
    auto it = wishes_.find({subscriber, track_sid});
    TrackWish wish = it == wishes_.end() ? TrackWish{} : it->second;
    // A subscriber that wants nothing must not raise the top; if none is left, `top` stays empty
    // and all the layers go off.
    if (wish.disabled || wish.quality == lp::VideoQuality::Off) continue;
    if (!top || wish.quality > *top) top = wish.quality;
  }
  std::vector<lp::SubscribedQuality> layers;
  // Wishes for Low and Medium make Medium the top, so Low and Medium are on and High is off.
  for (auto q : kQualities) layers.push_back(lp::SubscribedQuality{q, top && q <= *top});
  auto told = told_.find(track_sid);
  // A track with no earlier report counts as having all layers on, so a first result of all on is
  // not reported.
  const auto& before = told == told_.end() ? all_on() : told->second;
  if (layers == before) return std::nullopt;
  told_[track_sid] = layers;
  return layers;
}

}  // namespace livekit_test::room
