// The factory's local tracks over the program's own video and audio sources.
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/video_track_source.h"
#include "webrtc_bridge/ffi_guard.h"

namespace livekit_ffi {

std::shared_ptr<MediaStreamTrack> PeerConnectionFactory::create_video_track(
    const std::string& label, const std::shared_ptr<VideoTrackSource>& source) const {
  // Without a library factory the result is null, so callers have to check it. The source is not
  // even dereferenced in that case.
  if (!factory_) return nullptr;
  auto track = factory_->CreateVideoTrack(
      label, webrtc_bridge::deref(source, "livekit_ffi::VideoTrackSource").rtc_source().get());
  // The wrapper is obtained from the runtime, not constructed here.
  return runtime_->get_or_create_media_stream_track(track);
}

std::shared_ptr<MediaStreamTrack> PeerConnectionFactory::create_audio_track(
    const std::string& label, const std::shared_ptr<AudioTrackSource>& source) const {
  if (!factory_) return nullptr;
  // The track gets the inner source, the object whose capture_frame feeds the sinks, not the
  // AudioTrackSource around it.
  auto track = factory_->CreateAudioTrack(
      label, webrtc_bridge::deref(source, "livekit_ffi::AudioTrackSource").rtc_source().get());
  return runtime_->get_or_create_media_stream_track(track);
}

}  // namespace livekit_ffi
