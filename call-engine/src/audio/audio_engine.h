#pragma once
// The handle of the audio thread: commands go to it over its channel, the answers come back on
// reply channels of their own, and the state the device callbacks need at sound speed lies in
// SharedAudio. Made once per process by the call engine.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_command.h"
#include "audio/shared_audio.h"
#include "zorv_platform/audio/device_layer.h"
#include "zorv_rt/mpsc_bounded.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace zorv_call {

class AudioStatsThread;

// Whether ZORV_AUDIO_DEVICES is exactly "null" (read once per process; logged when on).
bool null_devices();

struct MicrophoneOptions {
  std::optional<std::string> device;
  uint64_t bitrate = 0;  // bit/s, for the publication (0: the default), not used here
  bool noise_suppression = true;
  bool auto_gain_control = true;
};

// One open microphone; releasing it closes the microphone.
class Microphone {
 public:
  Microphone(CommandSender commands, uint64_t id) : commands_(std::move(commands)), id_(id) {}
  Microphone(Microphone&& o) noexcept : commands_(std::exchange(o.commands_, std::nullopt)), id_(o.id_) {}
  Microphone& operator=(Microphone&&) = delete;
  ~Microphone();
  uint64_t id() const { return id_; }

 private:
  friend class AudioEngine;
  std::optional<CommandSender> commands_;
  uint64_t id_;
};

struct OpenedMicrophone {
  Microphone microphone;
  uint32_t rate;
  zorv_rt::mpsc::UnboundedReceiver<AudioChunk> frames;
  zorv_rt::mpsc::Receiver<AudioChunk> echo;
  uint32_t mark = 4294967295u;
};

struct AudioEngineOptions {
  // The device layer; none: PulseAudio, when devices are used.
  std::shared_ptr<zorv_platform::audio::Host> host;
  // Whether sound devices are used; none: unless ZORV_AUDIO_DEVICES is "null".
  std::optional<bool> use_devices;
  std::chrono::milliseconds idle_watch{2000};
  // The statistics thread; none: when ZORV_VIDEO_STATS is set.
  std::optional<bool> stats;
  std::chrono::milliseconds stats_period{10000};
};

class AudioEngine {
 public:
  // Starts "zorv-audio" and waits for its first answer, the initial playout rate.
  static std::expected<std::shared_ptr<AudioEngine>, std::string> start(AudioEngineOptions opts = {});
  // Closes the command channel; the thread releases its devices and ends.
  ~AudioEngine();

  std::expected<OpenedMicrophone, std::string> open_microphone(const MicrophoneOptions& options,
                                                               std::optional<uint32_t> rate);
  void pause_microphone(const Microphone& m);
  std::optional<std::string> resume_microphone(const Microphone& m);
  std::optional<std::string> set_speakers(std::optional<std::string> device);
  DeviceLists devices();
  void start_speakers();
  void release_speakers();
  void forget_players(const std::string& prefix);
  std::shared_ptr<ProcessingHolder> processing_module();

  // Makes a player of remote audio and starts nothing: the caller spawns feed_player with the
  // answered token.
  uint64_t add_player(const std::string& key, const std::string& identity, bool screen_sound);

  const std::shared_ptr<SharedAudio>& shared() const { return shared_; }

  // Stands for an engine whose thread is gone: commands can no longer be sent.
  void close_for_testing() { commands_.reset(); }
  uint32_t playout_rate() const { return playout_rate_->load(); }

 private:
  AudioEngine() = default;
  std::optional<CommandSender> commands_;
  std::shared_ptr<SharedAudio> shared_;
  std::shared_ptr<std::atomic<uint32_t>> playout_rate_;
  std::mutex wanted_mu_;
  std::optional<std::string> wanted_speakers_;
  std::mutex id_mu_;
  uint64_t next_microphone_id_ = 0;
  std::shared_ptr<struct AudioThreadEnd> thread_end_;
  std::unique_ptr<AudioStatsThread> stats_;
};

}  // namespace zorv_call
