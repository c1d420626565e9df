/*
 * Publishes a video source as a local track, takes a track down again, and answers whether H.265
 * can be sent. A codec switch uses these in order: it asks for H.265, unpublishes the old track,
 * then publishes the same source with fresh options. Failures come back as values or are logged.
 */
#include "session/screen_publish.h"

#include "video/screen_codec_support.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

}  // namespace

TrackPublishOptions screen_publish_options(const ShareSettings& settings, VideoCodec codec,
                                           VideoEncoderBackend backend,
                                           std::optional<DegradationPreference> degradation) {
  TrackPublishOptions o;
  o.video_encoding = livekit::room::VideoEncoding{settings.bitrate, static_cast<double>(settings.frame_rate)};
  o.dtx = true;
  o.red = true;
  o.stereo = false;
  // One encoding goes out for all watchers, so its codec has to suit every one of them.
  o.simulcast = false;
  o.video_codec = codec;
  o.source = livekit::room::track::TrackSource::ScreenShare;
  o.degradation_preference = degradation;
  o.video_encoder_backend = backend;
  return o;
}

boost::asio::awaitable<std::expected<PublishedVideo, std::string>> publish_video(
    std::shared_ptr<livekit::room::Room> room, std::string name,
    std::shared_ptr<livekit_ffi::VideoTrackSource> source, TrackPublishOptions options) {
  const auto& local = room->local_participant();
  auto track = livekit::room::track::LocalVideoTrack::create_video_track(name, std::move(source), local.local()->factory);
  if (!track) co_return std::unexpected(std::string("the video track could not be made"));
  // publish_track gets a copy, as the track itself is returned below for the caller to watch.
  livekit::room::track::LocalTrack published_track(*track);
  auto published = co_await local.publish_track(std::move(published_track), std::move(options));
  if (!published) co_return std::unexpected(published.error().to_string());
  co_return PublishedVideo{std::move(*track), published->sid().value};
}

boost::asio::awaitable<bool> can_send_h265_in(std::shared_ptr<livekit::room::Room> room) {
  auto factory = room ? room->local_participant().local()->factory : nullptr;
  // The probe runs on a blocking thread so that it cannot hold up the runtime. Without a room the
  // factory is null and the answer is no.
  auto asked = zorv_rt::spawn_blocking(
      [factory] { return video::can_send_h265() && factory && video::factory_takes_h265(*factory); },
      "can make H.265");
  auto probe = co_await asked.join();
  // A probe that failed to finish counts as no, which leaves the screen on H.264.
  co_return probe.has_value() && *probe;
}

boost::asio::awaitable<void> unpublish_quietly(std::shared_ptr<livekit::room::Room> room, std::string sid) {
  if (!room) co_return;
  // Made from a copy, because sid is still needed for the log line after the move.
  livekit::room::track::TrackSid track_sid{sid};
  // No caller acts on a refusal, but the track then stays at the server: worth a line.
  auto gone = co_await room->local_participant().unpublish_track(std::move(track_sid));
  if (!gone) log()->info("{} was not unpublished: {}", sid, gone.error().to_string());
}

}  // namespace zorv_call::session
