#pragma once
// What programs play, stream by stream, from PulseAudio: every playback stream (sink input) of
// the chosen programs is recorded through its own monitor, so nothing else on the same device
// is heard. Programs are chosen by process: one process and the processes it started, or every
// process but this program and the processes it started. New streams of the chosen programs are
// picked up as they appear. Samples are 16-bit stereo at 48000 Hz.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zorv_platform::loopback {

// Whether `pid` is `root` or one of its descendants (by the parent links of /proc).
bool in_process_tree(pid_t pid, pid_t root);

struct ProcessSoundOptions {
  std::optional<pid_t> process;  // none: every program but this one
  std::chrono::milliseconds limit{5000};
  std::string client_name = "zorv";
};

// Called on the layer's thread with one packet of interleaved samples of one recorded stream
// (streams are told apart by their key, the sink input's index).
using PacketCallback = std::function<void(uint32_t stream, std::span<const int16_t> samples)>;
// Called when a recorded stream ends (its program stopped playing).
using StreamEndCallback = std::function<void(uint32_t stream)>;

class ProcessSound {
 public:
  // Connects, lists the playback streams and starts recording the chosen ones; an error text
  // when the sound server cannot be reached.
  static std::expected<std::unique_ptr<ProcessSound>, std::string> start(ProcessSoundOptions opts,
                                                                          PacketCallback packets,
                                                                          StreamEndCallback ended);
  virtual ~ProcessSound() = default;
  // How many playback streams are being recorded now.
  virtual size_t streams() const = 0;
};

}  // namespace zorv_platform::loopback
