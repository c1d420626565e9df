#pragma once
// A scriptable device layer for tests: devices, defaults and configurations are set by the test;
// the test drives the streams' callbacks itself (push capture blocks, pull render blocks, fail).
#include <chrono>
#include <mutex>

#include "zorv_platform/audio/device_layer.h"

namespace zorv_platform::audio {

// Made with std::make_shared: its streams keep it alive.
class FakeHost : public Host, public std::enable_shared_from_this<FakeHost> {
 public:
  struct Device {
    std::string id;
    std::optional<std::string> name;
    std::optional<StreamConfig> input;   // offered input configuration
    std::optional<StreamConfig> output;  // offered output configuration
  };
  struct StreamState {
    std::string device_id;
    Direction direction;
    StreamConfig config;
    InputCallback input;
    OutputCallback output;
    ErrorCallback error;
    bool playing = true;
    bool closed = false;
  };

  void set_devices(std::vector<Device> devices);
  void set_default(Direction d, std::optional<std::string> id);
  void set_listing_fails(bool fails);
  void set_build_error(std::optional<DeviceError> e);
  void set_play_error(std::optional<DeviceError> e);
  // Building a stream takes this long: a stuck device.
  void set_build_delay(std::chrono::milliseconds d);
  // Closing a stream takes this long: a device that does not let go.
  void set_close_delay(std::chrono::milliseconds d);

  std::vector<std::shared_ptr<StreamState>> streams() const;
  std::shared_ptr<StreamState> last_stream(Direction d) const;  // nullptr when none
  int open_streams(Direction d) const;

  static void push(StreamState& s, std::span<const float> samples);
  static void push(StreamState& s, std::span<const int16_t> samples);
  static std::vector<float> pull(StreamState& s, size_t frames);
  static void fail(StreamState& s, const DeviceError& e);

  std::expected<std::vector<DeviceInfo>, DeviceError> devices(Direction d) override;
  std::optional<DeviceInfo> default_device(Direction d) override;
  std::expected<StreamConfig, DeviceError> default_config(const DeviceInfo& dev, Direction d) override;
  std::expected<std::unique_ptr<Stream>, DeviceError> build_input(const DeviceInfo& dev, const StreamConfig& cfg,
                                                                  InputCallback data, ErrorCallback error) override;
  std::expected<std::unique_ptr<Stream>, DeviceError> build_output(const DeviceInfo& dev, const StreamConfig& cfg,
                                                                   OutputCallback data, ErrorCallback error) override;

 private:
  std::expected<std::unique_ptr<Stream>, DeviceError> build(std::shared_ptr<StreamState> st);
  mutable std::mutex mu_;
  std::vector<Device> devices_;
  std::optional<std::string> default_input_, default_output_;
  bool listing_fails_ = false;
  std::optional<DeviceError> build_error_, play_error_;
  std::chrono::milliseconds build_delay_{0};
  std::shared_ptr<std::chrono::milliseconds> close_delay_ = std::make_shared<std::chrono::milliseconds>(0);
  std::vector<std::shared_ptr<StreamState>> streams_;
};

}  // namespace zorv_platform::audio
