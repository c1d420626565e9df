#pragma once
// The own microphone as the session keeps it: the slot of its one publication, the turns that
// its commands and its RED switch take, and what it shares with the microphone pump and the
// audio thread (the gain, the level the page reads, the audio processing holder).
//
//   auto turn = co_await mic.command_turn();                 // one change at a time
//   if (auto old = mic.put(std::move(record))) ...           // a microphone of another room goes
//   auto gone = mic.take_if([&](const auto& r) { return r.room == room; });
//
// Threads: any. The slot has its own lock (rank microphone, guarded.h), held for one look-up or
// update; forget_if and clear_processing take the processing holder's lock (rank processing)
// under it or alone. The turns are asynchronous locks held across waits by the commands and the
// RED switch, and taken before any of the others: the RED switch's turn, then the commands' turn.
// Cancellation: a turn's wait may be dropped; nothing else awaits.
// Errors: none; a look at a slot that holds nothing of the room answers nothing.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/shared_audio.h"
#include "session/guarded.h"
#include "session/microphone_pump.h"
#include "session/slots.h"
#include "zorv_rt/async_mutex.h"

namespace zorv_call::session {

class OwnMicrophone {
 public:
  using Which = std::function<bool(const MicrophonePublication&)>;
  using LocalAudioTrack = livekit::room::track::LocalAudioTrack;

  explicit OwnMicrophone(std::shared_ptr<ProcessingHolder> processing) : processing_(std::move(processing)) {}

  // --- turns -------------------------------------------------------------------------------
  // Held by a microphone command throughout, and by the RED switch while it replaces the record.
  boost::asio::awaitable<zorv_rt::AsyncMutex::Guard> command_turn() { return commands_.lock(); }
  // One RED switch at a time; taken before the commands' turn.
  boost::asio::awaitable<zorv_rt::AsyncMutex::Guard> red_turn() { return red_.lock(); }
  bool command_running_for_testing() const { return commands_.is_locked(); }

  // --- the slot ----------------------------------------------------------------------------
  // Puts the record in; answers the one it replaced.
  std::optional<MicrophonePublication> put(MicrophonePublication record);
  // Takes the record out when `which` accepts it.
  std::optional<MicrophonePublication> take_if(const Which& which);
  // The same, and the audio thread's processing goes in the same step: frames that still come
  // pass unprocessed.
  std::optional<MicrophonePublication> forget_if(const Which& which);
  // The audio thread's handle of the room's microphone (which may hold none); none when the slot
  // holds no microphone of the room.
  std::optional<std::shared_ptr<Microphone>> handle_in(const std::string& room) const;
  // Unmutes the room's microphone and shows its level again, only while the slot still holds
  // that very handle. Answers whether it did.
  bool unmute_if(const std::string& room, const std::shared_ptr<Microphone>& handle);
  // Mutes the room's microphone, pauses it on the audio thread and shows level 0.
  void mute_in(const std::string& room, AudioEngine& engine);
  // The track that goes out in the room, for its statistics.
  std::optional<livekit::room::track::LocalTrack> track_in(const std::string& room) const;
  // After a reconnect the room published the microphone again under another sid. Answers whether
  // the slot held the old one.
  bool renamed(const std::string& room, const std::string& old_sid, const std::string& new_sid);

  // What the RED switch needs of the room's record, copied so that no lock is held while it waits.
  struct RedState {
    std::string sid;
    std::shared_ptr<livekit_ffi::AudioTrackSource> source;
    uint64_t bitrate = 0;
    bool muted = false;
  };
  // Whether the room's microphone goes with RED now; none without one.
  std::optional<bool> red_in(const std::string& room) const;
  // The record's state when it is of the room, published, and not yet `red` as asked.
  std::optional<RedState> to_switch(const std::string& room, bool red) const;
  // Hands the publication over to `track`, published as `new_sid` with `red`, when the slot still
  // holds the publication `old_sid`: the new track takes the mute state of the old one. Answers
  // the old track, still sounding for the caller to silence, or none where the slot held another.
  std::optional<LocalAudioTrack> hand_over(const std::string& old_sid, LocalAudioTrack& track,
                                           const std::string& new_sid, bool red);

  // --- what the pump and the page share -----------------------------------------------------
  const std::shared_ptr<AudioLevels>& levels() const { return levels_; }
  // The gain applied to what is sent, clamped to 0..2 (not a number: 0).
  void set_gain(float gain);
  float level() const;
  // The level the page reads: 0 from now on while the microphone is off (frames still on their
  // way are not shown), or shown again once it is on.
  void show_level(bool on);
  // Empties the audio thread's processing holder: frames that still come pass unprocessed.
  void clear_processing();

  // The record as tests read it, and a record put in by a test.
  struct Seen {
    std::string room;
    std::string sid;
    uint64_t bitrate = 0;
    bool red = false;
    bool muted = false;
    std::shared_ptr<livekit_ffi::AudioTrackSource> source;
  };
  std::optional<Seen> seen_for_testing() const;
  void set_for_testing(std::optional<MicrophonePublication> record);
  bool is_free_for_testing() const { return slot_.is_free_for_testing(); }

 private:
  Guarded<std::optional<MicrophonePublication>> slot_{LockRank::microphone};
  const std::shared_ptr<ProcessingHolder> processing_;
  const std::shared_ptr<AudioLevels> levels_ = std::make_shared<AudioLevels>();
  zorv_rt::AsyncMutex red_;
  zorv_rt::AsyncMutex commands_;
};

}  // namespace zorv_call::session
