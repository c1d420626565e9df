// Audio sources (direct and queued), the audio sink's conversion and the audio track's sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection_factory.h"

namespace {

using namespace livekit_ffi;
using namespace std::chrono_literals;

// A copy of one callback's arguments. The samples are interleaved, so samples holds channels *
// frames values: 480 stereo frames make 960.
struct Delivery {
  std::vector<int16_t> samples;
  int sample_rate;
  size_t channels;
  size_t frames;
};

// What a library audio sink receives.
struct LibrarySink : webrtc::AudioTrackSinkInterface {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    EXPECT_EQ(bits, 16);
    const auto* s = static_cast<const int16_t*>(data);
    {
      // A queued source delivers from another thread, so the list is guarded. The lock ends before
      // the notification, letting the woken waiter take the mutex at once.
      std::lock_guard lock(mutex);
      deliveries.push_back({{s, s + channels * frames}, rate, channels, frames});
    }
    changed.notify_all();
  }
  // Waits until `pred` holds over the deliveries.
  template <class Pred>
  bool wait(Pred pred) {
    // The predicate runs with the mutex held and must not lock it again. If it never holds, the
    // wait gives up after 20 seconds and returns false.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return pred(deliveries); });
  }
};

// capture_frame takes a context pointer and a plain function, so call() casts the pointer back to
// its object. The counter is atomic because a pending completion can run on the delivery thread.
struct Completion {
  std::atomic<int> calls{0};
  static void call(const void* self) { ++static_cast<Completion*>(const_cast<void*>(self))->calls; }
};

TEST(AudioTrackSource, DirectSourceDeliversEachCaptureAtOnceAsGiven) {
  auto source = new_audio_track_source({.echo_cancellation = true}, 48000, 2, 0);
  EXPECT_EQ(source->rtc_source()->options().echo_cancellation, true);
  EXPECT_EQ(source->rtc_source()->options().noise_suppression, false);
  EXPECT_FALSE(source->rtc_source()->options().highpass_filter.has_value());
  LibrarySink sink;
  source->rtc_source()->AddSink(&sink);
  Completion done;
  std::vector<int16_t> samples(160, 7);
  // The trailing 0 above asks for no queue. The capture deliberately differs from the 48 kHz
  // stereo the source was made with, and the checks below expect its own rate and layout to arrive
  // unconverted.
  EXPECT_TRUE(source->capture_frame(samples, 16000, 1, 160, &done, &Completion::call));
  ASSERT_EQ(sink.deliveries.size(), 1u);  // synchronously, on this thread
  EXPECT_EQ(sink.deliveries[0].sample_rate, 16000);
  EXPECT_EQ(sink.deliveries[0].channels, 1u);
  EXPECT_EQ(sink.deliveries[0].frames, 160u);
  EXPECT_EQ(sink.deliveries[0].samples, samples);
  // A direct source leaves the completion uncalled; the true result is all the caller gets.
  EXPECT_EQ(done.calls.load(), 0);
  source->rtc_source()->RemoveSink(&sink);
  EXPECT_TRUE(source->capture_frame(samples, 16000, 1, 160, &done, &Completion::call));
  EXPECT_EQ(sink.deliveries.size(), 1u);
}

TEST(AudioTrackSource, QueuedSourceSendsSilenceWhenEmpty) {
  auto source = new_audio_track_source({}, 48000, 2, 100);
  LibrarySink sink;
  source->rtc_source()->AddSink(&sink);
  // Nothing is captured in this test, so these deliveries come from the source's own periodic
  // task.
  ASSERT_TRUE(sink.wait([](auto& d) { return d.size() >= 3; }));
  source->rtc_source()->RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  for (const auto& d : sink.deliveries) {
    EXPECT_EQ(d.sample_rate, 48000);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.frames, 480u);
    // 10 ms at 48 kHz are 480 frames, times two channels gives 960 zeros.
    EXPECT_EQ(d.samples, std::vector<int16_t>(960, 0));
  }
}

