// The session half of the microphone commands: on and off in a room, and moving the published
// microphone to another device or other processing. Both hold the microphone lock throughout,
// so two changes never interleave; the RED switch takes it as well.
#include "session/call_session.h"
#include "session/microphone.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

namespace {

using livekit::room::track::TrackSid;
using Done = std::expected<void, std::string>;

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

// Waits on the runtime's blocking pool for `f`, which asks the audio thread and waits for it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F f) {
  auto job = zorv_rt::spawn_blocking(std::move(f), "microphone command");
  auto done = co_await job.join();
  if (!done) throw std::runtime_error(done.error().message);
  co_return std::move(*done);
}

}  // namespace

boost::asio::awaitable<Done> CallSession::set_microphone(std::string room, bool enabled, MicrophoneOptions options) {
  auto guard = co_await microphone_.command_turn();
  if (!room_named(room)) co_return std::unexpected(std::string("not connected"));
  // This room's record, if it has one, known by its microphone's handle.
  auto here = microphone_.handle_in(room);
  if (enabled && !here) co_return co_await publish_microphone(std::move(room), std::move(options), false);
  if (enabled) {
    if (*here) {
      // The audio thread answers on a blocking thread; no lock of the session is held meanwhile.
      auto resume = [engine = audio_, stream = *here] { return engine->resume_microphone(*stream); };
      auto failed = co_await on_blocking_pool(std::move(resume));
      if (failed) co_return std::unexpected(*failed);
    }
    // Meanwhile the call may have been left, or the microphone taken down on its own.
    if (!microphone_.unmute_if(room, *here)) {
      if (!room_named(room)) co_return std::unexpected(std::string("the call was left"));
      co_return co_await publish_microphone(std::move(room), std::move(options), false);
    }
    emit(event::Microphone{room, true});
    co_return Done{};
  }
  if (here) microphone_.mute_in(room, *audio_);
  emit(event::Microphone{room, false});
  co_return Done{};
}

boost::asio::awaitable<Done> CallSession::switch_microphone(std::string room, MicrophoneOptions options) {
  auto guard = co_await microphone_.command_turn();
  auto taken = microphone_.take_if([&](const MicrophonePublication& record) { return record.room == room; });
  if (!taken) co_return Done{};
  const bool muted = taken->track.is_muted();
  taken->microphone.reset();  // the old stream closes (nobody else holds it: the lock is ours)

  auto unpublish = [&]() -> boost::asio::awaitable<void> {
    if (auto handle = room_named(room); handle && taken->sid) {
      TrackSid sid{*taken->sid};
      (void)co_await handle->local_participant().unpublish_track(std::move(sid));
    }
  };

  if (options.bitrate != taken->bitrate) {
    co_await unpublish();
    taken.reset();
    auto published = co_await publish_microphone(room, std::move(options), muted);
    // The old track is gone already: a page that is not told would show a microphone that sends nothing.
    if (!published) emit(event::Microphone{room, false});
    co_return published;
  }

  // The source takes only frames at its own rate.
  auto opened = co_await open_microphone_waiting(audio_, options, taken->rate);
  if (!opened) {
    log()->warn("the microphone could not be opened anew: {}", opened.error());
    microphone_.clear_processing();
    co_await unpublish();
    emit(event::Microphone{room, false});
    co_return std::unexpected(opened.error());
  }
  if (muted) audio_->pause_microphone(opened->microphone);

  auto table = rooms_.lock();
  if (!table->contains(room)) {
    microphone_.clear_processing();
    co_return std::unexpected(std::string("the call was left"));
  }
  start_microphone_pump(shared_from_this(), taken->source, taken->rate, *opened);
  taken->microphone = std::make_shared<Microphone>(std::move(opened->microphone));
  microphone_.put(std::move(*taken));
  co_return Done{};
}

}  // namespace zorv_call::session
