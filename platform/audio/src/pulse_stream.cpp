/*
 * Plays or records float samples through a PulseAudio stream with its own connection and main-loop
 * thread. open_pulse_stream() checks the config, then open() connects, makes the stream and waits
 * for on_state() to report it ready. The loop's thread calls the data callbacks through on_read()
 * and on_write(), and err_ if a running stream fails. Those callbacks run with the loop's lock
 * held, so they must return promptly and must not call play() or pause(), which wait for that same
 * thread.
 */
#include "pulse_stream.h"

#include <atomic>
#include <vector>

#include "zorv_platform/audio/pulse_loop.h"
#include "zorv_platform/audio/pulse_wait.h"

namespace zorv_platform::audio::detail {

namespace {

class PulseStream : public Stream {
 public:
  PulseStream(std::chrono::milliseconds limit, Direction dir, uint16_t channels, InputCallback in, OutputCallback out,
              ErrorCallback err)
      : limit_(limit), dir_(dir), channels_(channels), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

  ~PulseStream() override {
    // stream_ is null when open() failed before making it; loop_ then cleans up alone.
    if (stream_) {
      PulseLoop::Lock lock(loop_.loop());
      closing_ = true;
      // Cleared before the disconnect, whose state change would otherwise call into an object
      // being destroyed.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // loop_ goes last: its destructor stops and joins the main-loop thread.
  }

  std::expected<void, DeviceError> open(const std::string& client_name, const std::string& device,
                                        const StreamConfig& cfg) {
    if (auto r = loop_.connect(client_name, limit_); !r) return r;
    loop_.run_at_sound_priority();  // its thread fills and empties the device's blocks
    auto ready = std::make_shared<Completion>();
    {
      PulseLoop::Lock lock(loop_.loop());
      pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, cfg.rate, static_cast<uint8_t>(cfg.channels)};
      if (!pa_sample_spec_valid(&ss))
        return std::unexpected(DeviceError{DeviceError::Kind::config_not_supported, {}});
      stream_ = pa_stream_new(loop_.context(), dir_ == Direction::input ? "microphone" : "speakers", &ss, nullptr);
      if (!stream_) return std::unexpected(loop_.last_error("making the stream"));
      ready_ = ready;
      // Callbacks are set before connecting so that no state change is missed.
      pa_stream_set_state_callback(stream_, on_state, this);
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                  PA_STREAM_AUTO_TIMING_UPDATE);
      // At 48000 Hz stereo a frame is 8 bytes, so 10 ms is 480 frames or 3840 bytes: recording
      // asks for blocks of that size, playback for a buffer of 15360 bytes, 40 ms.
      uint32_t ten_ms = static_cast<uint32_t>(pa_usec_to_bytes(10000, &ss));
      pa_buffer_attr attr{};
      // The value -1 leaves a setting to the server.
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.prebuf = static_cast<uint32_t>(-1);
      int rc;
      if (dir_ == Direction::input) {
        attr.fragsize = ten_ms;
        attr.tlength = attr.minreq = static_cast<uint32_t>(-1);
        pa_stream_set_read_callback(stream_, on_read, this);
        rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
      } else {
        attr.tlength = 4 * ten_ms;
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        pa_stream_set_write_callback(stream_, on_write, this);
        rc = pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
      }
      if (rc < 0) return std::unexpected(loop_.last_error("connecting the stream"));
    }
    // Waits outside the block above because on_state() cannot be dispatched while this thread
    // holds the lock.
    if (!ready->wait(limit_)) {
      PulseLoop::Lock lock(loop_.loop());
      if (pa_context_errno(loop_.context()) == PA_ERR_NOENTITY)
        return std::unexpected(DeviceError{DeviceError::Kind::device_not_available, {}});
      return std::unexpected(loop_.last_error("the stream did not start"));
    }
    return {};
  }

  std::expected<void, DeviceError> play() override { return cork(false); }
  std::expected<void, DeviceError> pause() override { return cork(true); }