// 100 ms of queue at 48 kHz stereo: chunks of 960 samples, threshold 9,600, room up to 19,200.
TEST(AudioTrackSource, QueuedSourceRefusesBeyondRoomAndWhileACompletionIsPending) {
  auto source = new_audio_track_source({}, 48000, 2, 100);
  // No sink yet: the task drains into nobody, which makes the counts below lower bounds only
  // after a sink is added. Fill fast enough that the drain cannot matter: 10 ms per tick.
  Completion early, pending, refused;
  // 2,400 frames of two channels are 4,800 samples, half the threshold.
  std::vector<int16_t> fifty_ms(4800, 1);
  EXPECT_TRUE(source->capture_frame(fifty_ms, 48000, 2, 2400, &early, &Completion::call));
  EXPECT_EQ(early.calls.load(), 1);  // at most the threshold: called at once
  std::vector<int16_t> two_hundred_ms(19200, 2);
  // With the 4,800 samples already queued this would make 24,000, over the room of 19,200. It
  // relies on the first capture not having drained yet.
  EXPECT_FALSE(source->capture_frame(two_hundred_ms, 48000, 2, 9600, &refused, &Completion::call));
  std::vector<int16_t> hundred_ms(9600, 3);
  // If nothing has drained, 4,800 + 9,600 = 14,400 samples: within the room, yet above the
  // threshold, so the capture is taken and its completion has to wait.
  EXPECT_TRUE(source->capture_frame(hundred_ms, 48000, 2, 4800, &pending, &Completion::call));
  // Above the threshold now: the completion waits, and every capture is refused meanwhile.
  EXPECT_FALSE(source->capture_frame(std::vector<int16_t>(960, 4), 48000, 2, 480, &refused, &Completion::call));
  // Both refused captures share this counter. A refusal is reported by the return value alone,
  // never by the completion as well.
  EXPECT_EQ(refused.calls.load(), 0);

  LibrarySink sink;
  source->rtc_source()->AddSink(&sink);
  // The predicate ignores the deliveries and reads the completion's counter. It is evaluated again
  // on each delivery, so a completion that runs just after one notification is seen at the next.
  ASSERT_TRUE(sink.wait([&](auto&) { return pending.calls.load() == 1; }));
  // Drained to the threshold: captures are taken again.
  EXPECT_TRUE(source->capture_frame(std::vector<int16_t>(960, 5), 48000, 2, 480, &early, &Completion::call));
  source->rtc_source()->RemoveSink(&sink);
  EXPECT_EQ(pending.calls.load(), 1);
}

// The engine's completion usually captures the next frame at once: it runs outside the source's
// lock, so that does not deadlock, on the capturing thread and on the delivery thread alike.
TEST(AudioTrackSource, CompletionMayCaptureTheNextFrame) {
  // The completions are lambdas without captures, used as plain functions, so what they share has
  // to be static.
  static std::shared_ptr<AudioTrackSource> source;
  source = new_audio_track_source({}, 48000, 2, 20);  // threshold 1,920 samples
  static std::atomic<int> captured{0};
  static std::atomic<int> calls{0};
  // Statics keep their values when the test is repeated in one process, hence the reset.
  captured = 0;
  calls = 0;
  static const std::vector<int16_t> chunk(960, 9);
  AudioCompletion next = [](const void*) {
    ++calls;
    // The inner completion only counts and captures nothing, so the chain ends after one extra
    // frame. From 2,880 samples one chunk drains to 1,920 and `next` runs; its 960 bring the queue
    // back to 2,880, and the next chunk releases the inner completion. That gives two calls and
    // one capture.
    if (captured.load() < 4 && source->capture_frame(chunk, 48000, 2, 480, nullptr, +[](const void*) { ++calls; }))
      ++captured;
  };
  LibrarySink sink;
  source->rtc_source()->AddSink(&sink);
  ASSERT_TRUE(source->capture_frame(std::vector<int16_t>(2880, 9), 48000, 2, 1440, nullptr, next));  // above: pending
  ASSERT_TRUE(sink.wait([&](auto&) { return calls.load() >= 2; }));
  EXPECT_EQ(captured.load(), 1);
  source->rtc_source()->RemoveSink(&sink);
  // Without this the static would keep the source alive until the process exits.
  source.reset();
}

TEST(AudioTrackSource, QueuedAudioComesOutInOrderInTenMillisecondChunks) {
  auto source = new_audio_track_source({}, 16000, 1, 50);
  LibrarySink sink;
  std::vector<int16_t> ramp(800);
  // The ramp runs from 1 to 800 and holds no zero, so a chunk starting with 0 must be silence. At
  // 16 kHz mono it fills exactly five chunks of 160.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i + 1);
  // The sink goes on before the capture; otherwise the first chunks could drain with nobody
  // listening.
  source->rtc_source()->AddSink(&sink);
  ASSERT_TRUE(source->capture_frame(ramp, 16000, 1, 800, nullptr, nullptr));
  ASSERT_TRUE(sink.wait([](auto& d) {
    size_t sum = 0;
    for (auto& x : d) sum += x.samples[0] != 0;
    return sum >= 5;
  }));
  source->rtc_source()->RemoveSink(&sink);
  std::vector<int16_t> out;
  std::lock_guard lock(sink.mutex);
  for (auto& d : sink.deliveries) {
    EXPECT_EQ(d.frames, 160u);
    // Silent chunks before and after the ramp are left out, so the rest joined together must equal
    // the input, in order and without gaps.
    if (d.samples[0] != 0) out.insert(out.end(), d.samples.begin(), d.samples.end());
  }
  EXPECT_EQ(out, ramp);
}

