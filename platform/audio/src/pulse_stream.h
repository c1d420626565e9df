#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "zorv_platform/audio/device_layer.h"

namespace zorv_platform::audio::detail {

// A capture or render stream on its own main loop, tied to the device: when the device goes
// away the stream fails instead of moving elsewhere.
std::expected<std::unique_ptr<Stream>, DeviceError> open_pulse_stream(const std::string& client_name,
                                                                       std::chrono::milliseconds limit,
                                                                       const std::string& device, Direction dir,
                                                                       const StreamConfig& cfg, InputCallback input,
                                                                       OutputCallback output, ErrorCallback error);

}  // namespace zorv_platform::audio::detail
