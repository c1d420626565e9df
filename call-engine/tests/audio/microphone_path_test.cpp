// Folding to mono, resampling and 10 ms chunks of the microphone path.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/microphone_path.h"

namespace zorv_call {
namespace {

// Drives a microphone resampler by hand and reads what it sends. Samples go in through the fold
// functions or push(), a chunk goes into an unbounded channel once it is full, and take() empties
// the receiving end. All of this happens on the test's thread, so take() can be called straight
// after the input without waiting.
struct Capture {
  zorv_rt::mpsc::UnboundedReceiver<AudioChunk> rx;
  std::vector<AudioChunk> take() {
    std::vector<AudioChunk> out;
    while (auto c = rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

// The resampler gets the channel's only sender, so Capture sees nothing but its chunks.
std::pair<MicrophoneResampler, Capture> make(uint32_t device_rate, uint32_t delivered) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  return {MicrophoneResampler(device_rate, delivered, std::move(tx)), Capture{std::move(rx)}};
}

TEST(MicrophonePath, FloatFramesFoldToTheirAverageWithClampBeforeScaling) {
  struct Case {
    // 0.5 * 32767 is 16383.5 and truncates to 16383; -1.5 is clamped to -1 first, hence -32767,
    // not -32768.
    std::vector<float> frame;
    int16_t want;
  } cases[] = {{{1.0f, -1.0f}, 0}, {{1.5f}, 32767}, {{-1.5f}, -32767}, {{0.5f, 0.5f}, 16383}, {{0.25f, 0.75f}, 16383}};
  for (auto& c : cases) {
    auto [r, cap] = make(100, 100);  // one sample is a whole chunk
    fold_f32(r, c.frame, static_cast<unsigned>(c.frame.size()));
    auto chunks = cap.take();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0][0], c.want) << c.frame[0];
  }
}

TEST(MicrophonePath, ABrokenFloatSampleIsSilence) {
  auto [r, cap] = make(100, 100);
  // The NaN spoils the average of its whole frame, so 0 is wanted, not 0.25.
  std::vector<float> frame{std::nanf(""), 0.5f};
  fold_f32(r, frame, 2);
  auto chunks = cap.take();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0][0], 0);
}

TEST(MicrophonePath, IntegerFramesTruncateTheirAverage) {
  auto [r, cap] = make(100, 100);
  // The averages 3.5 and -3.5 must go toward zero; rounding down would give -4 for the second.
  std::vector<int16_t> block{3, 4, -3, -4};
  fold_i16(r, block, 2);
  auto [r2, cap2] = make(100, 100);
  std::vector<int16_t> mono{7};
  fold_i16(r2, mono, 1);
  auto a = cap.take(), b = cap2.take();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0][0], 3);
  EXPECT_EQ(a[1][0], -3);
  EXPECT_EQ(b[0][0], 7);
}

TEST(MicrophonePath, ChunksGoOnlyWhenFull) {
  auto [r, cap] = make(48000, 48000);
  for (int i = 0; i < 479; ++i) r.push(static_cast<int16_t>(i));
  EXPECT_TRUE(cap.take().empty());
  r.push(479);
  auto chunks = cap.take();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 480u);
  for (int i = 0; i < 480; ++i) EXPECT_EQ(chunks[0][i], i);
}

TEST(MicrophonePath, DownsamplingTakesEveryThirdSample) {
  auto [r, cap] = make(48000, 16000);
  // Input i holds the value i but lies at position i + 1, after the initial 0, so output k at
  // position 3k reads 3k - 1: 2, 5, up to 476.
  for (int i = 0; i < 480; ++i) r.push(static_cast<int16_t>(i));
  auto chunks = cap.take();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 160u);
  // The first output lies at the start, before any input: 0; then every third input.
  for (int k = 1; k < 160; ++k) EXPECT_EQ(chunks[0][k], 3 * k - 1) << k;
}

TEST(MicrophonePath, From44100To48000Gives480For441) {
  auto [r, cap] = make(44100, 48000);
  for (int i = 0; i < 441 * 10; ++i) r.push(1000);
  auto chunks = cap.take();
  // 4410 inputs give 4800 outputs: ten chunks of 480.
  EXPECT_EQ(chunks.size(), 10u);
  for (auto& c : chunks) EXPECT_EQ(c.size(), 480u);
}

TEST(MicrophonePath, AGoneConsumerDropsChunksAndCaptureGoesOn) {
  auto [r, cap] = make(48000, 48000);
  { auto gone = std::move(cap.rx); }
  for (int i = 0; i < 4800; ++i) r.push(1);  // no crash, nothing to see
  SUCCEED();
}

}  // namespace
}  // namespace zorv_call
