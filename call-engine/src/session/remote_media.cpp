// The tables of the others' media. A screen's watcher count, its hold-off and the switching of its
// publication go under one order lock, so that two changes at once leave the publication as the
// last of them says.
#include "session/remote_media.h"

#include <algorithm>

#include "session/track_keys.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

using livekit::room::track::TrackSource;

std::string watch_key(const std::string& room, const std::string& identity) {
  return track_key(room, identity, "screen_share");
}

template <class Map>
void erase_prefix(Map& map, const std::string& prefix) {
  std::erase_if(map, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// Tests asked/stored against 0.8 to 1.25, both ends included, without fractions; the 64-bit
// products cannot overflow. For a stored 1000, 1250 fits (5000 <= 5000) and 800 fits (4000 >=
// 4000), but 799 does not (3995 < 4000).
bool within_band(uint32_t asked, uint32_t stored) {
  return 4 * uint64_t{asked} <= 5 * uint64_t{stored} && 5 * uint64_t{asked} >= 4 * uint64_t{stored};
}

}  // namespace

void RemoteMedia::remember(const std::string& key, RemoteVideoTrack track) {
  videos_.with([&](auto& m) { m.insert_or_assign(key, std::move(track)); });
}

// True means only that a different sid sits under the key. If track B was remembered before the
// end of track A is handled, B stays and the answer is true. A missing entry and an erased one
// both answer false.
bool RemoteMedia::forget_video(const std::string& key, const std::string& sid) {
  return videos_.with([&](auto& m) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    if (it->second.sid().value != sid) return true;
    m.erase(it);
    return false;
  });
}

void RemoteMedia::forget_videos(const std::vector<std::pair<std::string, RemoteVideoTrack>>& remembered) {
  videos_.with([&](auto& videos) {
    // Tracks are matched by their underlying rtc track, so one filed under the same key since the
    // list was made stays.
    for (const auto& [key, video] : remembered)
      if (auto it = videos.find(key); it != videos.end() && it->second.rtc_track() == video.rtc_track())
        videos.erase(it);
  });
}

void RemoteMedia::forget_videos_under(const std::string& prefix) {
  videos_.with([&](auto& m) { erase_prefix(m, prefix); });
}

void RemoteMedia::forget_room(const std::string& room) {
  const std::string prefix = room_prefix(room);
  forget_videos_under(prefix);
  screen_watchers_.with([&](auto& m) { erase_prefix(m, prefix); });
  // Hold-offs are keyed by sid, so the prefix cannot find them. The room must already count as
  // gone for still_current by now, or a hold_off running after this could file an entry again.
  let_go_in(room);
}

void RemoteMedia::count_screen_watchers(const std::string& room, const std::string& identity, int delta,
                                        const ScreenFinder& screen) {
  const auto key = watch_key(room, identity);
  // Held until the publication is switched, so that a count and its switching cannot interleave
  // with another window's or with a hold-off.
  auto order = screen_order_.lock();
  const auto [before, after] = screen_watchers_.with([&](auto& m) {
    auto it = m.find(key);
    const int64_t old = it == m.end() ? 0 : it->second;
    // A surplus -1 stops at 0. Entries at 0 are erased because is_screen_watched takes mere
    // presence in the table as watched.
    const int64_t now = std::max<int64_t>(0, old + delta);
    if (now == 0) {
      if (it != m.end()) m.erase(it);
    } else {
      m[key] = static_cast<uint32_t>(now);
    }
    return std::pair{old, now};
  });
  // Only crossing zero matters: 0 to 1 and 1 to 0 go on, while 1 to 2 or a clamped 0 to 0 ends
  // here.
  if ((before > 0) == (after > 0)) return;
  auto publication = screen();
  // The new count stays even when no screen is found, so enable_if_wanted can go by it once a
  // publication is there.
  if (!publication) return;
  const bool held = is_held_off(publication->sid().value);
  log()->debug("{}: looked at by {}", readable_key(key), after);
  publication->set_enabled(after > 0 && !held);
}

void RemoteMedia::pause_screen_if_unwatched(const std::string& room, const std::string& identity,
                                            const RemoteTrackPublication& publication) {
  if (publication.source() != TrackSource::ScreenShare) return;
  // The look and the switching off share the lock. Otherwise a window counted in between them
  // would have its screen paused.
  auto order = screen_order_.lock();
  if (is_screen_watched(room, identity, publication)) return;
  log()->debug("{}/{}/screen_share: nobody looks, paused", room, identity);
  publication.set_enabled(false);
}

