/*
 * Picks a sound device, opens it as a microphone or speaker stream and closes it again, or runs a
 * paced null thread in its place when devices are off. Captured samples go from the device's
 * callback through a MicrophoneResampler to the frame sender; the speakers' callback pulls the mix
 * out of SharedAudio through a PlayoutResampler. Failures while opening come back in the return
 * value, those of a running stream go to the audio thread as commands.
 */
#include "audio/device_streams.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/playout_path.h"
#include "livekit_ffi/audio_processing.h"
#include "zorv_rt/log.h"

namespace zorv_call {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::audio");
  return l;
}

// Once per stream: the first failure is reported to the audio thread, later ones only logged.
pa::ErrorCallback failure_reporter(CommandSender commands, const char* what, std::optional<uint64_t> microphone) {
  // The flag is shared, so copies of the callback still report once between them. exchange returns
  // the old value: the first error gets false and goes on, later ones get true and stop after the
  // log line.
  auto latch = std::make_shared<std::atomic<bool>>(false);
  return [commands = std::move(commands), what, microphone, latch](const pa::DeviceError& e) {
    log()->warn("the {} failed: {}", what, e.text());
    if (latch->exchange(true)) return;
    if (microphone)
      commands.send(cmd::MicrophoneFailed{*microphone});
    else
      commands.send(cmd::SpeakersFailed{});
  };
}

std::string name_or_empty(const pa::DeviceInfo& d) { return d.name.value_or(""); }

}  // namespace

std::chrono::milliseconds DeviceStream::close_limit{2000};

