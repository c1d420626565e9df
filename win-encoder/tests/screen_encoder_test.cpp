// The screen encoder over the software encoders: what it sends decodes back to the pictures it
// was given, it keeps to the line's bit rate, and it answers requests for whole pictures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <thread>

#include "test_pictures.h"
#include "zorv_win_encoder/nal_units.h"
#include "zorv_win_encoder/screen_encoder.h"

namespace zorv_win_encoder {
namespace {

using testing::Decoder;
using testing::I420;
using testing::moving_pattern;

// Runs generated pictures through a screen encoder as H.264 and H.265 and checks what reaches a
// recording sink: decoded quality, bytes sent, whole pictures and quantizer limits. A test queues
// a rate or a whole-picture request in the sink, calls encode, then calls take_finished before it
// reads the recorded frames, since output may still be pending when encode returns. Some tests
// sleep in real time so the byte budget refills; others inject a clock that they advance by hand.
// The software encoders are chosen through an environment variable, which has to be set before
// create.
struct RecordingSink : EncodedFrameSink {
  struct Frame {
    uint32_t width, height;
    EncodedFrame info;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames;
  std::optional<uint64_t> rate;
  bool key_request = false;

  // The exchange hands a queued rate over once. An empty optional means no change, which differs
  // from a queued 0, the value that pauses the encoder.
  std::optional<uint64_t> take_rate_control() override { return std::exchange(rate, std::nullopt); }
  bool take_key_frame_request() override { return std::exchange(key_request, false); }
  void on_encoded_frame(uint32_t w, uint32_t h, const EncodedFrame& f) override {
    frames.push_back({w, h, f, {f.data.begin(), f.data.end()}});
    // The bytes were copied just above, so info.data is emptied and nothing recorded depends on
    // the encoder's memory staying valid.
    frames.back().info.data = {};
  }
};

// Borrows the planes without copying, so p must outlive the use of the result. The planes are
// tightly packed: a 640-wide picture has strides of 640, 320 and 320.
MemoryPicture view(const I420& p) {
  return {p.width, p.height, p.y.data(), p.u.data(), p.v.data(), p.width, p.width / 2, p.width / 2};
}

// The parameter picks the codec: true is H.265, false is H.264. SetUp runs before the test body,
// so the variable is in place when create is called.
class SoftwareEncoder : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { setenv("ZORV_ENCODER", "software", 1); }
  void TearDown() override { unsetenv("ZORV_ENCODER"); }
};

// With the variable unset, create gives null here instead of falling back to a software encoder;
// the tests below get one by asking for it by name.
TEST(ScreenEncoderChoice, HardwareOnlyByDefaultAndNoneWhenOff) {
  unsetenv("ZORV_ENCODER");
  EXPECT_EQ(ScreenEncoder::create(640, 360, 30, 2'000'000, false, false), nullptr);
  setenv("ZORV_ENCODER", "off", 1);
  EXPECT_EQ(ScreenEncoder::create(640, 360, 30, 2'000'000, false, false), nullptr);
  unsetenv("ZORV_ENCODER");
}

TEST_P(SoftwareEncoder, AccessUnitsDecodeBackToTheSourcePictures) {
  const bool hevc = GetParam();
  auto encoder = ScreenEncoder::create(640, 360, 30, 3'000'000, hevc, false);
  ASSERT_NE(encoder, nullptr);
  RecordingSink sink;
  std::vector<I420> sent;
  for (uint32_t n = 0; n < 20; ++n) {
    sent.push_back(moving_pattern(640, 360, n));
    ASSERT_TRUE(encoder->encode(view(sent.back()), sink, 1000 + n * 33'333));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the byte budget refills in time
  }
  encoder->take_finished(sink);
  ASSERT_FALSE(sink.frames.empty());
  EXPECT_FALSE(sink.frames.front().info.delta);
  EXPECT_EQ(sink.frames.front().info.codec, hevc ? 1u : 0u);
  // The first access unit leads with its parameter sets, each behind a four-byte start code.
  const auto units = split_nal_units(sink.frames.front().bytes);
  ASSERT_GE(units.size(), 2u);
  EXPECT_TRUE(is_parameter_set(nal_type(sink.frames.front().bytes[units[0].first], hevc), hevc));
  // An offset of 4 puts the first unit right behind 00 00 00 01; a three-byte start code would
  // give 3.
  EXPECT_EQ(units[0].first, 4u);

  Decoder decoder(hevc);
  std::vector<double> psnrs;
  // Pictures held back by the byte budget never come out: match by capture time.
  auto on_picture = [&](const AVFrame& f) {
    ASSERT_EQ(f.width, 640);
    // Guards the index on the next line. A failed ASSERT leaves just this lambda, but psnrs then
    // stays short and the size check after the flush fails too.
    ASSERT_LT(psnrs.size(), sink.frames.size());
    // Undoes the capture time given to encode: 100'999 - 1000 = 99'999, and divided by 33'333 that
    // is picture 3. Pairing by psnrs.size() relies on pictures being decoded in the order they
    // were sent.
    const size_t n = (sink.frames[psnrs.size()].info.timestamp_us - 1000) / 33'333;
    ASSERT_LT(n, sent.size());
    // Compares luma alone, with the decoder's own line size as stride because its rows may be
    // padded beyond 640 bytes.
    psnrs.push_back(testing::psnr(sent[n].y, f.data[0], 640, 360, f.linesize[0]));
  };
  for (const auto& frame : sink.frames) ASSERT_TRUE(decoder.decode(frame.bytes, on_picture));
  // Draws out pictures the decoder still holds; without it the count below could fall short of one
  // picture per access unit.
  decoder.flush(on_picture);
  ASSERT_EQ(psnrs.size(), sink.frames.size());
  // 30 dB is a mean squared error of about 65, or roughly 8 levels of 255 per pixel.
  for (double p : psnrs) EXPECT_GT(p, 30.0);
}

TEST_P(SoftwareEncoder, AWholePictureRequestIsAnsweredByTheNextPicture) {
  const bool hevc = GetParam();
  auto encoder = ScreenEncoder::create(320, 240, 30, 2'000'000, hevc, false);
  ASSERT_NE(encoder, nullptr);
  RecordingSink sink;
  for (uint32_t n = 0; n < 6; ++n) {
    auto p = moving_pattern(320, 240, n);
    ASSERT_TRUE(encoder->encode(view(p), sink, 1 + n));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  encoder->take_finished(sink);
  ASSERT_FALSE(sink.frames.empty());
  // The stream must have settled into deltas first, or a whole picture later on would not prove
  // that the request caused it.
  EXPECT_TRUE(sink.frames.back().info.delta);
  // Doubles as the index of the first frame recorded after the request.
  const size_t before = sink.frames.size();
  sink.key_request = true;
  auto p = moving_pattern(320, 240, 99);
  ASSERT_TRUE(encoder->encode(view(p), sink, 500));
  encoder->take_finished(sink);
  ASSERT_GT(sink.frames.size(), before);
  EXPECT_FALSE(sink.frames[before].info.delta);
  // Earlier pictures carried times 1 to 6, so 500 shows that the requested picture itself came out
  // whole, not a late one from before.
  EXPECT_EQ(sink.frames[before].info.timestamp_us, 500u);
  EXPECT_TRUE(access_unit_kind(sink.frames[before].bytes, hevc).all_parameter_sets);
}

TEST_P(SoftwareEncoder, ALowBitRateHoldsTheByteBudget) {
  const bool hevc = GetParam();
  const uint64_t target = 300'000;
  auto encoder = ScreenEncoder::create(640, 360, 30, target, hevc, false);
  ASSERT_NE(encoder, nullptr);
  // The starting limits for a thin line: 300'000 bits over 640 x 360 x 30 pixels is about 0.043
  // bits a pixel.
  EXPECT_EQ(encoder->qp_ceiling(), 44u);
  EXPECT_EQ(encoder->qp_floor(), 40u);
  RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  uint32_t n = 0;
  // Every picture moves all over: far more than the line takes.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    auto p = moving_pattern(640, 360, n * 7);
    // Shifts the brightness of the whole picture by a further 37 levels each time, wrapping at
    // 256, so that no area stays the same as in the picture before.
    for (auto& b : p.y) b = static_cast<uint8_t>(b + n * 37);
    ASSERT_TRUE(encoder->encode(view(p), sink, 1 + n));
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  encoder->take_finished(sink);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t bytes = 0, whole_bytes = 0;
  // The conditional picks which sum to add to, keeping whole pictures out of the delta bytes that
  // the budget check uses.
  for (const auto& f : sink.frames) (f.info.delta ? bytes : whole_bytes) += f.bytes.size();
  // The first (whole) picture may overdraw the credit; everything after stays within
  // 1.25 x the target plus one second of credit.
  EXPECT_LE(double(bytes) * 8, target * 1.25 * seconds + target * 1.25);
  EXPECT_EQ(encoder->qp_ceiling(), 51u);  // moving all over opens the ceiling
}

TEST_P(SoftwareEncoder, ANewSizeMakesANewEncoderWithAWholePicture) {
  const bool hevc = GetParam();
  auto encoder = ScreenEncoder::create(320, 240, 30, 2'000'000, hevc, false);
  ASSERT_NE(encoder, nullptr);
  RecordingSink sink;
  auto a = moving_pattern(320, 240, 0);
  ASSERT_TRUE(encoder->encode(view(a), sink, 1));
  // Waits longer than the 33.3 ms between pictures at 30 a second, so the second picture is not
  // sent early.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  auto b = moving_pattern(640, 480, 1);
  ASSERT_TRUE(encoder->encode(view(b), sink, 2));
  encoder->take_finished(sink);
  // Both pictures must arrive: the one made at the old size is not lost when the size changes.
  ASSERT_GE(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames.back().width, 640u);
  EXPECT_FALSE(sink.frames.back().info.delta);
  EXPECT_EQ(encoder->width(), 640u);
}

// The rate control on a clock of the test's own.
struct FakeClock {
  ScreenEncoder::Clock::time_point now = ScreenEncoder::Clock::now();
  // The returned function keeps a pointer to this object, so the clock must outlive the encoder
  // and must not move. The tests declare it before the encoder, which is therefore destroyed
  // first.
  ScreenEncoder::NowFn fn() {
    return [this] { return now; };
  }
};

TEST_P(SoftwareEncoder, ABitRateOfZeroPausesUntilAWholePictureIsDue) {
  const bool hevc = GetParam();
  // Pictures a frame apart on the test's clock: the rate control never sees a loaded machine.
  FakeClock clock;
  auto encoder = ScreenEncoder::create(320, 240, 30, 2'000'000, hevc, false, clock.fn());
  ASSERT_NE(encoder, nullptr);
  RecordingSink sink;
  auto p = moving_pattern(320, 240, 0);
  ASSERT_TRUE(encoder->encode(view(p), sink, 1));
  encoder->take_finished(sink);
  const size_t first = sink.frames.size();
  // Read during the next encode call. The four pictures that follow are still accepted with true,
  // yet add no frame.
  sink.rate = 0;
  for (uint32_t n = 1; n < 5; ++n) {
    clock.now += std::chrono::milliseconds(33);
    auto q = moving_pattern(320, 240, n);
    ASSERT_TRUE(encoder->encode(view(q), sink, 1 + n));
  }
  encoder->take_finished(sink);
  EXPECT_TRUE(encoder->paused());
  EXPECT_EQ(sink.frames.size(), first);
  // Queued before the next encode, so that same picture ends the pause. It has to be whole, and it
  // lands at index `first` because nothing was recorded in between.
  sink.rate = 1'000'000;
  clock.now += std::chrono::milliseconds(33);
  auto q = moving_pattern(320, 240, 9);
  ASSERT_TRUE(encoder->encode(view(q), sink, 100));
  encoder->take_finished(sink);
  ASSERT_GT(sink.frames.size(), first);
  EXPECT_FALSE(sink.frames[first].info.delta);
  EXPECT_EQ(encoder->target_bitrate(), 1'000'000u);
  EXPECT_EQ(encoder->qp_ceiling(), 38u);
}

TEST_P(SoftwareEncoder, ManyWholePictureRequestsMarkThatSomeoneCannotKeepReadingH265) {
  const bool hevc = GetParam();
  FakeClock clock;
  auto encoder = ScreenEncoder::create(320, 240, 30, 2'000'000, hevc, false, clock.fn());
  ASSERT_NE(encoder, nullptr);
  RecordingSink sink;
  const auto start = clock.now;
  uint32_t n = 0;
  auto picture_with_request = [&] {
    auto p = moving_pattern(320, 240, n++);
    // Set again for each picture because the sink clears the flag when it is read.
    sink.key_request = true;
    ASSERT_TRUE(encoder->encode(view(p), sink, n));
  };
  // A young encoder does not count requests.
  for (int i = 0; i < 20; ++i) {
    // These requests fall between 0 and 1.9 s, all inside the period that is not counted.
    picture_with_request();
    clock.now += std::chrono::milliseconds(100);
  }
  EXPECT_FALSE(encoder->cannot_keep_reading_h265());
  // Counting begins once the encoder is more than 3 whole seconds old. Ten requests a second: one
  // in three is 300 ms after the last counted; the 8th counted comes 2.1 s after the first.
  clock.now = start + std::chrono::milliseconds(4000);
  // Sends 21 requests, from 4.0 to 6.0 s. Those counted fall at 4.0, 4.3, 4.6, 4.9, 5.2, 5.5 and
  // 5.8 s: seven, one short of the mark.
  while (clock.now < start + std::chrono::milliseconds(6100)) {
    picture_with_request();
    clock.now += std::chrono::milliseconds(100);
  }
  EXPECT_FALSE(encoder->cannot_keep_reading_h265());
  picture_with_request();  // at 6.1 s
  // The same requests leave the mark unset for H.264.
  EXPECT_EQ(encoder->cannot_keep_reading_h265(), hevc);
}

TEST_P(SoftwareEncoder, NoiseOverALowBitRateIsHeldBackToTheByteBudget) {
  const bool hevc = GetParam();
  FakeClock clock;
  const uint64_t target = 200'000;
  auto encoder = ScreenEncoder::create(640, 360, 30, target, hevc, false, clock.fn());
  ASSERT_NE(encoder, nullptr);
  RecordingSink sink;
  uint32_t seed = 1;
  const int pictures = 60;  // two seconds at 30 a second
  for (int n = 0; n < pictures; ++n) {
    I420 p(640, 360);
    for (auto* plane : {&p.y, &p.u, &p.v})
      for (auto& b : *plane) {
        // A fixed seed gives the same noise on every run, and it carries on across planes and
        // pictures so that they differ. Unsigned overflow wraps by definition; the top byte is
        // taken because the low bits of such a generator repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
      }
    ASSERT_TRUE(encoder->encode(view(p), sink, 1 + n));
    clock.now += std::chrono::microseconds(33'333);
  }
  encoder->take_finished(sink);
  uint64_t delta_bytes = 0;
  for (const auto& f : sink.frames)
    if (f.info.delta) delta_bytes += f.bytes.size();
  // 200'000 x 1.25 / 8 is 31'250 bytes a second, so the limit below is 93'750 bytes for all deltas
  // together.
  const double per_second = target * 1.25 / 8;
  // After the first whole picture, what goes out never outruns the credit of two seconds.
  EXPECT_LE(double(delta_bytes), per_second * 2 + per_second);
  // A picture held back shows up in the counter or as a frame missing from the sink; either one is
  // enough.
  EXPECT_GT(encoder->statistics().held_back + uint32_t(pictures - sink.frames.size()), 0u);
  EXPECT_EQ(encoder->qp_ceiling(), 51u);
}

// The names end in H264 or H265 instead of an index, so a failure tells the codec.
INSTANTIATE_TEST_SUITE_P(Codecs, SoftwareEncoder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "H265" : "H264"; });

TEST(EncoderDump, WrittenOnlyWhereAskedAndForTheUserAlone) {
  setenv("ZORV_ENCODER", "software", 1);
  const std::string path = ::testing::TempDir() + "/zorv_dump_test.h264";
  // Clears what an earlier run may have left, or the check that nothing was written would fail.
  std::remove(path.c_str());
  auto encoder = ScreenEncoder::create(320, 240, 30, 2'000'000, false, false);
  ASSERT_NE(encoder, nullptr);
  RecordingSink sink;
  auto p = moving_pattern(320, 240, 0);
  ASSERT_TRUE(encoder->encode(view(p), sink, 1));
  encoder->take_finished(sink);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // not set: nothing on disk
  // Set while the encoder already exists: the dump has to start with a later picture, without a
  // new encoder.
  setenv("ZORV_ENCODER_DUMP", path.c_str(), 1);
  auto q = moving_pattern(320, 240, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_TRUE(encoder->encode(view(q), sink, 2));
  encoder->take_finished(sink);
  unsetenv("ZORV_ENCODER_DUMP");
  unsetenv("ZORV_ENCODER");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zorv_win_encoder
