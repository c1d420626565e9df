#pragma once
// The sound device layer: lists microphones and speakers, reports each device's own default
// configuration and builds capture and render streams over it. Data and error callbacks run on
// the layer's own thread of each stream, never on the caller's.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_platform::audio {

enum class Direction { input, output };

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view format_name(SampleFormat f);

struct StreamConfig {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

struct DeviceError {
  enum class Kind {
    device_not_available,        // the device went away or is not there
    stream_device_gone,          // play or pause of a stream whose device went away
    stream_type_not_supported,   // e.g. an input configuration of a speakers device
    config_not_supported,
    invalid_argument,
    stream_id_overflow,
    backend_specific,
  };
  Kind kind = Kind::backend_specific;
  std::string description;  // the platform's own words, for backend_specific
  std::string text() const;
};

// One device as the layer lists it. `id` is the layer's handle; `name` what people see and
// choose by (nullopt when it cannot be read).
struct DeviceInfo {
  std::string id;
  std::optional<std::string> name;
  bool input = false;
  bool output = false;
};

// Interleaved samples handed to a data callback: read-only for capture, to be filled for render.
using InputBlock = std::variant<std::span<const float>, std::span<const int16_t>>;
using OutputBlock = std::variant<std::span<float>, std::span<int16_t>>;
using InputCallback = std::function<void(InputBlock)>;
using OutputCallback = std::function<void(OutputBlock)>;
using ErrorCallback = std::function<void(const DeviceError&)>;

// A built stream; playing from the start. Destroying it closes it and waits (bounded) for
// its thread.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, DeviceError> play() = 0;
  virtual std::expected<void, DeviceError> pause() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::expected<std::vector<DeviceInfo>, DeviceError> devices(Direction d) = 0;
  virtual std::optional<DeviceInfo> default_device(Direction d) = 0;
  virtual std::expected<StreamConfig, DeviceError> default_config(const DeviceInfo& dev, Direction d) = 0;
  virtual std::expected<std::unique_ptr<Stream>, DeviceError> build_input(const DeviceInfo& dev,
                                                                          const StreamConfig& cfg,
                                                                          InputCallback data,
                                                                          ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, DeviceError> build_output(const DeviceInfo& dev,
                                                                           const StreamConfig& cfg,
                                                                           OutputCallback data,
                                                                           ErrorCallback error) = 0;
};

}  // namespace zorv_platform::audio
