#pragma once
// Bridge wrappers of library tracks and streams. One wrapper per library track, through the
// runtime's track cache; sinks and sources come with the media layer.
#include <api/media_stream_interface.h>
#include <api/scoped_refptr.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace livekit_ffi {

class RtcRuntime;
class NativeAudioSink;
class NativeVideoSink;

class MediaStreamTrack {
 public:
  MediaStreamTrack(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track)
      : runtime_(std::move(runtime)), track_(std::move(track)) {}
  virtual ~MediaStreamTrack() = default;

  std::string kind() const { return track_->kind(); }
  std::string id() const { return track_->id(); }
  bool enabled() const;
  // A received audio track is switched by its playout volume, not by the library's enabled
  // flag: when that flag changes the library installs the receiver's frame transformer (an
  // end-to-end frame cryptor) on its channel a second time, which it treats as a broken
  // invariant. A disabled received track plays at volume 0 either way.
  bool set_enabled(bool enabled) const;
  int32_t state() const { return static_cast<int32_t>(track_->state()); }

  webrtc::MediaStreamTrackInterface* rtc_track() const { return track_.get(); }
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> rtc_track_ref() const { return track_; }

 protected:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track_;

 private:
  webrtc::AudioSourceInterface* remote_audio_source() const;
  // A received audio track's switch: -1 never set (the library's flag holds), else 0 or 1.
  mutable std::atomic<int> received_audio_enabled_{-1};
};

// A track keeps the sinks it was given and takes them off the library track when it goes.
class AudioTrack final : public MediaStreamTrack {
 public:
  using MediaStreamTrack::MediaStreamTrack;
  ~AudioTrack() override;

  void add_sink(const std::shared_ptr<NativeAudioSink>& sink);
  // Removes every entry of this sink.
  void remove_sink(const std::shared_ptr<NativeAudioSink>& sink);

 private:
  webrtc::AudioTrackInterface* audio_track() const;

  std::mutex mutex_;
  std::vector<std::shared_ptr<NativeAudioSink>> sinks_;
};

class VideoTrack final : public MediaStreamTrack {
 public:
  using MediaStreamTrack::MediaStreamTrack;
  ~VideoTrack() override;

  // Registered with the library's default wants (no rotation applied, no limits).
  void add_sink(const std::shared_ptr<NativeVideoSink>& sink);
  // Removes every entry of this sink.
  void remove_sink(const std::shared_ptr<NativeVideoSink>& sink);

 private:
  webrtc::VideoTrackInterface* video_track() const;

  std::mutex mutex_;
  std::vector<std::shared_ptr<NativeVideoSink>> sinks_;
};

class MediaStream {
 public:
  MediaStream(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::MediaStreamInterface> stream)
      : runtime_(std::move(runtime)), stream_(std::move(stream)) {}

  std::string id() const { return stream_->id(); }
  std::vector<std::shared_ptr<MediaStreamTrack>> audio_tracks() const;
  std::vector<std::shared_ptr<MediaStreamTrack>> video_tracks() const;

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream_;
};

}  // namespace livekit_ffi
