/*
 * Each event passes through one gate: handle() settles a Disconnected first, drops anything else
 * once the room is no longer current under its name, and otherwise passes the event to its
 * handler. The handlers change the session's tables and emit events for the listener. Codec
 * changes that may wait are spawned as delayed tasks, so the events behind them go on. The
 * decryption state belongs to the loop object and so lasts as long as this one joined room is
 * followed.
 */
#include "session/room_event_loop.h"

#include "session/call_session.h"
#include "session/decryption_state.h"
#include "session/screen_watcher.h"
#include "session/switch_hooks.h"
#include "session/track_keys.h"
#include "session/utf8.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

using livekit::room::Participant;
using livekit::room::RemoteParticipant;
using livekit::room::track::TrackKind;
using webrtc::FrameCryptionState;

// There is no default case, so a compiler that checks enum switches can point out a state added
// later. A value outside the enumerators reaches the last return and reads as InternalError.
std::string_view state_name(FrameCryptionState s) {
  switch (s) {
    case FrameCryptionState::kNew: return "New";
    case FrameCryptionState::kOk: return "Ok";
    case FrameCryptionState::kEncryptionFailed: return "EncryptionFailed";
    case FrameCryptionState::kDecryptionFailed: return "DecryptionFailed";
    case FrameCryptionState::kMissingKey: return "MissingKey";
    case FrameCryptionState::kKeyRatcheted: return "KeyRatcheted";
    case FrameCryptionState::kInternalError: return "InternalError";
  }
  return "InternalError";
}

// Merges lambdas into one callable for std::visit. A lambda naming the event's exact type wins
// over the generic auto& one, which therefore catches only events without a handler of their own.
template <class... F>
struct Overloads : F... {
  using F::operator()...;
};

class Loop {
 public:
  Loop(std::shared_ptr<CallSession> session, std::string room, std::weak_ptr<livekit::room::Room> handle)
      : s_(std::move(session)),
        room_(std::move(room)),
        handle_(std::move(handle)),
        decryption_(s_->options().decrypt_gap, s_->options().fresh_video) {}

  // False once the room has said it is gone.
  boost::asio::awaitable<bool> handle(RoomEvent& e) {
    // Comes before the check for the current room: a room that was replaced must still end its
    // loop and let idle audio be released.
    if (auto* d = std::get_if<RoomEvent::Disconnected>(&e.event)) {
      disconnected(*d);
      co_return false;
    }
    // A room that was left or replaced under its name speaks no more for that name.
    if (!s_->is_current(room_, handle_)) co_return true;
    using E = RoomEvent;
    // These two handlers wait, so they are awaited here and not called from the plain lambdas of
    // the visit. The next event is taken only when they are through.
    if (auto* j = std::get_if<E::ParticipantConnected>(&e.event)) co_await joined(j->participant);
    else if (auto* d = std::get_if<E::DataReceived>(&e.event)) co_await data(*d);
    else std::visit(Overloads{
        [&](E::ParticipantDisconnected& x) { left(x.participant); },
        [&](E::TrackSubscribed& x) { subscribed(x); },
        [&](E::TrackUnsubscribed& x) { unsubscribed(x); },
        [&](E::TrackMuted& x) { muted(x.participant, x.publication, true); },
        [&](E::TrackUnmuted& x) { muted(x.participant, x.publication, false); },
        [&](E::ActiveSpeakersChanged& x) { speaking(x.speakers); },
        [&](E::E2eeStateChanged& x) { encryption_state(x.participant, x.state); },
        [&](E::LocalTrackRepublished& x) { republished(x); },
        [&](E::Reconnecting&) { s_->emit(event::Reconnecting{room_}); },
        [&](E::Reconnected&) {
          s_->apply_own_key();
          s_->emit(event::Reconnected{room_});
        },
        [](auto&) {}}, e.event);
    co_return true;
  }

 private:
  boost::asio::awaitable<void> joined(const RemoteParticipant& p) {
    const auto who = p.identity().value;
    // What it said stays: its answer may have come on the data channel before its arrival on
    // the signal connection. Its departure clears it.
    s_->codec_answers().arrived(room_, who, s_->now());
    // ParticipantJoined goes out only after this call has returned.
    co_await CallSession::announce_codecs_repeatedly(s_, room_, handle_);
    // The delay leaves the newcomer time to say which codecs it reads before the screen and the
    // microphone are judged by it.
    schedule_screen_check(s_, room_, s_->options().check_after_join);
    spawn_red_switch(s_, room_, s_->options().check_after_join);
    s_->emit(event::ParticipantJoined{room_, who});
  }

