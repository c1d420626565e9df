// The sound of a shared screen: for a window, what its program and the programs that program
// started play; for a screen, what every program but this one plays (so the other participants'
// voices that we play are not sent back). Published as "screen_share_audio" in the share's room.
#include <unistd.h>

#include "audio/process_sound_capture.h"
#include "session/call_session.h"
#include "session/screen_sound_pump.h"
#include "session/window_process.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

namespace {

livekit::room::TrackPublishOptions sound_options() {
  livekit::room::TrackPublishOptions o;
  o.audio_encoding = livekit::room::AudioEncoding{128000};
  o.dtx = false;
  o.red = false;
  o.stereo = true;
  o.simulcast = true;
  o.video_codec = livekit::room::VideoCodec::VP8;
  o.source = livekit::room::track::TrackSource::ScreenShareAudio;
  return o;
}

// Whose sound: none for everyone but us, or the window's program; an error text when the window
// has no known program or is one of ours.
std::expected<std::optional<uint32_t>, std::string> sound_process(std::optional<uint64_t> window) {
  if (!window) return std::optional<uint32_t>{};
  auto pid = window_process(*window);
  if (!pid || *pid <= 0) return std::unexpected(std::string("the program of the window is not known"));
  if (*pid == getpid()) return std::unexpected(std::string("the window is our own"));
  return std::optional<uint32_t>(static_cast<uint32_t>(*pid));
}

}  // namespace

boost::asio::awaitable<std::expected<ShareSound, std::string>> CallSession::start_share_sound(
    std::optional<uint64_t> window, std::string room) {
  auto handle = room_named(room);
  if (!handle) co_return std::unexpected(std::string("not connected"));
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  // Talking to the X server and starting the capture both block.
  auto start = zorv_rt::spawn_blocking(
                     [window, tx = std::move(tx)]() mutable
                     -> std::expected<std::shared_ptr<LoopbackControl>, std::string> {
                       auto process = sound_process(window);
                       if (!process) return std::unexpected(process.error());
                       auto control = spawn_loopback_thread(*process, LoopbackOutput{std::move(tx)});
                       if (!control) return std::unexpected(control.error().message);
                       return std::move(*control);
                     },
                     "share sound start");
  auto started = co_await start.join();
  if (!started) co_return std::unexpected(std::string("the sound capture could not be started"));
  if (!*started) co_return std::unexpected(started->error());
  auto stop = on_release([control = **started] { control->stop.store(true); });

  auto source = livekit_ffi::new_audio_track_source({}, 48000, 2, 0);
  const auto& local = handle->local_participant();
  auto track = livekit::room::track::LocalAudioTrack::create_audio_track("screen_share_audio", source,
                                                                         local.local()->factory);
  if (!track) co_return std::unexpected(std::string("the sound track could not be made"));
  livekit::room::track::LocalTrack published_track(*track);
  auto options = sound_options();
  auto published = co_await local.publish_track(std::move(published_track), std::move(options));
  if (!published) co_return std::unexpected(published.error().to_string());  // `stop` ends the capture
  spawn_share_sound_pump(std::move(source), std::move(rx));
  co_return ShareSound{published->sid().value, std::move(stop)};
}

}  // namespace zorv_call::session
