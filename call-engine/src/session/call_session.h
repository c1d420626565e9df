#pragma once
// The call session: the process-wide state of the call engine over the rooms the program is in.
// It keeps the rooms table and the connects under way itself, and composes parts that each own
// their tables and locks: the keys of end-to-end encryption (Keys), what every participant said
// about the codecs it reads (CodecAnswers), the others' media that can be played or watched
// (RemoteMedia), and the own microphone, shared screen and camera (OwnMicrophone, OwnScreen,
// OwnCamera). It turns what happens in a room into CallEvents.
//
//   auto [session, events] = CallSession::start_engine();   // once per process
//   auto identity = co_await session->connect("page/a", url, token, /*encrypted=*/false);
//   auto pictures = session->watch_video("page/a", "bob", "camera");
//   co_await session->leave("page/a");
//
// Threads: every member may be called from any thread; the awaitable ones and those that spawn
// tasks (connect, leave, forget, publish_data, play_audio_track, watch_video, the codec
// announcements) must run on the asynchronous runtime. None blocks a thread beyond a table's
// lock: what blocks (the audio thread's answers, capture starts, JPEG making) waits on the
// blocking pool. There is no session-wide lock: each table and slot has its own mutex (Guarded),
// private to its part, held for one look-up or update and never across a wait; where locks nest they follow the one
// order written at LockRank (guarded.h), which debug builds check.
// Cancellation: the calls bridge runs every awaitable in a task of its own that it never aborts,
// and the session's own tasks end by themselves once their room or record is gone; a connect
// gives up when its call is left meanwhile. The one abort is the program's exit, whose leave of
// every call has a limit: a leave stopped there has its room out of the table already.
// Errors: the texts each awaitable answers are listed at it; the page gets them as they stand.
//
// Its parts, room tasks, clock and lock order: "Inside the call session" in ARCHITECTURE.md.
//
// The session is never dropped in the program; tests drop it after leaving their rooms.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_engine.h"
#include "room/e2ee/manager.h"
#include "room/room.h"
#include "session/call_event.h"
#include "session/codec_answers.h"
#include "session/guarded.h"
#include "session/keys.h"
#include "session/microphone_pump.h"
#include "session/own_camera.h"
#include "session/own_microphone.h"
#include "session/own_screen.h"
#include "session/picture_channel.h"
#include "session/remote_media.h"
#include "session/room_guard.h"
#include "session/slots.h"
#include "zorv_rt/async_mutex.h"
#include "zorv_rt/clock.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

using livekit::room::RemoteTrackPublication;
using livekit::room::Room;
using livekit::room::RoomEvent;
using livekit::room::track::LocalVideoTrack;
using livekit::room::track::RemoteAudioTrack;
using livekit::room::track::RemoteVideoTrack;
using livekit::room::track::TrackSource;

// The name of a track's source in the session's keys and in call events: "unknown", "camera",
// "microphone", "screen_share" or "screen_share_audio"; the sound of a shared screen is always
// "screen_share_audio".
std::string source_key_name(bool is_video, TrackSource source);

// What the session waits for; the defaults are the program's.
struct SessionOptions {
  // The audio thread's devices and statistics.
  AudioEngineOptions audio;
  // What every room is connected with (the engine's factory, time limits); connect sets the
  // encryption itself.
  livekit::room::RoomOptions room;
  // Waits between the six codec announcements of a join: at about 0, 1, 2, 4, 8 and 15 s.
  std::vector<zorv_rt::Duration> announce_waits{std::chrono::seconds(1), std::chrono::seconds(1),
                                                std::chrono::seconds(2), std::chrono::seconds(4),
                                                std::chrono::seconds(7)};
  // How long a video is switched off so that the sender makes a key frame when it comes back.
  zorv_rt::Duration key_frame_pause = std::chrono::milliseconds(300);
  // A gap in decryption at least this long asks for key frames; so does one that ends within
  // `fresh_video` of a video subscription.
  zorv_rt::Duration decrypt_gap = std::chrono::seconds(1);
  zorv_rt::Duration fresh_video = std::chrono::seconds(10);
  // How often a connect under way looks whether its call is still wanted.
  zorv_rt::Duration left_check = std::chrono::milliseconds(100);
  // Delays of the codec checks that a join, and a departure or an answer, start.
  zorv_rt::Duration check_after_join = std::chrono::seconds(4);
  zorv_rt::Duration check_after_change = std::chrono::seconds(3);
  // How long a republished microphone waits, silent beside the old publication, for the server
  // to say that the new one reached someone, before it takes over anyway.
  zorv_rt::Duration microphone_handover = std::chrono::seconds(2);
  // How long the old publication goes on sounding beside the new one once that takes over: the
  // new one's path to a listener can start 300 ms and more behind the old one's on a busy machine
  // (a fresh jitter buffer at the media server and one at the listener), and a listener must not
  // lose the voice in between. Our listeners let the old one give way (audio/playout_path.cpp).
  zorv_rt::Duration microphone_overlap = std::chrono::milliseconds(400);
  // The clock of every session timer (the codec announcements' waits, a connect's looks whether
  // its call was left, the codec checks and RED switches, the key-frame pause, the own screen's
  // watcher, a still picture's wait for a newer frame) and of the times it compares (arrivals,
  // decryption gaps); none: the runtime's.
  std::shared_ptr<zorv_rt::Clock> clock;
};

