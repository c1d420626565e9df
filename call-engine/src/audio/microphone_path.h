#pragma once
// The microphone's way from the device to its consumer: every device frame folded to one mono
// sample, resampled by linear interpolation to the delivered rate and cut into 10 ms chunks.
// Runs on the device layer's capture thread (or the null microphone's), taking no lock.
#include <cstdint>
#include <span>

#include "audio/shared_audio.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace zorv_call {

using FrameSender = zorv_rt::mpsc::UnboundedSender<AudioChunk>;

class MicrophoneResampler {
 public:
  MicrophoneResampler(uint32_t device_rate, uint32_t delivered_rate, FrameSender frames);
  void push(int16_t sample);
  size_t chunk_size() const { return chunk_size_; }

 private:
  void append(int16_t s);
  AudioChunk pending_;
  size_t chunk_size_;
  double step_;
  double phase_ = 0;
  float previous_ = 0;
  bool pass_through_;
  FrameSender frames_;
};

// The data callbacks: fold each frame of `channels` interleaved samples into one sample.
void fold_f32(MicrophoneResampler& r, std::span<const float> block, unsigned channels);
void fold_i16(MicrophoneResampler& r, std::span<const int16_t> block, unsigned channels);

}  // namespace zorv_call
