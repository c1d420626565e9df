#pragma once
// The playout state shared by the device callbacks, the players' feeders, the audio thread and
// the statistics, under one mutex; and the microphone's audio processing module under its own.
// Lock order: SharedAudio's mutex is released before the ProcessingHolder's is taken.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "livekit_ffi/audio_processing.h"
#include "zorv_rt/mpsc_bounded.h"

namespace zorv_call {

// 10 ms of signed 16-bit samples.
using AudioChunk = std::vector<int16_t>;
inline constexpr size_t kEchoRingChunks = 32;

struct ProcessingRecord {
  std::unique_ptr<livekit_ffi::AudioProcessingModule> module;
  uint32_t generation = 0;
  bool gain_control = false;
  bool noise_suppression = false;
};

struct ProcessingHolder {
  std::mutex mu;
  std::optional<ProcessingRecord> record;
};

struct Player {
  std::string identity;
  std::deque<float> samples;
  uint64_t token = 0;
  float volume = 1.0f;
  uint32_t catch_up_count = 0;
  bool screen_sound = false;
  bool waiting = true;
  // A player starts, runs empty and ends over a short ramp rather than in one step: its first
  // samples fade in, the sample it ran empty on fades away, and one taken away fades out.
  float last = 0.0f;  // the sample it gave last, as it went into the mix
  uint32_t ramp_left = 0;
  // Where the oldest samples were cut for the queue limit, the first of them fade out over the
  // samples that follow the cut, as the player's next ones fade in.
  std::vector<float> cut_tail;
  size_t cut_tail_at = 0;
  // A voice published anew: its sender lets the new publication sound as it silences the old one,
  // whose sound the listener then conceals (a noise that fades over 100 ms or more), and one of the
  // two paths lags the other. The old one gives way to the new one's first sound.
  uint64_t last_sound = 0;     // the mix's sample count when it last gave one above quiet (0: never)
  uint32_t give_way_left = 0;  // samples it still gives way
  float give_way_gain = 1.0f;
  bool sounded = false;  // it gave sound: older players of its voice gave way to it then
};

struct SharedAudioState {
  std::optional<zorv_rt::mpsc::Sender<AudioChunk>> echo_sender;
  AudioChunk pending_echo;
  std::map<std::string, Player> players;
  // Players forgotten or replaced, fading out over their next samples; the mix drops them after.
  std::vector<Player> leaving;
  std::map<std::string, float> microphone_volumes;
  std::map<std::string, float> screen_sound_volumes;
  std::shared_ptr<ProcessingHolder> processing = std::make_shared<ProcessingHolder>();
  uint64_t queue_limit = 0;
  uint64_t wanted_now = 0;
  uint64_t caught_up = 0;
  uint64_t ran_out = 0;
  uint64_t cut = 0;
  uint64_t cleaner_missed = 0;
  uint64_t most_queued = 0;
  uint64_t most_wanted = 0;
  uint64_t came_in = 0;
  // Output samples mixed, silence included: the mix's clock, which the players' last sounds are
  // read against. The stats line counts from where it last read it.
  uint64_t played = 0;
  uint64_t played_reported = 0;
  // Samples taken from players into the mix.
  uint64_t played_from_players = 0;
  uint64_t next_player_token = 0;
  uint32_t echo_chunk_rate = 0;

  // Queue limit and echo chunk rate for a playout rate.
  void set_rate(uint32_t rate);
};

struct SharedAudio {
  std::mutex mu;
  SharedAudioState state;
};

}  // namespace zorv_call