// Rooms whose connect is under way, rooms left meanwhile, and the owners (the part of a room
// name before its first slash) whose calls were forgotten for good.
struct PendingCalls {
  std::set<std::string> connecting;
  std::set<std::string> left;
  std::set<std::string> forgotten_owners;
};

class CallSession : public GuardedRooms, public std::enable_shared_from_this<CallSession> {
 public:
  struct Started;
  // Starts the engine: logging, the audio thread "zorv-audio" (and "zorv-audio-stats" with
  // ZORV_VIDEO_STATS), the one key provider, the session and its event channel, with the guard
  // of the incoming line (line_guard/). Blocks until the audio thread has answered. Called once
  // per process; it aborts with "the audio thread could not be started" when that thread cannot
  // be made.
  static Started start_engine(SessionOptions options = {});
  // The same with another guard of each joined room; none: no guard.
  static Started start_engine(SessionOptions options, std::shared_ptr<RoomGuard> guard);

  // --- events -----------------------------------------------------------------------------
  // Queues the event for the forwarder; never waits, never fails (dropped when nobody reads).
  void emit(CallEvent event) const;

  // --- joining ------------------------------------------------------------------------------
  // The session half of the join command: enters the room into the pending calls, opens the
  // speakers when no call used them, connects (encrypted rooms with the session's key provider
  // and data encryption), gives up when the call is left meanwhile, plays or remembers the tracks
  // of the participants already there, enters the room into the rooms table, tells of those
  // participants and starts its tasks. Answers the local identity, or "the call was left" or the
  // room's error; a connect given up leaves nothing of the room behind.
  boost::asio::awaitable<std::expected<std::string, std::string>> connect(std::string room, std::string url,
                                                                          std::string token, bool encrypted);
  // The steps of connect, for the calls bridge where it needs them one by one.
  // Stores the runtime handle of the first connect.
  void set_runtime(zorv_rt::Handle handle);
  std::optional<zorv_rt::Handle> runtime() const;
  // "the call was left" when the room's owner was forgotten; else the room counts as connecting.
  std::expected<void, std::string> begin_connect(const std::string& room);
  // Not left while connecting and its owner not forgotten.
  bool still_wanted(const std::string& room) const;
  // The connect is over: answers whether the call is still wanted.
  bool finish_connect(const std::string& room);
  // Sets the audio-in-use flag; true when this call found it clear (and should open the speakers).
  bool take_audio();
  // Finishes the connect and, when still wanted, puts the room into the rooms table. Answers
  // whether it went in, and the room it replaced under the same name (which the caller closes);
  // what the replaced room held goes (forget_replaced_room).
  std::pair<bool, std::shared_ptr<Room>> enter_room(const std::string& room, std::shared_ptr<Room> handle);
  // The tasks of a joined room: the codec announcements, the room-event loop, the session's
  // room guard (it ends once `is_current` turns false) and, with ZORV_VIDEO_STATS, the
  // statistics watcher. Must run on the runtime.
  void spawn_room_tasks(const std::string& room, const std::shared_ptr<Room>& handle,
                        zorv_rt::mpsc::UnboundedReceiver<RoomEvent> events);
  // Awaited in a connect between its last look whether the call is still wanted and its entering
  // of the room (the name and the joined room), so that a test can act at that moment; empty: none.
  using ConnectHook = std::function<boost::asio::awaitable<void>(std::string, std::shared_ptr<Room>)>;
  void set_connect_checked_for_testing(ConnectHook hook);

