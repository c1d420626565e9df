#include "zorv_platform/audio/fake_host.h"

#include <thread>

namespace zorv_platform::audio {

namespace {

DeviceInfo info_of(const FakeHost::Device& d) { return {d.id, d.name, d.input.has_value(), d.output.has_value()}; }

class FakeStream : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeHost> host, std::shared_ptr<FakeHost::StreamState> st, std::mutex& mu,
             const std::optional<DeviceError>& play_error, std::chrono::milliseconds close_delay)
      : host_(std::move(host)), st_(std::move(st)), mu_(mu), play_error_(play_error), close_delay_(close_delay) {}
  ~FakeStream() override {
    if (close_delay_.count() > 0) std::this_thread::sleep_for(close_delay_);
    std::lock_guard lock(mu_);
    st_->closed = true;
    st_->playing = false;
  }
  std::expected<void, DeviceError> play() override {
    std::lock_guard lock(mu_);
    if (play_error_) return std::unexpected(*play_error_);
    st_->playing = true;
    return {};
  }
  std::expected<void, DeviceError> pause() override {
    std::lock_guard lock(mu_);
    st_->playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeHost> host_;  // owns mu_ and play_error_
  std::shared_ptr<FakeHost::StreamState> st_;
  std::mutex& mu_;
  const std::optional<DeviceError>& play_error_;
  std::chrono::milliseconds close_delay_;
};

}  // namespace

void FakeHost::set_devices(std::vector<Device> devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}
void FakeHost::set_default(Direction d, std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  (d == Direction::input ? default_input_ : default_output_) = std::move(id);
}
void FakeHost::set_listing_fails(bool fails) {
  std::lock_guard lock(mu_);
  listing_fails_ = fails;
}
void FakeHost::set_build_error(std::optional<DeviceError> e) {
  std::lock_guard lock(mu_);
  build_error_ = std::move(e);
}
void FakeHost::set_play_error(std::optional<DeviceError> e) {
  std::lock_guard lock(mu_);
  play_error_ = std::move(e);
}
void FakeHost::set_build_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  build_delay_ = d;
}
void FakeHost::set_close_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  *close_delay_ = d;
}

std::vector<std::shared_ptr<FakeHost::StreamState>> FakeHost::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}
std::shared_ptr<FakeHost::StreamState> FakeHost::last_stream(Direction d) const {
  std::lock_guard lock(mu_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
    if ((*it)->direction == d) return *it;
  return nullptr;
}
int FakeHost::open_streams(Direction d) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& s : streams_) n += s->direction == d && !s->closed;
  return n;
}

void FakeHost::push(StreamState& s, std::span<const float> samples) { s.input(InputBlock(samples)); }
void FakeHost::push(StreamState& s, std::span<const int16_t> samples) { s.input(InputBlock(samples)); }
std::vector<float> FakeHost::pull(StreamState& s, size_t frames) {
  std::vector<float> out(frames * s.config.channels);
  s.output(OutputBlock(std::span<float>(out)));
  return out;
}
void FakeHost::fail(StreamState& s, const DeviceError& e) { s.error(e); }

std::expected<std::vector<DeviceInfo>, DeviceError> FakeHost::devices(Direction d) {
  std::lock_guard lock(mu_);
  if (listing_fails_) return std::unexpected(DeviceError{DeviceError::Kind::backend_specific, "listing fails"});
  std::vector<DeviceInfo> out;
  for (auto& dev : devices_)
    if (d == Direction::input ? dev.input.has_value() : dev.output.has_value()) out.push_back(info_of(dev));
  return out;
}

std::optional<DeviceInfo> FakeHost::default_device(Direction d) {
  std::lock_guard lock(mu_);
  auto& id = d == Direction::input ? default_input_ : default_output_;
  if (!id) return std::nullopt;
  for (auto& dev : devices_)
    if (dev.id == *id) return info_of(dev);
  return std::nullopt;
}

std::expected<StreamConfig, DeviceError> FakeHost::default_config(const DeviceInfo& info, Direction d) {
  std::lock_guard lock(mu_);
  for (auto& dev : devices_) {
    if (dev.id != info.id) continue;
    auto& cfg = d == Direction::input ? dev.input : dev.output;
    if (!cfg) return std::unexpected(DeviceError{DeviceError::Kind::stream_type_not_supported, {}});
    return *cfg;
  }
  return std::unexpected(DeviceError{DeviceError::Kind::device_not_available, {}});
}

std::expected<std::unique_ptr<Stream>, DeviceError> FakeHost::build(std::shared_ptr<StreamState> st) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = build_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  if (build_error_) return std::unexpected(*build_error_);
  bool present = false;
  for (auto& dev : devices_) present |= dev.id == st->device_id;
  if (!present) return std::unexpected(DeviceError{DeviceError::Kind::device_not_available, {}});
  streams_.push_back(st);
  return std::make_unique<FakeStream>(shared_from_this(), st, mu_, play_error_, *close_delay_);
}

std::expected<std::unique_ptr<Stream>, DeviceError> FakeHost::build_input(const DeviceInfo& dev, const StreamConfig& cfg,
                                                                          InputCallback data, ErrorCallback error) {
  auto st = std::make_shared<StreamState>();
  st->device_id = dev.id;
  st->direction = Direction::input;
  st->config = cfg;
  st->input = std::move(data);
  st->error = std::move(error);
  return build(std::move(st));
}

std::expected<std::unique_ptr<Stream>, DeviceError> FakeHost::build_output(const DeviceInfo& dev, const StreamConfig& cfg,
                                                                           OutputCallback data, ErrorCallback error) {
  auto st = std::make_shared<StreamState>();
  st->device_id = dev.id;
  st->direction = Direction::output;
  st->config = cfg;
  st->output = std::move(data);
  st->error = std::move(error);
  return build(std::move(st));
}

}  // namespace zorv_platform::audio
