#pragma once
// Remote audio to the speakers: players' queues mixed with their volumes, softly limited,
// resampled from the playout rate to the device's and offered to the echo canceller in 10 ms
// chunks. The device callbacks hold SharedAudio's lock for a whole block.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/shared_audio.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace zorv_call {

struct PlayoutResampler {
  double ratio = 1.0;  // source rate / device rate
  double phase = 1.0;
  float previous = 0;
  float current = 0;
};

// The soft limiter: identity up to 0.8, then a tanh knee that approaches ±1.
float soft_limit(float sum);

// One mixed sample at the playout rate (players, limiter, echo reference). Lock held.
float mix_one(SharedAudioState& s);
// One output sample at the device's rate. Lock held.
float next_sample(PlayoutResampler& r, SharedAudioState& s);
// wanted now for a pull of `frames` device frames.
void note_wanted(PlayoutResampler& r, SharedAudioState& s, size_t frames);

// The speakers' data callbacks: fill every channel of each frame with one output sample.
void render_f32(PlayoutResampler& r, SharedAudio& shared, std::span<float> block, unsigned channels);
void render_i16(PlayoutResampler& r, SharedAudio& shared, std::span<int16_t> block, unsigned channels);
// One 10 ms step of the null speakers: `step` samples made and discarded.
void render_discard(PlayoutResampler& r, SharedAudio& shared, size_t step);

// Makes a player under `key` (replacing one that is there) and answers its token.
uint64_t add_player(SharedAudio& shared, const std::string& key, const std::string& identity, bool screen_sound);
// Removes every player whose key begins with `prefix`.
void forget_players(SharedAudio& shared, const std::string& prefix);
// Appends one frame to the player of `key` if it still carries `token`; false when it does not.
bool feed_frame(SharedAudio& shared, const std::string& key, uint64_t token, std::span<const int16_t> frame);
// The task that fills one player from its track's 10 ms frames.
boost::asio::awaitable<void> feed_player(std::string key, uint64_t token,
                                         zorv_rt::mpsc::UnboundedReceiver<AudioChunk> stream,
                                         std::shared_ptr<SharedAudio> shared);

}  // namespace zorv_call
