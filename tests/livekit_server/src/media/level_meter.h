#pragma once
// The loudness of a received audio track, for speaker detection: the peak of what the track
// played since the last look, as a share of full scale. Attached to a decoded track while it
// lives; for a track the server cannot decode, fed the levels its packets carry instead.
#include <atomic>
#include <memory>

#include <api/media_stream_interface.h>

#include "livekit_ffi/media_stream.h"

namespace livekit_test::media {

class LevelMeter final : public webrtc::AudioTrackSinkInterface {
 public:
  // Null when the track is not audio.
  static std::shared_ptr<LevelMeter> attach(const std::shared_ptr<livekit_ffi::MediaStreamTrack>& track);
  LevelMeter() = default;
  ~LevelMeter() override;

  // A level a packet's audio-level header extension gave: 0 to 127, in -dBov (any thread).
  void heard_dbov(uint8_t level);

  // The peak since the last call, 0 to 1.
  float take_peak() { return peak_.exchange(0) / 32768.0f; }

  void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
              size_t number_of_frames) override;

 private:
  void raise_peak(int peak);

  rtc::scoped_refptr<webrtc::AudioTrackInterface> track_;
  std::atomic<int> peak_{0};
};

}  // namespace livekit_test::media
