/*
 * Carries microphone frames one at a time from a channel to a native audio source, in a coroutine
 * that runs until the channel closes or the source refuses a frame. Each pass skips a backlog,
 * gathers the waiting playback frames, runs echo reference and voice through the processing
 * module, applies the gain, stores the level and hands the frame over. The module is reached under
 * its holder's mutex and may be absent; frames then go on unprocessed. Gain, level and mute flag
 * are atomics shared with the session.
 */
#include "session/microphone_pump.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zorv_rt/log.h"
#include "zorv_rt/notify.h"

namespace zorv_call::session {
namespace {

constexpr size_t kBehind = 9;  // frames waiting that count as a backlog
constexpr size_t kKept = 5;    // taking goes on while this many wait
constexpr auto kEchoGap = std::chrono::milliseconds(200);

auto& log() {
  static auto logger = zorv_rt::logger("zorv_call::session");
  return logger;
}

}  // namespace

size_t trim_backlog(zorv_rt::mpsc::UnboundedReceiver<AudioChunk>& frames, AudioChunk& current, std::string_view name) {
  if (frames.len() < kBehind) return 0;
  size_t dropped = 0;
  // With 9 waiting, five are taken (at 9, 8, 7, 6 and 5) and 4 stay. The fifth becomes `current`,
  // so the old `current` and the first four are lost.
  while (frames.len() >= kKept) {
    auto next = frames.try_recv();
    if (!next) break;
    current = std::move(*next);
    ++dropped;
  }
  log()->debug("{} was behind: {} hundredths of a second left out", name, dropped);
  return dropped;
}

float apply_gain_and_level(std::span<int16_t> samples, float gain) {
  double sum = 0;
  const bool scale = gain != 1.0f;
  for (auto& s : samples) {
    // Clamping comes before the cast because converting an out-of-range float to int16_t is
    // undefined: 20000 at gain 2 gives 40000 and is stored as 32767.
    if (scale) s = static_cast<int16_t>(std::clamp(static_cast<float>(s) * gain, -32768.0f, 32767.0f));
    double x = s / 32767.0;
    sum += x * x;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<size_t>(samples.size(), 1))));
}

void MicrophoneFrameStep::run(AudioChunk& frame, std::vector<AudioChunk> played, zorv_rt::Instant now) {
  // A gap that cannot be computed (a clock that went back) counts as within the limit.
  bool feed = previous_ && (now < *previous_ || now - *previous_ <= kEchoGap);
  // Noted before the early return below, so the gap is measured between frames even while no
  // module is set. The first frame has no predecessor and feeds no echo.
  previous_ = now;
  if (!feed) played.clear();
  // Held for the whole pass: the session empties the record under this mutex, so the module cannot
  // go while it is in use.
  std::lock_guard lock(shared_.processing->mu);
  if (!shared_.processing->record || !shared_.processing->record->module) return;
  const auto& module = *shared_.processing->record->module;
  const size_t echo_chunk = shared_.playback_rate / 100;
  for (auto& echo : played) {
    // At 48000 Hz a chunk is 480 samples; a shorter rest is not fed. The check for 0 keeps a rate
    // below 100 from looping forever.
    for (size_t at = 0; echo_chunk > 0 && at + echo_chunk <= echo.size(); at += echo_chunk) {
      std::span<int16_t> chunk(echo.data() + at, echo_chunk);
      if (module.process_reverse_stream(chunk, chunk, static_cast<int32_t>(shared_.playback_rate), 1) != 0) break;
    }
    ++echo_fed_;
  }
  // A frame of another length is not processed; the source refuses it afterwards.
  if (frame.size() == rate_ / 100) module.process_stream(frame, frame, static_cast<int32_t>(rate_), 1);
}

boost::asio::awaitable<bool> capture_into(const PumpSource& source, std::span<const int16_t> samples, uint32_t rate,
                                          uint32_t channels) {
  if (rate != source.rate || channels != source.channels || channels == 0) co_return false;
  if (source.queue_samples == 0) {
    if (samples.size() % channels != 0) co_return false;
    size_t per_channel = samples.size() / channels;
    if (per_channel != source.rate / 100) co_return false;
    co_return source.source->capture_frame(samples, rate, channels, per_channel, nullptr, nullptr);
  }
  // A queued source calls back once the piece has drained; the next piece waits for it.
  auto drained = std::make_shared<zorv_rt::Notify>();
  auto on_drained = [](const void* context) {
    static_cast<zorv_rt::Notify*>(const_cast<void*>(context))->notify_one();
  };
  // Rounded down to whole channels, but at least one sample for each: with 2 channels a queue of 5
  // gives 4, and a queue of 1 gives 2, where a step of 0 would never end.
  const size_t piece = std::max<size_t>(source.queue_samples / channels * channels, channels);
  for (size_t at = 0; at < samples.size(); at += piece) {
    auto part = samples.subspan(at, std::min(piece, samples.size() - at));
    if (!source.source->capture_frame(part, rate, channels, part.size() / channels, drained.get(), on_drained))
      co_return false;
    co_await drained->wait();
  }
  co_return true;
}

boost::asio::awaitable<void> microphone_pump(PumpShared shared, PumpSource source, uint32_t microphone_rate,
                                             zorv_rt::mpsc::UnboundedReceiver<AudioChunk> frames,
                                             zorv_rt::mpsc::Receiver<AudioChunk> played, PumpRefused on_refused) {
  MicrophoneFrameStep step(shared, microphone_rate);
  auto& clock = zorv_rt::Handle::current().clock();
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) co_return;
    trim_backlog(frames, *frame, "the microphone");
    // Emptied at each pass, even when the step then discards the echo, so old playback does not
    // pile up as a later reference.
    std::vector<AudioChunk> echo;
    while (auto e = played.try_recv()) echo.push_back(std::move(*e));
    step.run(*frame, std::move(echo), clock.now());
    float gain = shared.levels->gain.load(std::memory_order_relaxed);
    const float level = apply_gain_and_level(*frame, gain);
    shared.levels->level.store(shared.levels->muted.load(std::memory_order_relaxed) ? 0.0f : level,
                               std::memory_order_relaxed);
    if (!co_await capture_into(source, *frame, microphone_rate, 1)) {
      // A microphone that looks on while nothing is sent is worse than one that is off: say so.
      auto why = fmt::format("the microphone's sound was refused ({} samples at {} Hz)", frame->size(),
                             microphone_rate);
      log()->warn("{}: the microphone is taken down", why);
      if (on_refused) on_refused(std::move(why));
      co_return;
    }
  }
}

void spawn_microphone_pump(zorv_rt::Handle rt, PumpShared shared, PumpSource source, uint32_t microphone_rate,
                           zorv_rt::mpsc::UnboundedReceiver<AudioChunk> frames,
                           zorv_rt::mpsc::Receiver<AudioChunk> played, PumpRefused on_refused) {
  // The coroutine takes its arguments by value since it outlives this call.
  std::move(rt.spawn(microphone_pump(std::move(shared), std::move(source), microphone_rate, std::move(frames),
                                     std::move(played), std::move(on_refused)),
                     "microphone pump"))
      .detach();
}

}  // namespace zorv_call::session
