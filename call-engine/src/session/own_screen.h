#pragma once
// The own shared screen as the session keeps it: the slot of the one running share, the share
// generation (the latest share command wins), and the turn the codec switch takes. Whoever ends
// the share takes the record out of the slot in one step, so exactly one ender unpublishes it.
//
//   const auto generation = screen.next_generation();        // a new command: older ones lose
//   auto stored = screen.store_if_latest(generation, std::move(record));
//   if (!stored) ... the record came back: a newer command came meanwhile
//
// Threads: any. The slot has its own lock (rank screen share, guarded.h), held for one look-up
// or update; the generation is an atomic. The codec switch's turn is an asynchronous lock held
// across its waits and taken before any other lock.
// Cancellation: the turn's wait may be dropped; nothing else awaits.
// Errors: none; a look at a slot that holds no share of the room answers nothing.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/guarded.h"
#include "session/screen_share_capture.h"
#include "session/slots.h"
#include "zorv_rt/async_mutex.h"

namespace zorv_call::session {

class OwnScreen {
 public:
  using Which = std::function<bool(const ScreenShareRecord&)>;

  // --- commands and the codec switch -------------------------------------------------------
  // The generation of a new share command; every older one is outdated from now on.
  uint64_t next_generation() { return requests_.fetch_add(1) + 1; }
  bool is_latest(uint64_t generation) const { return requests_.load() == generation; }
  // One codec check at a time.
  boost::asio::awaitable<zorv_rt::AsyncMutex::Guard> switch_turn() { return switch_.lock(); }

  // --- the slot ----------------------------------------------------------------------------
  // Stores the record while the command of `generation` is the latest; answers the record it
  // replaced, or gives the record back when a newer command came.
  std::expected<std::optional<ScreenShareRecord>, ScreenShareRecord> store_if_latest(uint64_t generation,
                                                                                     ScreenShareRecord record);
  // Takes the record out when `which` accepts it.
  std::optional<ScreenShareRecord> take_if(const Which& which);
  // The captured pictures of the room's share, for a window on it.
  std::optional<PictureReceiver> pictures_in(const std::string& room) const;

  // The running share of the room as a change in place starts from.
  struct Running {
    ShareSettings settings;
    video::PreviousShare previous;
  };
  std::optional<Running> running_in(const std::string& room) const;
  // Swaps the capture of the room's share for `capture`, while the change of `generation` is the
  // latest command; the old capture stops. With `redo_sound` the old sound leaves the record and
  // comes back for its end. None when the swap was not made (the new capture stops).
  struct Swapped {
    std::optional<ShareSound> old_sound;
  };
  std::optional<Swapped> swap_capture(const std::string& room, uint64_t generation, const ShareSettings& settings,
                                      ShareCapture capture, bool redo_sound);
  // Gives the room's share the sound, while the change of `generation` is the latest command.
  bool keep_sound(const std::string& room, uint64_t generation, const ShareSound& sound);

  // After a reconnect the room published a track of the share again under another sid.
  struct Renamed {
    bool screen = false;
    bool sound = false;
  };
  Renamed rename(const std::string& room, const std::string& old_sid, const std::string& new_sid);

  // --- the codec --------------------------------------------------------------------------
  // The codec switch's own rule: only a share asked for as H.264 and made by our own encoder can
  // change codec.
  struct Codec {
    bool switchable = false;
    bool hevc = false;     // goes as H.265 now
    bool failing = false;  // a watcher kept failing on H.265
  };
  // What the room's share is as to its codec; none without a share of the room.
  std::optional<Codec> codec_in(const std::string& room) const;
  // The room's switchable share goes as `hevc` from now on, when it does not already: answers
  // what republishing it needs.
  struct Republish {
    std::string old_sid;
    ShareSettings settings;
    std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  };
  std::optional<Republish> switch_codec(const std::string& room, bool hevc);
  // What the share's watcher looks at each tick: none once the share with that screen sid ended.
  struct WatchLook {
    bool failing;  // H.265 keeps failing: the codec check comes first
    std::string room;
    Flag taken;
  };
  std::optional<WatchLook> watch_look(const std::string& sid) const;
  // The frame rate the room's share was asked for.
  std::optional<uint32_t> frame_rate_in(const std::string& room) const;

  // A copy of the record for tests (without what stops its captures), and a record put in by one.
  std::optional<ScreenShareRecord> record_for_testing() const;
  // The screen track's sid; empty without a share.
  std::string sid_for_testing() const;
  void set_for_testing(std::optional<ScreenShareRecord> record);

 private:
  Guarded<std::optional<ScreenShareRecord>> slot_{LockRank::screen_share};
  std::atomic<uint64_t> requests_{0};
  zorv_rt::AsyncMutex switch_;
};

}  // namespace zorv_call::session