 private:
  std::expected<void, DeviceError> cork(bool on) {
    // A stream runs as soon as it is open, so corked_ starts false and a first play() returns at
    // once. corked_ changes only on success, so a failed call can be repeated.
    if (on == corked_) return {};
    auto done = std::make_shared<Completion>();
    {
      PulseLoop::Lock lock(loop_.loop());
      if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return std::unexpected(DeviceError{DeviceError::Kind::stream_device_gone, {}});
      // An operation cancelled with its stream never calls back: the stream keeps the
      // completion alive instead of the callback's userdata.
      auto* op = pa_stream_cork(stream_, on ? 1 : 0, on_success, done.get());
      if (!op) return std::unexpected(loop_.last_error("pausing or playing"));
      pa_operation_unref(op);
      ops_.push_back(done);
    }
    bool ok = done->wait(limit_);
    // After a timeout the entry stays in ops_, because on_success() may still come and write
    // through the raw pointer it was given.
    if (done->finished()) {
      PulseLoop::Lock lock(loop_.loop());
      std::erase(ops_, done);
    }
    if (!ok) {
      PulseLoop::Lock lock(loop_.loop());
      if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return std::unexpected(DeviceError{DeviceError::Kind::stream_device_gone, {}});
      return std::unexpected(loop_.last_error("pausing or playing"));
    }
    corked_ = on;
    return {};
  }

  static void on_success(pa_stream*, int success, void* userdata) {
    static_cast<Completion*>(userdata)->finish(success != 0);
  }

  static void on_state(pa_stream* s, void* self_) {
    auto* self = static_cast<PulseStream*>(self_);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        if (self->ready_) self->ready_->finish(true), self->ready_.reset();
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        // While ready_ is set, open() is still waiting and reports the failure itself; err_ is for
        // a stream that was already running.
        if (self->ready_) {
          self->ready_->finish(false);
          self->ready_.reset();
        } else if (!self->closing_ && self->err_) {
          // Tied to its device, a stream fails when the device goes away.
          self->err_(DeviceError{DeviceError::Kind::stream_device_gone, {}});
        }
        break;
      default: break;
    }
  }

  static void on_read(pa_stream* s, size_t, void* self_) {
    auto* self = static_cast<PulseStream*>(self_);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      // No bytes means an empty buffer, which has nothing to drop.
      if (bytes == 0) return;
      if (data) {
        std::span<const float> block(static_cast<const float*>(data), bytes / sizeof(float));
        self->in_(InputBlock(block));
      } else {
        // A hole: silence keeps the timing.
        std::vector<float> zeros(bytes / sizeof(float));
        self->in_(InputBlock(std::span<const float>(zeros)));
      }
      // Needed after a hole too, or the next peek would return the same piece. It also ends the
      // life of the data pointer, so in_ must not keep the block.
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, size_t bytes, void* self_) {
    auto* self = static_cast<PulseStream*>(self_);
    size_t frame = sizeof(float) * self->channels_;
    // Whole frames only: with 2 channels, 3844 bytes become 3840.
    bytes -= bytes % frame;
    if (bytes == 0) return;
    void* buf = nullptr;
    if (pa_stream_begin_write(s, &buf, &bytes) < 0 || !buf) return;
    // pa_stream_begin_write() may have changed the size, so it is rounded again.
    bytes -= bytes % frame;
    std::span<float> block(static_cast<float*>(buf), bytes / sizeof(float));
    self->out_(OutputBlock(block));
    // Sends the whole block, so out_ has to fill every sample; nothing here clears the buffer
    // first.
    pa_stream_write(s, buf, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  // Must stay the first member: members are destroyed in reverse order, which is what makes loop_
  // go last.
  PulseLoop loop_;
  pa_stream* stream_ = nullptr;
  std::chrono::milliseconds limit_;
  Direction dir_;
  uint16_t channels_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback err_;
  std::shared_ptr<Completion> ready_;
  std::vector<std::shared_ptr<Completion>> ops_;  // under the loop's lock
  bool closing_ = false;
  bool corked_ = false;  // the caller's thread only
};

}  // namespace

std::expected<std::unique_ptr<Stream>, DeviceError> open_pulse_stream(const std::string& client_name,
                                                                       std::chrono::milliseconds limit,
                                                                       const std::string& device, Direction dir,
                                                                       const StreamConfig& cfg, InputCallback input,
                                                                       OutputCallback output, ErrorCallback error) {
  // Zero channels would make the frame size in on_write() zero and its modulo undefined.
  if (cfg.format != SampleFormat::F32 || cfg.channels == 0)
    return std::unexpected(DeviceError{DeviceError::Kind::config_not_supported, {}});
  auto s = std::make_unique<PulseStream>(limit, dir, cfg.channels, std::move(input), std::move(output), std::move(error));
  if (auto r = s->open(client_name, device, cfg); !r) return std::unexpected(r.error());
  return s;
}

}  // namespace zorv_platform::audio::detail