// Closing may block inside the sound system, so it runs on a detached thread and the destructor
// waits for it at most close_limit. After a timeout that thread owns the stream alone and finishes
// whenever the device lets go.
DeviceStream::~DeviceStream() {
  if (device) {
    struct Closed {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    // Held by both sides: after a timeout the destructor returns, and the closing thread still
    // needs the mutex and the flag.
    auto closed = std::make_shared<Closed>();
    auto close = [closed](std::unique_ptr<pa::Stream> s) {
      (void)s->pause();
      // Destroyed before done is set, so done means the stream is gone, not just paused.
      s.reset();
      std::lock_guard lock(closed->mu);
      closed->done = true;
      closed->cv.notify_all();
    };
    try {
      std::thread(close, std::move(device)).detach();
      std::unique_lock lock(closed->mu);
      if (!closed->cv.wait_for(lock, close_limit, [&] { return closed->done; }))
        log()->warn("a sound device did not close in time: left to close on its own");
    } catch (const std::system_error&) {
      // No thread for it: close here.
      if (device) close(std::move(device));
    }
  }
  null.reset();
}

// A name that is not listed, or a list that cannot be read, gives the default device, so the
// result may be another one than wanted. Of two devices with the same name the first listed wins.
std::optional<pa::DeviceInfo> choose_device(const Devices& d, pa::Direction dir, const std::optional<std::string>& wanted) {
  if (!d.host) return std::nullopt;
  auto fallback = d.host->default_device(dir);
  if (!wanted) return fallback;
  auto list = d.host->devices(dir);
  if (!list) return fallback;
  for (auto& dev : *list)
    if (dev.name && *dev.name == *wanted) return dev;
  return fallback;
}

static std::optional<std::string> device_text(const Devices& d, pa::Direction dir, const std::optional<std::string>& wanted) {
  if (!d.use) return std::string("null");
  auto dev = choose_device(d, dir, wanted);
  if (!dev) return std::nullopt;
  return dev->name;
}

std::optional<std::string> microphone_device_text(const Devices& d, const std::optional<std::string>& wanted) {
  return device_text(d, pa::Direction::input, wanted);
}
std::optional<std::string> speakers_device_text(const Devices& d, const std::optional<std::string>& wanted) {
  return device_text(d, pa::Direction::output, wanted);
}

// Unlike choose_device, this does not fall back to the default; a list that cannot be read counts
// as absent.
bool device_present(const Devices& d, pa::Direction dir, const std::string& name) {
  if (!d.host) return false;
  auto list = d.host->devices(dir);
  if (!list) return false;
  for (auto& dev : *list)
    if (dev.name && *dev.name == name) return true;
  return false;
}

std::expected<MicrophoneStream, std::string> open_microphone_stream(const Devices& d,
                                                                    const std::optional<std::string>& wanted,
                                                                    FrameSender frames, std::optional<uint32_t> rate,
                                                                    uint64_t id, CommandSender commands) {
  if (!d.use) {
    uint32_t delivered = rate.value_or(48000);
    auto resampler = std::make_shared<MicrophoneResampler>(48000, delivered, std::move(frames));
    // Each 10 ms step pushes 480 zeros, which makes 48000 a second. With a rate of 16000 the
    // resampler gives one sample for every three, so one chunk of 160 per step.
    auto thread = pa::PacedThread::start("zorv-null-microphone", [resampler] {
      for (int i = 0; i < 480; ++i) resampler->push(0);
    });
    if (!thread) return std::unexpected(std::string("the stand-in microphone could not be started"));
    MicrophoneStream m;
    m.stream.null = std::move(thread);
    m.rate = delivered;
    return m;
  }
  auto dev = choose_device(d, pa::Direction::input, wanted);
  if (!dev) return std::unexpected(std::string("NotFoundError"));
  auto cfg = d.host->default_config(*dev, pa::Direction::input);
  if (!cfg) return std::unexpected(cfg.error().text());
  log()->info("the microphone is {}: {} samples a second, {} channels, {}", name_or_empty(*dev), cfg->rate,
              cfg->channels, pa::format_name(cfg->format));
  uint32_t delivered = rate.value_or(cfg->rate);
  auto resampler = std::make_shared<MicrophoneResampler>(cfg->rate, delivered, std::move(frames));
  unsigned channels = std::max<unsigned>(1, cfg->channels);
  pa::InputCallback data;
  if (cfg->format == pa::SampleFormat::F32 || cfg->format == pa::SampleFormat::I16) {
    data = [resampler, channels](pa::InputBlock block) {
      if (auto* f = std::get_if<std::span<const float>>(&block)) fold_f32(*resampler, *f, channels);
      else fold_i16(*resampler, std::get<std::span<const int16_t>>(block), channels);
    };
  } else {
    return std::unexpected("the microphone delivers " + std::string(pa::format_name(cfg->format)) +
                           ", which is not taken");
  }
  auto built = d.host->build_input(*dev, *cfg, std::move(data), failure_reporter(std::move(commands), "microphone", id));
  if (!built) {
    // A device that vanished between choosing and building gives the same text as having no device
    // at all.
    if (built.error().kind == pa::DeviceError::Kind::device_not_available) return std::unexpected(std::string("NotFoundError"));
    return std::unexpected(built.error().text());
  }
  if (auto p = (*built)->play(); !p) return std::unexpected(p.error().text());
  MicrophoneStream m;
  m.stream.device = std::move(*built);
  m.rate = delivered;
  return m;
}

std::optional<SpeakerStream> open_speaker_stream(const Devices& d, std::shared_ptr<SharedAudio> shared,
                                                 const std::optional<std::string>& wanted,
                                                 std::optional<uint32_t> rate, CommandSender commands) {
  if (!d.use) {
    auto resampler = std::make_shared<PlayoutResampler>();
    // Mix samples used per speaker sample: a rate of 24000 gives 0.5, so a step of 480 takes 240
    // from the mix.
    resampler->ratio = rate ? static_cast<double>(*rate) / 48000.0 : 1.0;
    auto thread = pa::PacedThread::start("zorv-null-speakers", [resampler, shared] {
      // The sound is thrown away, but pulling it keeps the players' queues draining and the echo
      // chunks coming, as real speakers would.
      render_discard(*resampler, *shared, 480);
    });
    if (!thread) return std::nullopt;
    SpeakerStream s;
    s.stream.null = std::move(thread);
    s.rate = 48000;
    return s;
  }
  auto dev = choose_device(d, pa::Direction::output, wanted);
  if (!dev) return std::nullopt;
  auto cfg = d.host->default_config(*dev, pa::Direction::output);
  if (!cfg) return std::nullopt;
  log()->info("the speakers are {}: {} samples a second, {} channels, {}", name_or_empty(*dev), cfg->rate,
              cfg->channels, pa::format_name(cfg->format));
  auto resampler = std::make_shared<PlayoutResampler>();
  // A mix at 48000 on a device at 44100 gives about 1.088 mix samples per device sample; without a
  // rate the ratio is 1. The divisor 1 stands in for a device rate of 0, which cannot be divided
  // by.
  resampler->ratio = static_cast<double>(rate.value_or(cfg->rate)) / (cfg->rate == 0 ? 1 : cfg->rate);
  unsigned channels = std::max<unsigned>(1, cfg->channels);
  if (cfg->format != pa::SampleFormat::F32 && cfg->format != pa::SampleFormat::I16) {
    log()->warn("the speakers want {}, which is not played", pa::format_name(cfg->format));
    return std::nullopt;
  }
  // The render functions hold the SharedAudio lock for the whole block, so code that keeps that
  // lock for long delays the speakers.
  pa::OutputCallback data = [resampler, shared, channels](pa::OutputBlock block) {
    if (auto* f = std::get_if<std::span<float>>(&block)) render_f32(*resampler, *shared, *f, channels);
    else render_i16(*resampler, *shared, std::get<std::span<int16_t>>(block), channels);
  };
  auto built = d.host->build_output(*dev, *cfg, std::move(data), failure_reporter(std::move(commands), "speakers", std::nullopt));
  if (!built) return std::nullopt;
  if (!(*built)->play()) return std::nullopt;
  SpeakerStream s;
  s.stream.device = std::move(*built);
  s.rate = cfg->rate;
  return s;
}

std::optional<std::string> pause_microphone_stream(MicrophoneStream& m) {
  if (m.stream.null) {
    m.stream.null->set_on(false);
    return std::nullopt;
  }
  if (m.stream.device)
    if (auto r = m.stream.device->pause(); !r) return r.error().text();
  return std::nullopt;
}

std::optional<std::string> resume_microphone_stream(MicrophoneStream& m) {
  if (m.stream.null) {
    m.stream.null->set_on(true);
    return std::nullopt;
  }
  if (m.stream.device)
    if (auto r = m.stream.device->play(); !r) return r.error().text();
  return std::nullopt;
}

std::unique_ptr<livekit_ffi::AudioProcessingModule> make_processing_module(bool gain_control, bool noise_suppression) {
  return livekit_ffi::create_apm(true, gain_control, true, noise_suppression);
}

// Swaps in a fresh module with the record's two settings. The two locks are taken one after the
// other, never together, and the copied shared_ptr keeps the holder alive in between.
void renew_processing_module(SharedAudio& shared) {
  std::shared_ptr<ProcessingHolder> holder;
  {
    std::lock_guard lock(shared.mu);
    holder = shared.state.processing;
  }
  bool gain, noise;
  {
    std::lock_guard lock(holder->mu);
    if (!holder->record) return;
    gain = holder->record->gain_control;
    noise = holder->record->noise_suppression;
  }
  auto module = make_processing_module(gain, noise);  // made outside the lock the pump takes
  // Declared outside the locked block, so the old module is destroyed after the lock is released
  // and the pump does not wait for that.
  std::unique_ptr<livekit_ffi::AudioProcessingModule> old;
  {
    std::lock_guard lock(holder->mu);
    // The record may have gone while the module was being made; the new module is then dropped.
    if (!holder->record) return;
    old = std::exchange(holder->record->module, std::move(module));
    ++holder->record->generation;
  }
}

}  // namespace zorv_call
