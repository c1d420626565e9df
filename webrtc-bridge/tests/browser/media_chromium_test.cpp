// Media both ways between our peer connection and headless Chromium over loopback: our audio
// source's 440 Hz tone heard by Chromium's analyser, Chromium's 880 Hz tone at our audio sink
// (pulled by the synthetic audio device), our I420 test pattern decoded by Chromium at the sent
// size, and Chromium's canvas stream at our video sink; VP8 for video.
#include <gtest/gtest.h>
#include <rtc_base/time_utils.h>

#include <array>
#include <atomic>
#include <set>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "bridge_with_chromium.h"
#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/synthetic_audio_device.h"
#include "livekit_ffi/video_sink.h"
#include "livekit_ffi/video_track_source.h"
#include "livekit_ffi/yuv_helpers.h"

namespace {

using namespace bridge_test;
using livekit_ffi::PeerConnectionState;
using nlohmann::json;

constexpr int kWidth = 640, kHeight = 360;
constexpr int kCanvasWidth = 320, kCanvasHeight = 240;

// Runs `body` every `period` on its own thread until destroyed.
class Ticker {
 public:
  Ticker(std::chrono::microseconds period, std::function<void(int64_t)> body)
      : thread_([this, period, body = std::move(body)] {
          auto next = std::chrono::steady_clock::now();
          for (int64_t n = 0; !stop_; ++n) {
            body(n);
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct AudioCollector : webrtc_bridge::audio_track::ffi::AudioSink {
  Recorder rec;
  std::vector<int16_t> samples;  // mono, 48 kHz
  std::set<std::string> threads;
  void on_data(std::span<const int16_t> data, int32_t rate, uint32_t channels, uint32_t frames) override {
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(frames, 480u);
    rec.update([&] {
      threads.insert(thread_name());
      samples.insert(samples.end(), data.begin(), data.end());
    });
  }
};

struct VideoCollector : webrtc_bridge::video_track::ffi::VideoSink {
  Recorder rec;
  int frames = 0;
  int width = 0, height = 0;
  std::array<uint8_t, 4> centre{};  // B, G, R, A
  void on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame) override {
    auto i420 = frame->video_frame_buffer()->to_i420();
    std::vector<uint8_t> argb(i420->width() * i420->height() * 4);
    auto converted = livekit_ffi::i420_to_argb(i420->data_y(), i420->stride_y(), i420->data_u(), i420->stride_u(),
                                               i420->data_v(), i420->stride_v(), argb.data(), i420->width() * 4,
                                               i420->width(), i420->height());
    ASSERT_TRUE(converted);
    const size_t at = ((i420->height() / 2) * i420->width() + i420->width() / 2) * 4;
    rec.update([&] {
      ++frames;
      width = static_cast<int>(i420->width());
      height = static_cast<int>(i420->height());
      std::copy_n(argb.begin() + at, 4, centre.begin());
    });
  }
};

// Frequency of a steady tone from its rising zero crossings.
double tone_hz(std::span<const int16_t> s, int rate) {
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (auto v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

class MediaWithChromium : public zorv_test::BridgeWithChromium {
 protected:
  void we_offer_with_media() { we_offer({}, {{"attachMedia", true}}); }
};

TEST_F(MediaWithChromium, TonesAndPicturesBothWays) {
  chrome_->call("media", {{"toneHz", 880}, {"width", kCanvasWidth}, {"height", kCanvasHeight}, {"colour", "#00ff00"}});

  // Our audio: 48 kHz stereo without a queue, as the call engine makes it; a 440 Hz tone.
  auto audio_source = livekit_ffi::new_audio_track_source({}, 48000, 2, 0);
  auto audio_track = ours_.factory->create_audio_track("microphone", audio_source);
  ASSERT_TRUE(audio_track);
  // Our video: an I420 picture, red on the left half and blue on the right.
  auto video_source = livekit_ffi::new_video_track_source({0, 0}, false);
  auto video_track = ours_.factory->create_video_track("camera", video_source);
  ASSERT_TRUE(video_track);
  ASSERT_TRUE(ours_.pc->add_transceiver(audio_track, {.direction = 0, .stream_ids = {"zorv"}}));
  ASSERT_TRUE(ours_.pc->add_transceiver(video_track, {.direction = 0, .stream_ids = {"zorv"}}));

  Ticker audio_feed(std::chrono::milliseconds(10), [&](int64_t n) {
    std::vector<int16_t> chunk(960);
    for (int i = 0; i < 480; ++i) {
      const double t = static_cast<double>(n * 480 + i) / 48000;
      const auto v = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 440 * t)));
      chunk[2 * i] = chunk[2 * i + 1] = v;
    }
    audio_source->capture_frame(chunk, 48000, 2, 480, nullptr, nullptr);
  });
  auto picture = livekit_ffi::new_i420_buffer_unfilled(kWidth, kHeight, kWidth, kWidth / 2, kWidth / 2);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) picture->mutable_data_y()[y * kWidth + x] = x < kWidth / 2 ? 81 : 41;
  for (int y = 0; y < kHeight / 2; ++y)
    for (int x = 0; x < kWidth / 2; ++x) {
      picture->mutable_data_u()[y * kWidth / 2 + x] = x < kWidth / 4 ? 90 : 240;
      picture->mutable_data_v()[y * kWidth / 2 + x] = x < kWidth / 4 ? 240 : 110;
    }
  Ticker video_feed(std::chrono::microseconds(33'333), [&](int64_t) {
    auto builder = livekit_ffi::new_video_frame_builder();
    builder->set_video_frame_buffer(*picture);
    builder->set_timestamp_us(rtc::TimeMicros());
    video_source->on_captured_frame(*builder->build(), {});
  });

  we_offer_with_media();
  ASSERT_TRUE(ours_.events->wait_state(PeerConnectionState::Connected));

  // Chromium's tracks arrive on our side as transceivers with remote tracks.
  ASSERT_TRUE(ours_.events->rec.wait([&] { return ours_.events->tracks.size() >= 2; }));
  std::shared_ptr<livekit_ffi::AudioTrack> remote_audio;
  std::shared_ptr<livekit_ffi::VideoTrack> remote_video;
  for (const auto& t : ours_.events->rec.read([&] { return ours_.events->tracks; })) {
    auto track = t->receiver()->track();
    ASSERT_TRUE(track);
    if (track->kind() == "audio") remote_audio = std::static_pointer_cast<livekit_ffi::AudioTrack>(track);
    if (track->kind() == "video") remote_video = std::static_pointer_cast<livekit_ffi::VideoTrack>(track);
  }
  ASSERT_TRUE(remote_audio && remote_video);
  auto heard = std::make_shared<AudioCollector>();
  auto audio_sink = livekit_ffi::new_native_audio_sink(
      std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(heard), 48000, 1);
  remote_audio->add_sink(audio_sink);
  auto seen = std::make_shared<VideoCollector>();
  auto video_sink =
      livekit_ffi::new_native_video_sink(std::make_unique<webrtc_bridge::video_track::ffi::VideoSinkWrapper>(seen));
  remote_video->add_sink(video_sink);

  // Chromium hears 440 Hz at a real level.
  auto audio = poll("analyseAudio", json::object(), [](const json& r) {
    return r.contains("peakHz") && std::abs(r["peakHz"].get<double>() - 440) <= 2 * r["binHz"].get<double>() &&
           r["rmsDb"].get<double>() > -30;
  });
  ASSERT_TRUE(audio.contains("peakHz")) << audio.dump();
  EXPECT_NEAR(audio["peakHz"].get<double>(), 440, 2 * audio["binHz"].get<double>()) << audio.dump();
  EXPECT_GT(audio["rmsDb"].get<double>(), -30) << audio.dump();

  // Chromium decodes our picture, VP8, at the size we sent, red left and blue right.
  auto video = poll("analyseVideo", {{"points", {{0.25, 0.5}, {0.75, 0.5}}}}, [](const json& r) {
    return r.value("framesDecoded", 0) >= 5 && r.value("frameWidth", 0) == kWidth && r.contains("pixels") &&
           r["pixels"].size() == 2;
  });
  EXPECT_EQ(video.value("codec", ""), "video/VP8") << video.dump();
  EXPECT_EQ(video.value("frameWidth", 0), kWidth) << video.dump();
  EXPECT_EQ(video.value("frameHeight", 0), kHeight) << video.dump();
  ASSERT_EQ(video["pixels"].size(), 2u) << video.dump();
  const auto red = video["pixels"][0], blue = video["pixels"][1];
  EXPECT_GT(red[0].get<int>(), 200) << video.dump();
  EXPECT_LT(red[2].get<int>(), 60) << video.dump();
  EXPECT_GT(blue[2].get<int>(), 200) << video.dump();
  EXPECT_LT(blue[0].get<int>(), 60) << video.dump();

  // Chromium's 880 Hz reaches our sink, pulled by the synthetic audio device: two seconds of it.
  const uint64_t pulls_before = livekit_ffi::SyntheticAudioDevice::total_pulls();
  const auto started = std::chrono::steady_clock::now();
  const size_t samples_before = heard->rec.read([&] { return heard->samples.size(); });
  ASSERT_TRUE(heard->rec.wait([&] { return heard->samples.size() >= samples_before + 96'000; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t pulls = livekit_ffi::SyntheticAudioDevice::total_pulls() - pulls_before;
  heard->rec.read([&] {
    std::span<const int16_t> last(heard->samples.data() + heard->samples.size() - 48'000, 48'000);
    std::printf("Chromium heard %.1f Hz at %.1f dBFS; we heard %.1f Hz at RMS %.0f; %llu pulls in %.2f s\n",
                audio["peakHz"].get<double>(), audio["rmsDb"].get<double>(), tone_hz(last, 48000), rms(last),
                static_cast<unsigned long long>(pulls), seconds);
    EXPECT_NEAR(tone_hz(last, 48000), 880, 5);
    EXPECT_GT(rms(last), 0.1 * 32767);
    // Remote audio reaches sinks only from the device's queue.
    EXPECT_EQ(heard->threads, std::set<std::string>{"SyntheticAudioD"});
  });
  // One 10 ms pull per 10 ms of clock (one device in this process pulls; loose bounds for a
  // loaded machine).
  EXPECT_GT(static_cast<double>(pulls), 100 * seconds * 0.6) << pulls << " pulls in " << seconds << " s";
  EXPECT_LT(static_cast<double>(pulls), 100 * seconds * 1.4 + 25) << pulls << " pulls in " << seconds << " s";

  // Chromium's canvas arrives at our video sink at its size and colour.
  ASSERT_TRUE(seen->rec.wait([&] { return seen->frames >= 5; }));
  seen->rec.read([&] {
    EXPECT_EQ(seen->width, kCanvasWidth);
    EXPECT_EQ(seen->height, kCanvasHeight);
    EXPECT_LT(seen->centre[2], 60);   // R
    EXPECT_GT(seen->centre[1], 200);  // G
    EXPECT_LT(seen->centre[0], 60);   // B
  });

  remote_audio->remove_sink(audio_sink);
  remote_video->remove_sink(video_sink);
}

}  // namespace
