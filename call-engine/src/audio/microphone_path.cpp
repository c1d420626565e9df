/*
 * Averages each interleaved frame into one sample, interpolates it to the delivered rate and sends
 * a chunk whenever one is full. The phase, the previous sample and the partial chunk live on
 * between blocks, so device blocks may have any size. With no lock here, one resampler must be fed
 * by one thread at a time.
 */
#include "audio/microphone_path.h"

#include <algorithm>
#include <cmath>

namespace zorv_call {

MicrophoneResampler::MicrophoneResampler(uint32_t device_rate, uint32_t delivered_rate, FrameSender frames)
    : chunk_size_(delivered_rate / 100),
      step_(static_cast<double>(device_rate) / (delivered_rate == 0 ? 1 : delivered_rate)),
      pass_through_(device_rate == delivered_rate),
      frames_(std::move(frames)) {
  pending_.reserve(chunk_size_ * 2);
}

void MicrophoneResampler::append(int16_t s) {
  pending_.push_back(s);
  if (pending_.size() < chunk_size_ || chunk_size_ == 0) return;
  AudioChunk full;
  full.reserve(chunk_size_);
  // The swap also leaves pending_ with the fresh reserved buffer for the next chunk.
  full.swap(pending_);
  (void)frames_.send(std::move(full));  // a consumer that is gone loses the chunk; capture goes on
}

void MicrophoneResampler::push(int16_t sample) {
  if (pass_through_) return append(sample);
  float c = sample;
  // phase_ is where the next output lies between previous_ and the new sample. From 24000 to 48000
  // step_ is 0.5, so each push yields previous_ and then the midpoint.
  while (phase_ < 1.0) {
    float out = static_cast<float>(phase_) * (c - previous_) + previous_;
    append(static_cast<int16_t>(std::clamp(out, -32768.0f, 32767.0f)));
    phase_ += step_;
  }
  phase_ -= 1.0;
  previous_ = c;
}

void fold_f32(MicrophoneResampler& r, std::span<const float> block, unsigned channels) {
  if (channels == 0) channels = 1;
  for (size_t i = 0; i < block.size(); i += channels) {
    size_t end = std::min(block.size(), i + channels);
    float sum = -0.0f;
    for (size_t k = i; k < end; ++k) sum += block[k];
    float avg = sum / static_cast<float>(channels);
    if (std::isnan(avg)) avg = 0.0f;  // a broken sample is silence, not undefined behaviour
    float v = std::clamp(avg, -1.0f, 1.0f) * 32767.0f;
    r.push(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
  }
}

void fold_i16(MicrophoneResampler& r, std::span<const int16_t> block, unsigned channels) {
  if (channels == 0) channels = 1;
  for (size_t i = 0; i < block.size(); i += channels) {
    size_t end = std::min(block.size(), i + channels);
    // Summed in 32 bits: two channels at 32767 make 65534, too much for int16_t.
    int32_t sum = 0;
    for (size_t k = i; k < end; ++k) sum += block[k];
    r.push(static_cast<int16_t>(sum / static_cast<int32_t>(channels)));
  }
}

}  // namespace zorv_call