  // --- leaving -----------------------------------------------------------------------------
  // Takes the room out of the session and closes it; a connect under way gives up. Cannot fail.
  boost::asio::awaitable<void> leave(std::string room);
  // Leaves every room of the owner and refuses its later connects; logs each joined room it leaves.
  boost::asio::awaitable<void> forget(std::string owner);
  // Takes the room out of the rooms table only while `handle` is the room under that name;
  // answers whether it did. What the room held stays (forget_room, forget_microphone).
  bool take_out_room(const std::string& room, const std::weak_ptr<Room>& handle);
  // Drops the room's remote videos, own cameras, screen watchers, held-off videos and its share
  // and camera records.
  void forget_room(const std::string& room);
  // Drops the microphone when it belongs to the room, or when no room is left at all.
  void forget_microphone(const std::string& room);
  // A newer connect of the name took the room's place: what the replaced room `old` held goes
  // with it (the microphone, share and camera published in it, the page told they are off, and
  // what its guard held off); what the name holds for the new room stays.
  void forget_replaced_room(const std::string& room, const std::shared_ptr<Room>& old);
  // Lets the speakers go when no room and no connect needs them.
  void release_audio_when_idle();

  // --- look-ups ------------------------------------------------------------------------------
  // The names of the rooms joined now, in order.
  std::vector<std::string> room_names() const;
  // The room under that name now, if any.
  std::shared_ptr<Room> room_named(const std::string& room) const;
  // Whether `handle` is the room under that name now (not left, not replaced by a newer connect).
  bool is_current(const std::string& room, const std::weak_ptr<Room>& handle) const override;
  static std::shared_ptr<Room> room_of(const RoomTable& rooms, const std::string& name);
  static bool is_alone(const std::shared_ptr<Room>& room);
  // The session's clock (`SessionOptions::clock`), now on it, a deadline `d` from now and a wait of `d` on it.
  std::shared_ptr<zorv_rt::Clock> clock() const;
  zorv_rt::Instant now() const { return clock()->now(); }
  zorv_rt::Deadline after(zorv_rt::Duration d) const;
  boost::asio::awaitable<void> sleep(zorv_rt::Duration d) const;

  // --- data and codecs ----------------------------------------------------------------------
  // Sends a reliable data message to everyone in the room; "not connected" or the room's error.
  boost::asio::awaitable<std::expected<void, std::string>> publish_data(std::string room, std::string topic,
                                                                        std::vector<uint8_t> payload);
  // One "zorv.codecs" announcement into the room; failures are logged. Each holds its session:
  // as a task it may get its first worker only after every other holder let the session go.
  static boost::asio::awaitable<void> announce_codecs(std::shared_ptr<CallSession> self, std::string room);
  // One announcement now, then five more on the schedule while this room stays in the table.
  static boost::asio::awaitable<void> announce_codecs_repeatedly(std::shared_ptr<CallSession> self, std::string room,
                                                                 std::weak_ptr<Room> handle);
  // The entries decide_codec takes for the room's participants now; none when the room is gone.
  std::vector<ParticipantCodecEntry> codec_entries(const std::string& room, Codec codec) const;
  // Whether everyone else in the room (at least one) said yes to the codec; false when the room is gone.
  bool everyone_reads(const std::string& room, Codec codec) const;
  bool everyone_reads_hevc(const std::string& room) const { return everyone_reads(room, Codec::hevc); }
  std::vector<std::string> hevc_held_by(const std::string& room) const;
  // What the participants said they read (the room-event loops write it).
  CodecAnswers& codec_answers() { return answers_; }
  const CodecAnswers& codec_answers() const { return answers_; }

  // --- keys ----------------------------------------------------------------------------------
  // Files a participant's key and re-applies the own key everywhere; a key of the own identity
  // also makes the program announce its codecs again in the rooms where it has that identity.
  void set_key(const std::string& identity, int32_t key_index, std::vector<uint8_t> key);
  // Puts the own key (and its index) on every own track's cryptor in every room.
  void apply_own_key();
  // The keys part, for looking.
  const Keys& keys() const { return keys_; }

