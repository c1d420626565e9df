#include "livekit_ffi/media_stream.h"

#include "livekit_ffi/rtc_runtime.h"

namespace livekit_ffi {

std::vector<std::shared_ptr<MediaStreamTrack>> MediaStream::audio_tracks() const {
  std::vector<std::shared_ptr<MediaStreamTrack>> out;
  for (auto& track : stream_->GetAudioTracks()) out.push_back(runtime_->get_or_create_media_stream_track(track));
  return out;
}

std::vector<std::shared_ptr<MediaStreamTrack>> MediaStream::video_tracks() const {
  std::vector<std::shared_ptr<MediaStreamTrack>> out;
  for (auto& track : stream_->GetVideoTracks()) out.push_back(runtime_->get_or_create_media_stream_track(track));
  return out;
}

}  // namespace livekit_ffi
