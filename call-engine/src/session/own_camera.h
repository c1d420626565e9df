#pragma once
// The own camera as the session keeps it: the slot of the one running camera, the camera
// generation (the latest camera command wins), and the own videos that windows and still
// pictures show, keyed track_key(room, own identity, "camera") (track_keys.h).
//
//   const auto generation = camera.next_generation();
//   camera.keep_video(key, track);                            // a window may show it from now on
//   auto stored = camera.store_if_latest(generation, std::move(record));
//
// Threads: any. The slot (rank camera, guarded.h) and the own videos (rank `alone`) each have
// their own lock, held for one look-up or update; the generation is an atomic.
// Cancellation: nothing awaits. Errors: none.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "room/track/local_video_track.h"
#include "session/guarded.h"
#include "session/slots.h"

namespace zorv_call::session {

class OwnCamera {
 public:
  using Which = std::function<bool(const CameraRecord&)>;
  using LocalVideoTrack = livekit::room::track::LocalVideoTrack;

  // The generation of a new camera command; every older one is outdated from now on.
  uint64_t next_generation() { return requests_.fetch_add(1) + 1; }

  // --- the slot ----------------------------------------------------------------------------
  // Stores the record while the command of `generation` is the latest; answers the record it
  // replaced, or gives the record back when a newer command came.
  std::expected<std::optional<CameraRecord>, CameraRecord> store_if_latest(uint64_t generation, CameraRecord record);
  // Takes the record out when `which` accepts it.
  std::optional<CameraRecord> take_if(const Which& which);
  // After a reconnect the room published the camera again under another sid. Answers whether the
  // slot held the old one.
  bool renamed(const std::string& room, const std::string& old_sid, const std::string& new_sid);

  // --- the own videos -----------------------------------------------------------------------
  void keep_video(const std::string& key, LocalVideoTrack track);
  std::optional<LocalVideoTrack> video(const std::string& key) const;
  // The video under the key goes, only while it holds the track of that WebRTC id.
  void forget_video(const std::string& key, const std::string& track_id);
  void forget_video(const std::string& key);
  // The own videos of the room go: all of them, or only its cameras.
  void forget_videos_of(const std::string& room);
  void forget_cameras_of(const std::string& room);

  // A copy of the record for tests (without what stops its capture), a record put in by one, and
  // the keys of the own videos.
  std::optional<CameraRecord> record_for_testing() const;
  void set_for_testing(std::optional<CameraRecord> record);
  std::set<std::string> video_keys_for_testing() const;

 private:
  Guarded<std::optional<CameraRecord>> slot_{LockRank::camera};
  Guarded<std::map<std::string, LocalVideoTrack>> videos_;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace zorv_call::session