  void left(const RemoteParticipant& p) {
    const auto who = p.identity().value;
    decryption_.participant_left(who);
    // The answers go before the checks are scheduled, so the checks no longer count who left. If
    // that was the last other participant, check_screen_codec finds the room empty and changes
    // nothing.
    s_->codec_answers().left(room_, who);
    schedule_screen_check(s_, room_, s_->options().check_after_change);
    spawn_red_switch(s_, room_, s_->options().check_after_change);
    // One prefix covers all players and videos of this participant, whatever their sid or source.
    const std::string prefix = participant_prefix(room_, who);
    s_->audio()->forget_players(prefix);
    s_->remote_media().forget_videos_under(prefix);
    s_->emit(event::ParticipantLeft{room_, who});
  }

  void subscribed(RoomEvent::TrackSubscribed& x) {
    const auto who = x.participant.identity().value;
    const bool video = x.publication.kind() == TrackKind::Video;
    if (auto* sound = std::get_if<RemoteAudioTrack>(&x.track.value())) {
      s_->play_audio_track(room_, who, x.publication, *sound);
    } else if (auto* picture = std::get_if<RemoteVideoTrack>(&x.track.value())) {
      decryption_.video_subscribed(who, s_->now());
      // The key holds the source name and not the sid, because watch_video asks by room, identity
      // and source.
      s_->remember_video_track(room_, who, source_key_name(true, x.publication.source()), *picture);
      // A screen nobody watches need not flow; the first window on it switches it on through
      // watch_video.
      s_->pause_screen_if_unwatched(room_, who, x.publication);
    }
    s_->emit(event::Track{room_, who, source_key_name(video, x.publication.source()), x.publication.sid().value, true,
                          x.publication.is_muted()});
  }

  void unsubscribed(RoomEvent::TrackUnsubscribed& x) {
    const auto who = x.participant.identity().value;
    const auto sid = x.publication.sid().value;
    const bool video = x.publication.kind() == TrackKind::Video;
    // Players are keyed by sid, videos by source name, so a later video can already sit under the
    // key of the one that goes.
    s_->audio()->forget_players(track_key(room_, who, sid));
    if (video) {
      const auto name = source_key_name(true, x.publication.source());
      const auto key = track_key(room_, who, name);
      // Say camera A was followed by camera B under the same key. When A's unsubscription arrives,
      // B stays in the table and no event is emitted, since the listener would take it for the end
      // of B's picture.
      if (s_->remote_media().forget_video(key, sid)) {
        log()->debug("{}: the {} that went away had been followed by another already", who, name);
        return;
      }
    }
    s_->emit(event::Track{room_, who, source_key_name(video, x.publication.source()), sid, false,
                          x.publication.is_muted()});
  }

  void muted(const Participant& p, const livekit::room::TrackPublication& publication, bool on) {
    s_->emit(event::Muted{room_, p.identity().value,
                          source_key_name(publication.kind() == TrackKind::Video, publication.source()),
                          publication.sid().value, on});
  }

  void speaking(const std::vector<Participant>& speakers) {
    event::Speaking e{room_, {}};
    for (const auto& p : speakers) e.identities.push_back(p.identity().value);
    s_->emit(std::move(e));
  }

  boost::asio::awaitable<void> data(RoomEvent::DataReceived& x) {
    std::string text(x.payload.begin(), x.payload.end());
    // A payload without a sender or topic, or one that is not UTF-8, is dropped here and never
    // reaches the listener.
    if (!x.participant_identity || !x.topic || !valid_utf8(text)) co_return;
    const auto& who = *x.participant_identity;
    if (*x.topic != kCodecsTopic) {
      s_->emit(event::Data{room_, who, *x.topic, std::move(text)});
      co_return;
    }
    const auto answer = read_codecs_payload(text);
    log()->debug("{} says it reads H.265: {}", who, answer.hevc);
    (void)s_->codec_answers().note(Codec::hevc, room_, who, answer.hevc);
    // A yes can wait, as H.264 goes on meanwhile. A no is checked at once, because a screen sent
    // as H.265 would stay dark for this participant.
    if (answer.hevc)
      schedule_screen_check(s_, room_, s_->options().check_after_change);
    else
      co_await check_screen_codec(s_, room_);
    // note() hands back the earlier answer, so a repeated one ends at the next line. True after
    // false starts a switch after check_after_change; false after true starts one with no delay.
    const auto before = s_->codec_answers().note(Codec::red, room_, who, answer.red);
    if (before == answer.red) co_return;
    // Beside the loop, even when it is to decide at once: the switch waits for a microphone
    // command in flight, and the room's events must not wait with it.
    spawn_red_switch(s_, room_, answer.red ? s_->options().check_after_change : zorv_rt::Duration::zero());
  }

