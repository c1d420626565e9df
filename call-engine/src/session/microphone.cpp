// Publishing the microphone into a room, and taking it down again when it can send no more.
#include "session/microphone.h"

#include <boost/asio/post.hpp>

#include "livekit_ffi/audio_track_source.h"
#include "session/call_session.h"
#include "session/voice_tasks.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

using livekit::room::track::LocalAudioTrack;
using livekit::room::track::TrackSid;

}  // namespace

livekit::room::TrackPublishOptions microphone_publish_options(uint64_t bitrate, bool red) {
  livekit::room::TrackPublishOptions o;
  o.source = TrackSource::Microphone;
  if (bitrate != 0) o.audio_encoding = livekit::room::AudioEncoding{bitrate};
  o.dtx = true;
  o.red = red;
  o.stereo = false;
  o.preconnect_buffer = false;
  return o;
}

bool everyone_takes_red(const CallSession& session, const std::string& room) {
  return session.everyone_reads(room, Codec::red);
}

void start_microphone_pump(const std::shared_ptr<CallSession>& session,
                           const std::shared_ptr<livekit_ffi::AudioTrackSource>& source, uint32_t rate,
                           OpenedMicrophone& opened) {
  // Weak, so a running pump does not keep the session alive; a pump that ends after the session is
  // gone finds nothing to lock and does nothing.
  std::weak_ptr<CallSession> weak = session;
  // Taking the microphone down is the session's work, for its own runtime, not the voice's.
  auto home = zorv_rt::Handle::current();
  spawn_microphone_pump(voice_tasks(),
                        PumpShared{session->audio()->processing_module(), session->own_microphone().levels(),
                                   session->audio()->playout_rate()},
                        PumpSource{source, rate, 1, 0}, rate, std::move(opened.frames),
                        std::move(opened.echo), [weak, source, home](std::string) {
                          // The end is reported among the voice's tasks, so the work is posted to
                          // the runtime captured above. The source goes along to tell which
                          // publication has gone silent.
                          boost::asio::post(home.io(), [weak, source] {
                            if (auto s = weak.lock()) s->end_silent_microphone(source);
                          });
                        });
}

boost::asio::awaitable<std::expected<OpenedMicrophone, std::string>> open_microphone_waiting(
    std::shared_ptr<AudioEngine> engine, MicrophoneOptions options, std::optional<uint32_t> rate) {
  // A task's result must swap, which a Microphone cannot: it travels in a shared record.
  using Opened = std::expected<std::shared_ptr<OpenedMicrophone>, std::string>;
  // The engine, options and rate are captured by value, since the job runs on another thread and
  // must not depend on this coroutine's frame.
  auto job = zorv_rt::spawn_blocking(
      [engine, options, rate]() -> Opened {
        auto opened = engine->open_microphone(options, rate);
        if (!opened) return std::unexpected(opened.error());
        return std::make_shared<OpenedMicrophone>(std::move(*opened));
      },
      "open microphone");
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(done.error().message);
  if (!*done) co_return std::unexpected(done->error());
  // Three layers come off here: the join's result, the engine's result inside it, and the shared
  // record that carried the microphone. The first two were checked above, each with its own error
  // text.
  co_return std::move(*(**done));
}

boost::asio::awaitable<void> take_down_microphone(std::shared_ptr<CallSession> session, MicrophonePublication record) {
  // Copied first because the record is moved away below, while the room's name is still needed for
  // the event at the end.
  const std::string room = record.room;
  // Unpublishing comes before the microphone is closed. A room that has left the table, or a
  // record without a sid, skips this step, but the microphone still closes and the event still
  // goes out.
  if (auto handle = session->room_named(room); handle && record.sid) {
    TrackSid sid{*record.sid};
    (void)co_await handle->local_participant().unpublish_track(std::move(sid));
  }
  {
    auto dropped = std::move(record);  // closes the microphone on the audio thread
  }
  session->emit(event::Microphone{room, false});
}