  // --- remote media --------------------------------------------------------------------------
  void remember_video_track(const std::string& room, const std::string& identity, const std::string& source,
                            RemoteVideoTrack track);
  // Makes the player room/identity/sid and starts the feeder from the track's audio.
  void play_audio_track(const std::string& room, const std::string& identity,
                        const RemoteTrackPublication& publication, const RemoteAudioTrack& track);
  // A new picture channel of a remote or own video; none when nothing of that kind is sent.
  std::optional<PictureReceiver> watch_video(const std::string& room, const std::string& identity,
                                             const std::string& source);
  // The remote videos, screen watchers, hold-offs and still-picture feeds.
  RemoteMedia& remote_media() { return remote_; }
  const RemoteMedia& remote_media() const { return remote_; }
  // The playback volume of an identity's voice (or its screen's sound), for its players now and later.
  void set_volume(const std::string& identity, float volume, bool screen_sound);
  void set_screen_watchers(const std::string& room, const std::string& identity, int delta);
  void pause_screen_if_unwatched(const std::string& room, const std::string& identity,
                                 const RemoteTrackPublication& publication);
  bool is_screen_watched(const std::string& room, const std::string& identity,
                         const RemoteTrackPublication& publication) const;
  // Switches a remote video on again after the key-frame pause, unless meanwhile it is an
  // unwatched screen or held off by the line guard.
  void enable_publication_later(std::string room, std::string identity, RemoteTrackPublication publication);
  // Key-frame pauses spawned and not yet over, for tests: a pause its clock woke has still to
  // run before what it switches can be seen.
  uint32_t key_frame_pauses_for_testing() const { return key_frame_pauses_.load(); }

  // --- the own shared screen and camera (screen_share*.cpp, camera*.cpp) ----------------------
  // Ends the share, whatever it is: takes the record out, unpublishes its screen track and then
  // its sound track, emits screen_share false for its room and lets the captures go. Nothing
  // happens when no share runs; two stops at once emit one event.
  boost::asio::awaitable<void> stop_screen_share();
  // The same for one share only: the record is taken out only when `which` accepts it, in the
  // same step as the look, so an end meant for an older share never ends a newer one.
  boost::asio::awaitable<void> stop_screen_share_if(std::function<bool(const ScreenShareRecord&)> which);
  // The share commands' session halves: the latest command wins (the share generation). Errors are
  // the texts the page gets.
  boost::asio::awaitable<std::expected<void, std::string>> set_screen_share(std::string room, bool enabled,
                                                                            ShareSettings settings);
  boost::asio::awaitable<std::expected<void, std::string>> change_screen_share(std::string room,
                                                                               ShareSettings settings);
  // Captures and publishes the sound of a shared window's program (or of every program but this
  // one) as "screen_share_audio" in the room.
  boost::asio::awaitable<std::expected<ShareSound, std::string>> start_share_sound(std::optional<uint64_t> window,
                                                                                   std::string room);
  // The camera command's session half (the camera generation: the latest command wins).
  boost::asio::awaitable<std::expected<void, std::string>> set_camera(std::string room, bool enabled,
                                                                      uint32_t frame_rate, uint32_t height,
                                                                      uint64_t bitrate,
                                                                      livekit::room::VideoCodec codec,
                                                                      std::optional<std::string> device);
  // Stops and unpublishes the running camera, emitting camera false; nothing when none runs.
  boost::asio::awaitable<void> stop_camera();
  // The same, only for the camera that the command of that generation started.
  boost::asio::awaitable<void> stop_camera_if(uint64_t generation);
  // Removes the own-video entry of the key only while it holds the track of that WebRTC id.
  void forget_own_video(const std::string& key, const std::string& track_id);
  // A still picture of room/identity/source at the shown size: JPEG, or raw I420 behind its
  // header; empty when no newer frame came within 2 s. A camera's shown size goes to the server
  // when it leaves the band of 0.8 to 1.25 times the one sent before.
  boost::asio::awaitable<std::expected<std::vector<uint8_t>, std::string>> picture(
      std::string room, std::string identity, std::string source, uint32_t width, uint32_t height, bool fresh,
      bool raw);
  // Forgets a video's picture feed and its shown size.
  void picture_stop(const std::string& room, const std::string& identity, const std::string& source);
  // The share's slot, generation and codec switch's turn; the camera's slot, generation and the
  // own videos.
  OwnScreen& own_screen() { return screen_; }
  const OwnScreen& own_screen() const { return screen_; }
  OwnCamera& own_camera() { return camera_; }
  const OwnCamera& own_camera() const { return camera_; }

