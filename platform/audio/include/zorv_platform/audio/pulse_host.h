#pragma once
// The device layer over PulseAudio: sinks are the speakers, sources (monitors included) the
// microphones; a device's name is its description. The server's sink, source and server events
// keep a snapshot of the devices and the defaults; a question about them refreshes it first.
// Every stream runs on its own threaded main loop; every wait on the server has a time limit.
#include <chrono>
#include <memory>

#include "zorv_platform/audio/device_layer.h"

namespace zorv_platform::audio {

struct PulseOptions {
  std::string client_name = "zorv";
  std::chrono::milliseconds limit{5000};  // the longest any wait on the server may take
};

// Connects to the server named by the environment (PULSE_SERVER etc.); an error when it cannot.
std::expected<std::shared_ptr<Host>, DeviceError> connect_pulse(PulseOptions opts = {});

}  // namespace zorv_platform::audio