  void encryption_state(const Participant& p, FrameCryptionState state) {
    // Only remote participants count here; the states of our own tracks are passed over.
    auto* remote = std::get_if<RemoteParticipant>(&p.value());
    if (!remote) return;
    const auto who = remote->identity().value;
    auto change = decryption_.on_state(who, state, s_->now());
    if (!change) return;
    if (change->undecryptable) {
      log()->info("zorv: call cannot decrypt {} yet ({})", who, state_name(state));
      s_->emit(event::Undecryptable{room_, who, true});
      return;
    }
    s_->emit(event::Undecryptable{room_, who, false});
    if (change->key_frames) {
      log()->info("zorv: call decrypts {} now: asking for key frames", who);
      ask_for_key_frames(*remote);
    } else {
      log()->info("zorv: call decrypts {} again after {} ms: their pictures go on", who,
                  std::chrono::duration_cast<std::chrono::milliseconds>(change->gap).count());
    }
  }

  // A video switched off and on again makes its sender start with a whole picture.
  void ask_for_key_frames(const RemoteParticipant& p) {
    const auto who = p.identity().value;
    for (auto& [sid, publication] : p.track_publications()) {
      // A video that is switched off is skipped: switching it on afterwards would start, for
      // instance, a screen without watchers.
      if (publication.kind() != TrackKind::Video || !publication.is_subscribed() || !publication.is_enabled()) continue;
      publication.set_enabled(false);
      s_->enable_publication_later(room_, who, publication);
    }
  }

  void republished(RoomEvent::LocalTrackRepublished& x) {
    const auto old_sid = x.previous_sid.value;
    const auto new_sid = x.publication.sid().value;
    std::string label = "a track";
    bool screen = false;
    // Each slot is asked by the old sid. The label serves the log only, while the screen flag
    // decides below whether a new watcher is needed.
    if (s_->own_microphone().renamed(room_, old_sid, new_sid)) label = "the microphone";
    const auto share = s_->own_screen().rename(room_, old_sid, new_sid);
    if (share.screen) label = "the screen";
    if (share.sound) label = "the sound of the screen";
    screen = share.screen;
    if (s_->own_camera().renamed(room_, old_sid, new_sid)) label = "the camera";
    log()->info("{} was published again after the connection was made anew: {} is {} now", label, old_sid, new_sid);
    // Comes after the renames, so the slots already carry the new sid when the key is applied.
    s_->apply_own_key();
    // The watcher of the old sid ends at its next look; who takes the screen now is read from
    // the new track's layers.
    if (auto* video = std::get_if<LocalVideoTrack>(&x.track.value()); screen && video)
      spawn_screen_watch(s_, *video, new_sid);
  }

  void disconnected(const RoomEvent::Disconnected& d) {
    // Only this very room's entry goes: a newer room of the same name keeps everything.
    const bool ours = s_->take_out_room(room_, handle_);
    // The room has left the table by now, and the calls below rely on that: forget_microphone
    // drops the microphone of any room once the table is empty.
    if (ours) {
      s_->audio()->forget_players(room_prefix(room_));
      s_->forget_microphone(room_);
      s_->forget_room(room_);
    }
    // Runs for a replaced room too. It does nothing while a room is joined or connecting, or when
    // the speakers were released before.
    s_->release_audio_when_idle();
    if (ours) s_->emit(event::Disconnected{room_, livekit::rtc_engine::enum_name(d.reason)});
  }

  // The order of the members matters: decryption_ is built from the options of s_, so s_ must be
  // declared before it.
  std::shared_ptr<CallSession> s_;
  std::string room_;
  // Weak, so the loop does not keep the room alive. is_current compares ownership and needs no
  // lock() on it.
  std::weak_ptr<livekit::room::Room> handle_;
  DecryptionState decryption_;
};

}  // namespace

boost::asio::awaitable<void> room_event_loop(std::shared_ptr<CallSession> session, std::string room,
                                             std::weak_ptr<livekit::room::Room> handle,
                                             zorv_rt::mpsc::UnboundedReceiver<RoomEvent> events) {
  Loop loop(std::move(session), std::move(room), std::move(handle));
  // An empty result means the channel has closed, which ends the loop as well.
  while (auto e = co_await events.recv()) {
    if (!co_await loop.handle(*e)) co_return;
  }
}

}  // namespace zorv_call::session
