// The pre-encoded frame buffer and its shared objects: sequence numbers, pacing, rate targets,
// key-frame flag, and the frame-buffer operations WebRTC may call on it.
#include <gtest/gtest.h>

#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>

#include <chrono>
#include <limits>
#include <thread>

#include "video_coding/encoded_video_frame_buffer.h"
#include "video_test_support.h"

namespace {

using livekit::EncodedDelivery;
using livekit::EncodedRateControlState;
using livekit::EncodedVideoFrameBuffer;

// Builds a 64 by 48 buffer around a start code and two more bytes. Each shared object may be null,
// and the operation that relies on it then does nothing.
rtc::scoped_refptr<EncodedVideoFrameBuffer> make(std::shared_ptr<EncodedDelivery> delivery = nullptr,
                                                 std::shared_ptr<std::atomic<bool>> flag = nullptr,
                                                 std::shared_ptr<EncodedRateControlState> rate = nullptr) {
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88};
  return rtc::make_ref_counted<EncodedVideoFrameBuffer>(64, 48, 0, 0, webrtc::EncodedImageBuffer::Create(bytes, 6),
                                                        flag, rate, delivery);
}

TEST(EncodedFrameBuffer, DrawsSequenceNumbersFromItsDelivery) {
  auto delivery = std::make_shared<EncodedDelivery>();
  auto first = make(delivery);
  auto second = make(delivery);
  // Numbers are drawn on construction and start at 1, which leaves 0 to mean a buffer without a
  // delivery.
  EXPECT_EQ(first->sequence(), 1u);
  EXPECT_EQ(second->sequence(), 2u);
  EXPECT_EQ(make()->sequence(), 0u);
  EXPECT_EQ(first->type(), webrtc::VideoFrameBuffer::Type::kNative);
  EXPECT_EQ(first->width(), 64);
  EXPECT_EQ(first->height(), 48);
  EXPECT_EQ(first->data()->size(), 6u);
  EXPECT_EQ(first->GetI420(), nullptr);
}

TEST(EncodedFrameBuffer, MarkDeliveredMovesOnlyForward) {
  auto delivery = std::make_shared<EncodedDelivery>();
  auto one = make(delivery);
  auto two = make(delivery);
  // The buffers are marked in reverse order on purpose: the late mark for 1 must not pull the
  // highest number back from 2.
  two->mark_delivered();
  EXPECT_EQ(delivery->highest_delivered(), 2u);
  one->mark_delivered();
  EXPECT_EQ(delivery->highest_delivered(), 2u);
  auto without = make();
  without->mark_delivered();  // no delivery: nothing to do
}

TEST(EncodedFrameBuffer, DroppedBufferReleasesThePacing) {
  auto delivery = std::make_shared<EncodedDelivery>();
  { auto dropped = make(delivery); }
  EXPECT_EQ(delivery->highest_delivered(), 1u);
}

TEST(EncodedDelivery, WaitForTurnReturnsAtOnceOrAtTheDeadline) {
  EncodedDelivery delivery;
  const auto t0 = std::chrono::steady_clock::now();
  // Number 1 has no predecessor, so the call returns at once. The limit of 500 ms lies well below
  // the 1000 ms time-out, which keeps a slow machine from failing the test while a wait to the
  // deadline still would.
  delivery.wait_for_turn(1, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  delivery.mark_delivered(3);
  const auto t1 = std::chrono::steady_clock::now();
  // Number 5 waits for 4, but only 3 has been delivered, so the call returns when its 10 ms are
  // over.
  delivery.wait_for_turn(5, 10);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(10));
}

TEST(EncodedDelivery, DeliveryWakesTheWaiter) {
  EncodedDelivery delivery;
  delivery.mark_delivered(3);
  std::thread other([&] {
    // The pause gives the main thread time to start waiting, so that the delivery has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    delivery.mark_delivered(4);
  });
  // A huge time-out saturates instead of overflowing, and the delivery of 4 ends the wait.
  delivery.wait_for_turn(5, std::numeric_limits<int64_t>::max());
  // The thread uses the local delivery object and must have ended before that goes out of scope.
  other.join();
  EXPECT_EQ(delivery.highest_delivered(), 4u);
}

TEST(EncodedRateControl, ReportsEachTargetOnce) {
  auto rate = std::make_shared<EncodedRateControlState>();
  auto buffer = make(nullptr, nullptr, rate);
  // The second target replaces the first before anyone reads it, so 500000 is never seen. Reading
  // clears the pending mark, and the next read gives the empty target.
  buffer->set_rate_control(500000, 15.0);
  buffer->set_rate_control(800000, 30.0);
  EXPECT_EQ(rate->get(), (livekit::EncodedRateTarget{true, 800000, 30.0}));
  EXPECT_EQ(rate->get(), (livekit::EncodedRateTarget{false, 0, 0.0}));
}

TEST(EncodedFrameBuffer, RequestKeyFrameRaisesTheSharedFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  make(nullptr, flag)->request_key_frame();
  // The flag is read and cleared in one step, as the capture loop of the test source does, so a
  // request is answered once.
  EXPECT_TRUE(flag->exchange(false));
  make()->request_key_frame();  // no flag attached
}

TEST(EncodedFrameBuffer, PixelOperationsWarnAndKeepTheFrame) {
  video_test::LogCapture log(rtc::LS_WARNING);
  auto a = make();
  auto b = make();
  // There are no pixels to convert, so the result is a black picture of the same size and not
  // null.
  auto black = a->ToI420();
  b->ToI420();
  ASSERT_TRUE(black);
  EXPECT_EQ(black->width(), 64);
  EXPECT_EQ(black->DataY()[0], 0);
  // At most one warning is expected for two conversions, and none is accepted too, because an
  // earlier conversion in the same process may have used it up. The crop warning below comes with
  // each call.
  EXPECT_LE(log.count("ToI420 cannot decode an encoded access unit"), 1);
  auto same = a->CropAndScale(0, 0, 32, 24, 16, 12);
  a->CropAndScale(0, 0, 32, 24, 16, 12);
  EXPECT_EQ(same.get(), a.get());
  EXPECT_EQ(log.count("CropAndScale is unsupported; returning the frame unscaled"), 2);
}

// Reports the same native type as the encoded buffer but is another class, so a check that relied
// on type() alone would take it for one.
class OtherNative : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 2; }
  int height() const override { return 2; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return webrtc::I420Buffer::Create(2, 2); }
};

TEST(EncodedFrameBuffer, RecognisedOnlyForItsOwnClass) {
  auto encoded = make();
  EXPECT_EQ(livekit::as_encoded_video_frame_buffer(encoded.get()), encoded.get());
  EXPECT_EQ(livekit::as_encoded_video_frame_buffer(nullptr), nullptr);
  auto i420 = webrtc::I420Buffer::Create(2, 2);
  EXPECT_EQ(livekit::as_encoded_video_frame_buffer(i420.get()), nullptr);
  auto other = rtc::make_ref_counted<OtherNative>();
  EXPECT_EQ(livekit::as_encoded_video_frame_buffer(other.get()), nullptr);
}

}  // namespace