struct EngineSink : webrtc_bridge::audio_track::ffi::AudioSink {
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  // Kept only to compare addresses; the memory belongs to the caller of on_data and is not read
  // through this pointer later.
  const int16_t* last_pointer = nullptr;
  void on_data(std::span<const int16_t> data, int32_t rate, uint32_t channels, uint32_t frames) override {
    std::lock_guard lock(mutex);
    last_pointer = data.data();
    deliveries.push_back({{data.begin(), data.end()}, rate, channels, frames});
  }
};

// The wrapper shares ownership of the events, so the test can keep its own pointer and read the
// deliveries.
std::shared_ptr<NativeAudioSink> sink_for(const std::shared_ptr<EngineSink>& events, int rate, int channels) {
  return new_native_audio_sink(std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(events), rate,
                               channels);
}

TEST(NativeAudioSink, ConvertsOnlyWhenRateOrChannelsDiffer) {
  auto events = std::make_shared<EngineSink>();
  auto sink = sink_for(events, 48000, 2);
  EXPECT_EQ(sink->NumPreferredChannels(), -1);

  std::vector<int16_t> stereo(960, 100);
  sink->OnData(stereo.data(), 16, 48000, 2, 480);
  ASSERT_EQ(events->deliveries.size(), 1u);
  // An equal address proves that no copy was made, which equal samples alone would not.
  EXPECT_EQ(events->last_pointer, stereo.data());  // handed through untouched
  EXPECT_EQ(events->deliveries[0].frames, 480u);

  std::vector<int16_t> mono(160, 1000);
  // Each call carries 10 ms, 160 frames at 16 kHz, and comes out as 480 frames at 48 kHz. Only the
  // last of the five is checked, because the resampler's first output has not settled.
  for (int i = 0; i < 5; ++i) sink->OnData(mono.data(), 16, 16000, 1, 160);
  const auto& d = events->deliveries.back();
  EXPECT_EQ(d.sample_rate, 48000);
  EXPECT_EQ(d.channels, 2u);
  EXPECT_EQ(d.frames, 480u);
  ASSERT_EQ(d.samples.size(), 960u);
  // A steady mono level reaches both channels at the same level once the resampler settled.
  EXPECT_NEAR(d.samples[500], 1000, 20);
  // Even and odd neighbours are the two channels of one frame, here frame 250.
  EXPECT_EQ(d.samples[500], d.samples[501]);

  // Stereo down to mono at another rate.
  auto mono_events = std::make_shared<EngineSink>();
  auto mono_sink = sink_for(mono_events, 16000, 1);
  sink->OnData(stereo.data(), 16, 48000, 2, 480);
  mono_sink->OnData(stereo.data(), 16, 48000, 2, 480);
  EXPECT_EQ(mono_events->deliveries.back().frames, 160u);
  EXPECT_EQ(mono_events->deliveries.back().samples.size(), 160u);
}

TEST(NativeAudioSinkDeathTest, OnlySixteenBitSamples) {
  auto sink = sink_for(std::make_shared<EngineSink>(), 48000, 2);
  std::vector<int16_t> samples(960);
  // A wrong sample width ends the process at a check instead of returning an error; the pattern
  // matches the condition printed by that check.
  EXPECT_DEATH(sink->OnData(samples.data(), 8, 48000, 2, 480), "16 == bits_per_sample");
}

TEST(AudioTrack, LocalTrackDeliversToItsSinksAndRemovesEveryEntry) {
  auto factory = create_default_peer_connection_factory();
  // A queue of 0 makes the source direct, so each capture has reached the sinks by the time
  // capture_frame returns.
  auto source = new_audio_track_source({}, 48000, 2, 0);
  auto track = std::static_pointer_cast<AudioTrack>(factory->create_audio_track("microphone", source));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->kind(), "audio");
  EXPECT_EQ(track->id(), "microphone");
  EXPECT_TRUE(track->enabled());

  auto events = std::make_shared<EngineSink>();
  auto sink = sink_for(events, 48000, 2);
  track->add_sink(sink);
  // Added twice on purpose: the single remove_sink below has to drop both entries.
  track->add_sink(sink);
  std::vector<int16_t> samples(960, 42);
  ASSERT_TRUE(source->capture_frame(samples, 48000, 2, 480, nullptr, nullptr));
  {
    std::lock_guard lock(events->mutex);
    ASSERT_FALSE(events->deliveries.empty());
    EXPECT_EQ(events->deliveries.back().samples, samples);
  }
  track->remove_sink(sink);
  const size_t before = events->deliveries.size();
  ASSERT_TRUE(source->capture_frame(samples, 48000, 2, 480, nullptr, nullptr));
  EXPECT_EQ(events->deliveries.size(), before);
  // Only the test's own pointer is left, so the track holds no forgotten reference to the sink.
  EXPECT_EQ(sink.use_count(), 1);
}

}  // namespace
