#pragma once
// The microphone pump: the one task that carries the user's voice from the audio thread into a
// call. Every 10 ms frame goes through the audio processing module (with what the speakers just
// played as the echo reference), gets the user's gain, sets the level the page's meter reads,
// and is handed to the native audio source behind the track "microphone".
//
//   spawn_microphone_pump(rt, {engine.processing_module(), levels, engine.playout_rate()},
//                         {source, rate, 1, 0}, std::move(opened.frames), std::move(opened.echo),
//                         [](std::string why) { /* the microphone is silent now: take it down */ });
//
// The pump ends when the audio thread lets the microphone go (its frame channel closes) or when
// the audio source refuses a frame; only the second calls `on_refused`, once, from the pump's
// task. The track and the source are not touched by the pump's end.
//
// Threads: the pump is one task on the runtime it is spawned on (a call's: voice_tasks.h);
// capture_into waits there for the source's queue. The pure steps may be called from any thread; MicrophoneFrameStep is its task's own.
// Cancellation: the pump is never cancelled; it ends as said above. Errors: a refused frame calls
// `on_refused` with the source's text.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/shared_audio.h"
#include "livekit_ffi/audio_track_source.h"
#include "zorv_rt/clock.h"
#include "zorv_rt/mpsc_bounded.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

// The microphone's gain (written by the input-volume command, 0 to 2) and the level of the last
// frame sent (read by the level command). Each is one 32-bit word read and written without a
// lock; a reader may see the previous frame's level.
struct AudioLevels {
  std::atomic<float> gain{1.0f};
  std::atomic<float> level{0.0f};
  // Set while the microphone is off: frames still on their way when it was paused must not
  // show a level afterwards.
  std::atomic<bool> muted{false};
};

// A native audio source with what a frame must match to be taken. The microphone's has queue 0:
// every frame goes straight in and must hold exactly 10 ms.
struct PumpSource {
  std::shared_ptr<livekit_ffi::AudioTrackSource> source;
  uint32_t rate = 48000;
  uint32_t channels = 1;
  uint32_t queue_samples = 0;
};

// When 9 or more frames wait behind `current`, takes the oldest while 5 or more wait (each
// replacing `current`) and logs "{name} was behind: {n} hundredths of a second left out".
// The number of frames left out.
size_t trim_backlog(zorv_rt::mpsc::UnboundedReceiver<AudioChunk>& frames, AudioChunk& current, std::string_view name);

// Applies `gain` (skipped at exactly 1.0; clamped to 16 bits, truncated toward zero) and
// answers the root mean square of the result with full scale 32767 (0 for an empty frame).
float apply_gain_and_level(std::span<int16_t> samples, float gain);

// Hands one frame to the source: at once when it has no queue (the frame must be exactly 10 ms
// at the source's rate and channels), else in pieces of at most the queue size, each waited for.
// False when the frame does not fit or the source refuses it.
boost::asio::awaitable<bool> capture_into(const PumpSource& source, std::span<const int16_t> samples,
                                          uint32_t rate, uint32_t channels);

// What the pump shares with the audio engine.
struct PumpShared {
  std::shared_ptr<ProcessingHolder> processing;
  std::shared_ptr<AudioLevels> levels;
  uint32_t playback_rate = 48000;
};

// One pass of the pump over one microphone frame, without the waiting: echo reference and
// processing, gain and level. Kept apart from the task so that each rule can be driven alone.
// Not thread-safe: used by its one task.
class MicrophoneFrameStep {
 public:
  MicrophoneFrameStep(PumpShared shared, uint32_t microphone_rate) : shared_(std::move(shared)), rate_(microphone_rate) {}
  // `played` are the echo frames waiting now; they are fed only when the previous microphone
  // frame came at most 200 ms before `now`.
  void run(AudioChunk& frame, std::vector<AudioChunk> played, zorv_rt::Instant now);
  // Echo frames fed to the module so far (for tests).
  size_t echo_frames_fed() const { return echo_fed_; }

 private:
  PumpShared shared_;
  uint32_t rate_;
  std::optional<zorv_rt::Instant> previous_;
  size_t echo_fed_ = 0;
};

using PumpRefused = std::function<void(std::string why)>;

// The pump's task; see the file comment.
boost::asio::awaitable<void> microphone_pump(PumpShared shared, PumpSource source, uint32_t microphone_rate,
                                             zorv_rt::mpsc::UnboundedReceiver<AudioChunk> frames,
                                             zorv_rt::mpsc::Receiver<AudioChunk> played, PumpRefused on_refused);

// Spawns microphone_pump on `rt`, detached.
void spawn_microphone_pump(zorv_rt::Handle rt, PumpShared shared, PumpSource source, uint32_t microphone_rate,
                           zorv_rt::mpsc::UnboundedReceiver<AudioChunk> frames,
                           zorv_rt::mpsc::Receiver<AudioChunk> played, PumpRefused on_refused);

}  // namespace zorv_call::session
