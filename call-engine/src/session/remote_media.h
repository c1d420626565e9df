#pragma once
// What the session keeps of the others' media: the subscribed remote videos that windows and
// still pictures watch, how many picture windows show each remote shared screen, the videos the
// line guard holds off, and the still-picture command's feeds and shown sizes. The tables are
// keyed by track_key (track_keys.h): room, identity and source name.
//
//   media.remember(track_key("page/a", "bob", "camera"), track);
//   media.count_screen_watchers("page/a", "bob", +1, find_screen);   // the first window: on
//   media.hold_off("page/a", still_current, screen, true);            // off, whoever watches
//
// Threads: any; each table has its own lock (ranks remote videos, screen watchers, and `alone`
// for the others: guarded.h), held for one look-up or update. A screen's watcher count, the
// hold-offs and the publications' switching on and off happen under the screen-order lock, in
// one order; with_video holds the remote-videos lock while its function runs, and the function
// may count watchers under it. The functions handed in run under the screen-order lock and may
// take the rooms table.
// Cancellation: nothing awaits. Errors: none.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "room/room.h"
#include "session/guarded.h"

namespace zorv_call::session {

// One video's frames for still pictures, taken by one picture command at a time (still_pictures.cpp).
struct PictureFeed;

class RemoteMedia {
 public:
  using RemoteVideoTrack = livekit::room::track::RemoteVideoTrack;
  using RemoteTrackPublication = livekit::room::RemoteTrackPublication;
  // Finds a participant's shared screen in its room now; none when the room or screen is gone.
  using ScreenFinder = std::function<std::optional<RemoteTrackPublication>()>;

  // --- remote videos ---------------------------------------------------------------------
  void remember(const std::string& key, RemoteVideoTrack track);
  // Runs `f` with the video under the key (nullptr when there is none) while the table is locked.
  template <class F>
  decltype(auto) with_video(const std::string& key, F&& f) {
    return videos_.with([&](auto& videos) {
      auto it = videos.find(key);
      return std::forward<F>(f)(it == videos.end() ? nullptr : &std::as_const(it->second));
    });
  }
  // The subscription `sid` under the key went: its video goes, unless another track followed it
  // there already. Answers whether one did.
  bool forget_video(const std::string& key, const std::string& sid);
  // Each video of the list goes where the table still holds that very track under its key.
  void forget_videos(const std::vector<std::pair<std::string, RemoteVideoTrack>>& remembered);
  // The videos whose keys start with the prefix (a participant's, a room's) go.
  void forget_videos_under(const std::string& prefix);
  // The room went: its videos, its screens' watchers and what was held off in it go.
  void forget_room(const std::string& room);

  // --- the watchers of remote screens ------------------------------------------------------
  // Counts a window on the identity's screen in (+1) or out (-1). When the count leaves or
  // reaches 0 the screen that `screen` finds is switched on or off; a held-off one stays off.
  void count_screen_watchers(const std::string& room, const std::string& identity, int delta,
                             const ScreenFinder& screen);
  // Switches a remote screen off while no window shows it; other videos are left alone.
  void pause_screen_if_unwatched(const std::string& room, const std::string& identity,
                                 const RemoteTrackPublication& publication);
  // A screen only while a window shows it; any other video always.
  bool is_screen_watched(const std::string& room, const std::string& identity,
                         const RemoteTrackPublication& publication) const;
  // Switches the video on, unless it is an unwatched screen or held off.
  void enable_if_wanted(const std::string& room, const std::string& identity,
                        const RemoteTrackPublication& publication);

  // --- what the line guard holds off --------------------------------------------------------
  // Holds the video off in the room, or lets it on as far as its watchers want; nothing when
  // `still_current` says the room it was asked for went meanwhile.
  void hold_off(const std::string& room, const std::function<bool()>& still_current, const std::string& identity,
                const RemoteTrackPublication& publication, bool off);
  void let_go(const std::vector<std::string>& sids);
  void let_go_in(const std::string& room);

  // --- still pictures ---------------------------------------------------------------------
  // Files the shown size under the key; answers whether it left the band around the one filed
  // before (0.8 to 1.25 times it, each side), so that the server is to be told.
  bool note_shown_size(const std::string& key, uint32_t width, uint32_t height);
  std::shared_ptr<PictureFeed> feed(const std::string& key) const;
  void keep_feed(const std::string& key, std::shared_ptr<PictureFeed> feed);
  // That very feed goes, not a newer one under the key.
  void drop_feed(const std::string& key, const std::shared_ptr<PictureFeed>& feed);
  // The feed and shown size under the key go.
  void stop_pictures(const std::string& key);

  // What the tables hold now, for tests.
  // Each remote video's key, with its track's sid.
  std::map<std::string, std::string> video_sids_for_testing() const;
  std::map<std::string, uint32_t> screen_watchers_for_testing() const;
  std::map<std::string, std::string> held_off_for_testing() const;

 private:
  bool is_held_off(const std::string& sid) const;

  Guarded<std::map<std::string, RemoteVideoTrack>> videos_{LockRank::remote_videos};
  // track_key(room, identity, "screen_share") -> picture windows showing it (present only while at least 1).
  Guarded<std::map<std::string, uint32_t>> screen_watchers_{LockRank::screen_watchers};
  // Sids of remote videos held off while the incoming line is congested, with the room of each.
  Guarded<std::map<std::string, std::string>> held_off_;
  Guarded<std::map<std::string, std::shared_ptr<PictureFeed>>> feeds_;
  Guarded<std::map<std::string, std::pair<uint32_t, uint32_t>>> shown_sizes_;
  // Keeps a screen's watcher count, its hold-off and its publication's state changing in one order.
  mutable RankedMutex screen_order_{LockRank::screen_order};
};

}  // namespace zorv_call::session
