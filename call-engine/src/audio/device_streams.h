#pragma once
// Opening and closing the sound devices for the audio thread: the microphone as a capture stream
// delivering 10 ms chunks, the speakers as a render stream pulling the mix; or, without devices,
// the null microphone and null speakers paced in 10 ms steps.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_command.h"
#include "audio/shared_audio.h"
#include "zorv_platform/audio/device_layer.h"
#include "zorv_platform/audio/paced_thread.h"

namespace zorv_call {

namespace pa = zorv_platform::audio;

// What the device operations work on: the layer (none when no sound server could be reached)
// and whether devices are used at all.
struct Devices {
  std::shared_ptr<pa::Host> host;
  bool use = true;
};

// A device stream or a null device's thread; destroying it closes it. A device that does not
// let go within `close_limit` is left to close on its own: the audio thread goes on.
struct DeviceStream {
  static std::chrono::milliseconds close_limit;
  std::unique_ptr<pa::Stream> device;
  std::unique_ptr<pa::PacedThread> null;
  ~DeviceStream();
  DeviceStream() = default;
  DeviceStream(DeviceStream&&) = default;
  DeviceStream& operator=(DeviceStream&&) = default;
};

struct MicrophoneStream {
  DeviceStream stream;
  uint32_t rate = 0;
};

struct SpeakerStream {
  DeviceStream stream;
  uint32_t rate = 0;
};

std::optional<pa::DeviceInfo> choose_device(const Devices& d, pa::Direction dir, const std::optional<std::string>& wanted);
std::optional<std::string> microphone_device_text(const Devices& d, const std::optional<std::string>& wanted);
std::optional<std::string> speakers_device_text(const Devices& d, const std::optional<std::string>& wanted);
bool device_present(const Devices& d, pa::Direction dir, const std::string& name);

std::expected<MicrophoneStream, std::string> open_microphone_stream(const Devices& d,
                                                                    const std::optional<std::string>& wanted,
                                                                    FrameSender frames, std::optional<uint32_t> rate,
                                                                    uint64_t id, CommandSender commands);
std::optional<SpeakerStream> open_speaker_stream(const Devices& d, std::shared_ptr<SharedAudio> shared,
                                                 const std::optional<std::string>& wanted,
                                                 std::optional<uint32_t> rate, CommandSender commands);
std::optional<std::string> pause_microphone_stream(MicrophoneStream& m);
std::optional<std::string> resume_microphone_stream(MicrophoneStream& m);
void renew_processing_module(SharedAudio& shared);

// The audio processing module as the microphone uses it.
std::unique_ptr<livekit_ffi::AudioProcessingModule> make_processing_module(bool gain_control, bool noise_suppression);

}  // namespace zorv_call
