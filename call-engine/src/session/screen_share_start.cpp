// Starting and stopping the own screen share. There is one share per process; overlapping
// commands are not serialised by a lock held across the capture's start: each takes a new share
// generation first, and a start that finds it moved on when it is about to store its share
// undoes what it published. The end of a capture that stopped by itself ends only its own share
// (the share's generation), never one started after it.
#include "session/call_session.h"
#include "session/screen_publish.h"
#include "session/screen_share_capture.h"
#include "session/screen_watcher.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

struct Choice {
  VideoCodec codec;
  VideoEncoderBackend backend;
};

// Our own encoder's pictures go as what it makes; raw frames go to the library's encoder, which
// makes no H.264 of screen content worth sending, so an H.264 request goes as VP9 then.
Choice choose_codec(const video::StartedShare& capture, VideoCodec requested) {
  if (capture.pre_encoded)
    return {capture.hevc->load() ? VideoCodec::H265 : VideoCodec::H264, VideoEncoderBackend::PreEncoded};
  if (requested == VideoCodec::H264) return {VideoCodec::VP9, VideoEncoderBackend::Auto};
  return {requested, VideoEncoderBackend::Auto};
}

}  // namespace

std::string_view backend_name(VideoEncoderBackend backend) {
  switch (backend) {
    case VideoEncoderBackend::Auto: return "Auto";
    case VideoEncoderBackend::Software: return "Software";
    case VideoEncoderBackend::Hardware: return "Hardware";
    case VideoEncoderBackend::Nvenc: return "Nvenc";
    case VideoEncoderBackend::Vaapi: return "Vaapi";
    case VideoEncoderBackend::VideoToolbox: return "VideoToolbox";
    case VideoEncoderBackend::PreEncoded: return "PreEncoded";
  }
  return "Auto";
}

boost::asio::awaitable<std::expected<void, std::string>> CallSession::set_screen_share(std::string room, bool enabled,
                                                                                       ShareSettings settings) {
  const uint64_t generation = screen_.next_generation();
  co_await stop_screen_share();
  if (!enabled) co_return std::expected<void, std::string>{};
  auto handle = room_named(room);
  if (!handle) co_return std::unexpected(std::string("not connected"));

  settings.h264_requested = settings.codec == VideoCodec::H264;
  settings.try_hevc = false;
  if (settings.h264_requested && everyone_reads_hevc(room)) settings.try_hevc = co_await can_send_h265_in(handle);

  std::optional<video::PreviousShare> no_previous;
  auto self = shared_from_this();
  auto started = co_await start_capture(std::move(self), settings, generation, std::move(no_previous));
  if (!started) co_return std::unexpected(started.error().text);
  auto capture = std::move(*started);

  const auto choice = choose_codec(capture.capture, settings.codec);
  log()->info("sharing the screen as {}, encoded by {}", livekit::room::enum_name(choice.codec),
              backend_name(choice.backend));
  const auto degradation =
      settings.not_smooth ? DegradationPreference::MaintainResolution : DegradationPreference::MaintainFramerate;
  auto options = screen_publish_options(settings, choice.codec, choice.backend, degradation);
  std::string name = "screen_share";
  auto published = co_await publish_video(handle, std::move(name), capture.capture.source, std::move(options));
  if (!published) co_return std::unexpected(published.error());  // the capture stops as it goes

  std::optional<ShareSound> sound;
  if (settings.sound) {
    std::optional<uint64_t> window;
    if (settings.target.kind == ShareTarget::Kind::Window) window = settings.target.id;
    auto started_sound = co_await start_share_sound(window, room);
    if (started_sound)
      sound = std::move(*started_sound);
    else
      log()->warn("the sound of the share is not sent: {}", started_sound.error());
  }

  ScreenShareRecord record = make_share_record(room, published->sid, settings, std::move(capture), generation);
  record.handle = handle;
  if (sound) {
    record.sound_sid = sound->sid;
    record.parts.sound_stop = sound->stop;
  }
  auto stored = screen_.store_if_latest(generation, std::move(record));
  if (!stored) {
    log()->info("the share was stopped while it started: ended again");
    co_await unpublish_quietly(handle, published->sid);
    if (sound) co_await unpublish_quietly(handle, sound->sid);
    co_return std::expected<void, std::string>{};  // the record goes here, and with it both captures
  }
  stored->reset();  // the share it replaced
  apply_own_key();
  spawn_screen_watch(shared_from_this(), published->track, published->sid);
  emit(event::ScreenShare{room, true});
  co_return std::expected<void, std::string>{};
}

}  // namespace zorv_call::session
