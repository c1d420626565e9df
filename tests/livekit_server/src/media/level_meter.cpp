/*
 * Keeps one atomic peak, raised by decoded samples through the track's sink and by levels handed
 * in from packets, until take_peak swaps it back to zero.
 */
#include "media/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace livekit_test::media {

std::shared_ptr<LevelMeter> LevelMeter::attach(const std::shared_ptr<livekit_ffi::MediaStreamTrack>& track) {
  if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return nullptr;
  auto meter = std::make_shared<LevelMeter>();
  meter->track_ = rtc::scoped_refptr<webrtc::AudioTrackInterface>(static_cast<webrtc::AudioTrackInterface*>(track->rtc_track()));
  // The track holds a bare pointer to the meter, so the destructor has to take it off again.
  meter->track_->AddSink(meter.get());
  return meter;
}

LevelMeter::~LevelMeter() {
  if (track_) track_->RemoveSink(this);
}

void LevelMeter::heard_dbov(uint8_t level) {
  // Level 0 gives 32767, 20 gives 3276, and anything above 127 counts as 127, which comes to 0.
  raise_peak(static_cast<int>(32767 * std::pow(10.0, -std::min<int>(level, 127) / 20.0)));
}

void LevelMeter::OnData(const void* audio_data, int bits_per_sample, int, size_t number_of_channels,
                        size_t number_of_frames) {
  if (bits_per_sample != 16) return;
  auto* samples = static_cast<const int16_t*>(audio_data);
  int peak = 0;
  for (size_t i = 0; i < number_of_channels * number_of_frames; ++i) peak = std::max(peak, std::abs(int(samples[i])));
  raise_peak(peak);
}

void LevelMeter::raise_peak(int peak) {
  int seen = peak_.load();
  // A failed exchange reloads seen, so the loop also ends once another thread has stored a higher
  // peak.
  while (peak > seen && !peak_.compare_exchange_weak(seen, peak)) {
  }
}

}  // namespace livekit_test::media