// Takes only the watcher table's lock, since the methods that switch publications call it with the
// order lock already held.
bool RemoteMedia::is_screen_watched(const std::string& room, const std::string& identity,
                                    const RemoteTrackPublication& publication) const {
  if (publication.source() != TrackSource::ScreenShare) return true;
  return screen_watchers_.with([&](const auto& m) { return m.contains(watch_key(room, identity)); });
}

void RemoteMedia::enable_if_wanted(const std::string& room, const std::string& identity,
                                   const RemoteTrackPublication& publication) {
  auto order = screen_order_.lock();
  if (!is_screen_watched(room, identity, publication)) return;
  if (is_held_off(publication.sid().value)) return;
  publication.set_enabled(true);
}

void RemoteMedia::hold_off(const std::string& room, const std::function<bool()>& still_current,
                           const std::string& identity, const RemoteTrackPublication& publication, bool off) {
  auto order = screen_order_.lock();
  // Under the order lock: a room that goes lets its videos go under it too, so a look that
  // came too late finds the room gone here and cannot put them back.
  if (!still_current()) return;
  const auto sid = publication.sid().value;
  // The sid is filed as well as switched off, because count_screen_watchers and enable_if_wanted
  // consult this table before switching a video on later.
  held_off_.with([&](auto& held) {
    if (off)
      held[sid] = room;
    else
      held.erase(sid);
  });
  publication.set_enabled(!off && is_screen_watched(room, identity, publication));
}

// Only forgets the hold-offs; no publication is switched on here. Unknown sids are passed over.
void RemoteMedia::let_go(const std::vector<std::string>& sids) {
  if (sids.empty()) return;
  held_off_.with([&](auto& held) {
    for (const auto& sid : sids) held.erase(sid);
  });
}

void RemoteMedia::let_go_in(const std::string& room) {
  auto order = screen_order_.lock();
  held_off_.with([&](auto& held) { std::erase_if(held, [&](const auto& entry) { return entry.second == room; }); });
}

bool RemoteMedia::is_held_off(const std::string& sid) const {
  return held_off_.with([&](const auto& held) { return held.contains(sid); });
}

// Sizes are compared with the last one filed, and a size within the band does not move it, so
// small steps add up. After 1000 wide, 1200 answers false and leaves 1000 filed; 1300 then answers
// true and is filed. Both sides must fit, and the first size under a key always answers true.
bool RemoteMedia::note_shown_size(const std::string& key, uint32_t width, uint32_t height) {
  return shown_sizes_.with([&](auto& sizes) {
    auto it = sizes.find(key);
    if (it != sizes.end() && within_band(width, it->second.first) && within_band(height, it->second.second))
      return false;
    sizes[key] = {width, height};
    return true;
  });
}

std::shared_ptr<PictureFeed> RemoteMedia::feed(const std::string& key) const {
  return feeds_.with([&](const auto& m) -> std::shared_ptr<PictureFeed> {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  });
}

void RemoteMedia::keep_feed(const std::string& key, std::shared_ptr<PictureFeed> feed) {
  feeds_.with([&](auto& m) { m.insert_or_assign(key, std::move(feed)); });
}

// Comparing the pointers keeps a command that is done with its old feed from removing one that
// keep_feed has since put under the key.
void RemoteMedia::drop_feed(const std::string& key, const std::shared_ptr<PictureFeed>& feed) {
  std::shared_ptr<PictureFeed> dropped;  // the receiver goes outside the lock
  feeds_.with([&](auto& m) {
    if (auto it = m.find(key); it != m.end() && it->second == feed) {
      dropped = std::move(it->second);
      m.erase(it);
    }
  });
}

void RemoteMedia::stop_pictures(const std::string& key) {
  // With the filed size gone, the next note_shown_size for this key answers true, whatever the
  // size.
  shown_sizes_.with([&](auto& m) { m.erase(key); });
  std::shared_ptr<PictureFeed> dropped;  // the receiver goes outside the lock
  feeds_.with([&](auto& m) {
    if (auto it = m.find(key); it != m.end()) {
      dropped = std::move(it->second);
      m.erase(it);
    }
  });
}

std::map<std::string, std::string> RemoteMedia::video_sids_for_testing() const {
  return videos_.with([](const auto& m) {
    std::map<std::string, std::string> sids;
    for (const auto& [key, video] : m) sids.emplace(key, video.sid().value);
    return sids;
  });
}

std::map<std::string, uint32_t> RemoteMedia::screen_watchers_for_testing() const {
  return screen_watchers_.with([](const auto& m) { return m; });
}

std::map<std::string, std::string> RemoteMedia::held_off_for_testing() const {
  return held_off_.with([](const auto& m) { return m; });
}

}  // namespace zorv_call::session
