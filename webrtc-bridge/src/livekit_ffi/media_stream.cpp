/*
 * Reads and switches the enabled state of tracks, and lists a stream's tracks as wrappers from the
 * runtime. For received audio, set_enabled records the choice in an atomic and changes the
 * source's volume, and enabled answers from that record; other tracks keep using the library's
 * flag.
 */
#include "livekit_ffi/media_stream.h"

#include "livekit_ffi/rtc_runtime.h"

namespace livekit_ffi {

// The library's audio source checks that it is used on its own thread, the signaling thread.
webrtc::AudioSourceInterface* MediaStreamTrack::remote_audio_source() const {
  // The kind check is what makes the cast below valid.
  if (track_->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return nullptr;
  auto* source = static_cast<webrtc::AudioTrackInterface*>(track_.get())->GetSource();
  return source && source->remote() ? source : nullptr;
}

bool MediaStreamTrack::enabled() const {
  const int received = received_audio_enabled_.load();
  return received < 0 ? track_->enabled() : received == 1;
}

bool MediaStreamTrack::set_enabled(bool enabled) const {
  // Without a runtime there is no signaling thread to switch to, so the library's flag is set
  // directly.
  if (!runtime_) return track_->set_enabled(enabled);
  return runtime_->signaling_thread()->BlockingCall([this, enabled] {
    auto* source = remote_audio_source();
    if (!source) return track_->set_enabled(enabled);
    // The exchange returns the previous choice, so the volume is touched only on a change: the
    // first call finds -1 and applies, a second call with the same value does not.
    if (received_audio_enabled_.exchange(enabled ? 1 : 0) != (enabled ? 1 : 0)) source->SetVolume(enabled ? 1.0 : 0.0);
    return true;
  });
}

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