  // --- line guard (line_guard/) ----------------------------------------------------------------
  // Holds a remote video of the room `handle` off while the incoming line is congested, or lets
  // it on again as far as its watchers want (a shared screen only while a window shows it); in
  // one order with the screen watchers' changes. Nothing once `handle` is no longer the room
  // under that name: a guard's last look must not hold off what the next room of the name shows.
  void hold_off_video(const std::string& room, const std::weak_ptr<Room>& handle, const std::string& identity,
                      const RemoteTrackPublication& publication, bool off) override;
  // Videos the guard no longer follows (gone, or subscribed anew) are not held off any more.
  void let_go_held_off(const std::vector<std::string>& sids) override;
  // Nothing of the room is held off any more: its guard went with it (left, or replaced under
  // its name). forget_room and enter_room call it.
  void let_go_held_off_in(const std::string& room);

  // --- the microphone (microphone*.cpp) ----------------------------------------------------
  // Opens the microphone, publishes it into the room as "microphone" (with RED when everyone
  // there takes it), starts its pump and records it in the microphone's slot, replacing (and taking down)
  // a microphone of another room. Tells microphone {room, enabled: not muted}. Errors: "not
  // connected", the audio thread's text, the room's text, "the call was left".
  boost::asio::awaitable<std::expected<void, std::string>> publish_microphone(std::string room,
                                                                              MicrophoneOptions options, bool muted);
  // The session half of the microphone commands; both hold the microphone's command turn.
  // On: resumes the muted microphone of this room, or publishes one. Off: mutes and pauses it.
  boost::asio::awaitable<std::expected<void, std::string>> set_microphone(std::string room, bool enabled,
                                                                          MicrophoneOptions options);
  // Moves the room's microphone to another device or processing: in place (same sid) when the
  // bitrate stays, else published anew; keeps its muted state. Nothing when none is published here.
  boost::asio::awaitable<std::expected<void, std::string>> switch_microphone(std::string room,
                                                                             MicrophoneOptions options);
  // The gain applied to what is sent (clamped to 0..2) and the level of the last frame sent.
  void set_input_volume(float volume);
  float microphone_level() const;
  // Takes the microphone fed through `source` down when its pump could hand on no more sound:
  // unpublished, closed, and the page told microphone false. Must run on the runtime.
  void end_silent_microphone(const std::shared_ptr<livekit_ffi::AudioTrackSource>& source);
  // The microphone's slot, turns and levels.
  OwnMicrophone& own_microphone() { return microphone_; }
  const OwnMicrophone& own_microphone() const { return microphone_; }

  // --- what the session was started with ----------------------------------------------------
  const SessionOptions& options() const { return options_; }
  const std::shared_ptr<AudioEngine>& audio() const { return audio_; }

  // How often the speakers were let go, for tests.
  uint64_t speakers_released_for_testing() const { return speakers_released_.load(); }
  // Whether a call holds the speakers now, and whether no connect is under way nor a leave of
  // one waiting to be seen, for tests.
  bool audio_in_use_for_testing() const { return audio_in_use_.load(); }
  bool no_connect_pending_for_testing() const {
    return pending_.with([](const PendingCalls& p) { return p.connecting.empty() && p.left.empty(); });
  }

  CallSession(SessionOptions options, std::shared_ptr<AudioEngine> audio, livekit::room::e2ee::KeyProvider keys,
              zorv_rt::mpsc::UnboundedSender<CallEvent> events, std::shared_ptr<RoomGuard> guard);

 private:
  const SessionOptions options_;
  const std::shared_ptr<AudioEngine> audio_;
  Guarded<RoomTable> rooms_{LockRank::rooms};
  zorv_rt::mpsc::UnboundedSender<CallEvent> events_;
  const std::shared_ptr<RoomGuard> guard_;
  Keys keys_;
  CodecAnswers answers_;
  mutable std::mutex hook_mutex_;
  ConnectHook connect_checked_;
  // The identities in the room now besides us; none when the room is gone.
  std::optional<std::vector<std::string>> others_in(const std::string& room) const;
  mutable std::mutex runtime_mutex_;
  std::optional<zorv_rt::Handle> runtime_;
  // The parts (each with its own tables and locks).
  RemoteMedia remote_;
  OwnMicrophone microphone_;
  OwnScreen screen_;
  OwnCamera camera_;
  Guarded<PendingCalls> pending_{LockRank::pending};
  std::atomic<bool> audio_in_use_{false};
  std::atomic<uint64_t> speakers_released_{0};
  std::atomic<uint32_t> key_frame_pauses_{0};
};

struct CallSession::Started {
  std::shared_ptr<CallSession> session;
  zorv_rt::mpsc::UnboundedReceiver<CallEvent> events;
};

}  // namespace zorv_call::session
