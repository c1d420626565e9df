#pragma once
// The audio thread "zorv-audio": serves the engine's commands one at a time, owns the speakers
// and the open microphones, and after two idle seconds watches for devices that came back or a
// new system default, reopening what needs it. The sound itself never passes through here.
#include <chrono>
#include <future>
#include <memory>

#include "audio/audio_command.h"
#include "audio/device_streams.h"

namespace zorv_call {

struct AudioThreadOptions {
  std::chrono::milliseconds idle_watch{2000};  // idle time before the device watch runs
};

// Runs the thread's loop on the calling thread until the command channel closes. The initial
// playout rate goes to `first_answer`.
void run_audio_thread(Devices devices, std::shared_ptr<SharedAudio> shared, CommandReceiver commands,
                      CommandSender own, std::promise<uint32_t> first_answer, AudioThreadOptions opts);

}  // namespace zorv_call