boost::asio::awaitable<std::expected<void, std::string>> CallSession::publish_microphone(std::string room,
                                                                                        MicrophoneOptions options,
                                                                                        bool muted) {
  // This handle is kept across all the waits below. It serves as the room's identity later, when
  // the name alone could already stand for a newer connection.
  auto handle = room_named(room);
  if (!handle) co_return std::unexpected(std::string("not connected"));

  auto opening = co_await open_microphone_waiting(audio_, options, std::nullopt);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  OpenedMicrophone opened = std::move(*opening);

  auto source = livekit_ffi::new_audio_track_source({}, static_cast<int32_t>(opened.rate), 1, 0);
  auto track = LocalAudioTrack::create_audio_track("microphone", source, handle->local_participant().local()->factory);
  if (!track) co_return std::unexpected(std::string("the microphone's track could not be made"));
  // Muting comes before publish_track, so a microphone that is to start muted is never published
  // unmuted, and its capture is paused as well.
  if (muted) {
    track->mute();
    audio_->pause_microphone(opened.microphone);
  }

  const bool red = everyone_takes_red(*this, room);
  const uint64_t bitrate = options.bitrate;
  livekit::room::track::LocalTrack to_publish(*track);
  auto publish_options = microphone_publish_options(bitrate, red);
  auto published = co_await handle->local_participant().publish_track(std::move(to_publish), std::move(publish_options));
  if (!published) co_return std::unexpected(published.error().to_string());

  MicrophonePublication record{room, *track, nullptr, opened.rate, source, published->sid().value, bitrate, red, handle};
  // The pump takes the frames and the echo part out of opened but leaves opened.microphone in
  // place, which is moved into the record only once the room is confirmed.
  start_microphone_pump(shared_from_this(), source, opened.rate, opened);
  // The new track's cryptor must get our key index too; apply_own_key goes over the tracks of
  // every room, so it has to run after the publication exists.
  apply_own_key();

  std::optional<MicrophonePublication> replaced;
  bool entered = false;
  {
    // Still the room it was published in: not left, nor replaced by a newer connect of its name.
    auto table = rooms_.lock();
    // Compares the Room object, not just the name: if "a/1" was left and connected again during
    // the publishing, the table holds another object under "a/1" and this publication does not
    // enter. The rooms lock stays held over put, so a leave cannot remove the room between the
    // check and the entry.
    if (room_of(*table, room) == handle) {
      entered = true;
      record.microphone = std::make_shared<Microphone>(std::move(opened.microphone));
      // The slot holds one record, so put hands back the one it displaced. It is dealt with after
      // the block, because taking it down waits and the rooms lock must be released first.
      replaced = microphone_.put(std::move(record));
    }
  }
  if (!entered) {
    // The leave that took the room closes its publication; the microphone closes here.
    microphone_.clear_processing();
    co_return std::unexpected(std::string("the call was left"));
  }
  microphone_.show_level(!muted);
  if (replaced) {
    if (replaced->room == room) {
      // Published again in the same room: the old publication only goes.
      if (replaced->sid && *replaced->sid != published->sid().value) {
        TrackSid old_sid{*replaced->sid};
        (void)co_await handle->local_participant().unpublish_track(std::move(old_sid));
      }
      // Dropping the record releases the old microphone. No event is sent for it, as the room
      // still has a microphone and the event below tells its state.
      replaced.reset();
    } else {
      // The other room's microphone is off now: it leaves that room and its page hears of it.
      log()->info("the microphone moves from {} to {}", replaced->room, room);
      co_await take_down_microphone(shared_from_this(), std::move(*replaced));
    }
  }
  emit(event::Microphone{room, !muted});
  co_return std::expected<void, std::string>{};
}

void CallSession::end_silent_microphone(const std::shared_ptr<livekit_ffi::AudioTrackSource>& source) {
  // Matching by source means a late report from a pump whose publication was since replaced by one
  // with another source takes nothing. Taking the record out at once also makes a second report
  // for the same source return early.
  auto taken = microphone_.take_if([&](const MicrophonePublication& record) { return record.source == source; });
  if (!taken) return;
  microphone_.clear_processing();
  microphone_.show_level(false);
  log()->warn("the microphone of {} sends nothing any more: it is taken down", taken->room);
  // This method cannot wait itself, so the unpublishing runs as a detached task that owns the
  // record and holds the session until it is done.
  zorv_rt::spawn(take_down_microphone(shared_from_this(), std::move(*taken)), "silent microphone").detach();
}

void CallSession::set_input_volume(float volume) { microphone_.set_gain(volume); }

float CallSession::microphone_level() const { return microphone_.level(); }

}  // namespace zorv_call::session
