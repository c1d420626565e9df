// The picture channel as the picture windows and still pictures use it: only the newest
// picture waits, one that nobody read is never converted, and both ends learn when the
// other went.
#include <gtest/gtest.h>

#include <thread>

#include "pictures/picture_channel.h"
#include "pictures/picture_conversion.h"
#include "zorv_rt/runtime.h"

namespace zorv_call {
namespace {

// Only the luma plane gets a known value; the chroma bytes stay unfilled, so a test may compare Y
// alone. The Y stride equals the width, so width * height bytes cover the plane exactly.
std::shared_ptr<VideoPicture> picture_of(uint32_t width, uint32_t height, uint8_t luma) {
  auto buffer = livekit_ffi::new_i420_buffer_unfilled(width, height, width, (width + 1) / 2, (width + 1) / 2);
  std::fill_n(buffer->mutable_data_y(), width * height, luma);
  auto frame_buffer = std::make_unique<livekit_ffi::VideoFrameBuffer>(buffer->rtc_buffer());
  return VideoPicture::from_frame(std::move(frame_buffer), 0);
}

zorv_rt::RuntimeOptions small_runtime() {
  zorv_rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

TEST(PictureChannel, StartsEmptyAndASlowReaderFindsOnlyTheNewestPicture) {
  auto [tx, rx] = picture_channel();
  EXPECT_EQ(rx.borrow(), nullptr);
  EXPECT_FALSE(rx.has_changed());

  auto first = picture_of(4, 4, 10);
  // A weak pointer watches the picture without keeping it alive. After the move below, an owner
  // left over in the channel would show up as a pointer that has not expired.
  std::weak_ptr<VideoPicture> first_left = first;
  ASSERT_TRUE(tx.send(std::move(first)));
  ASSERT_TRUE(tx.send(picture_of(4, 4, 20)));
  EXPECT_TRUE(first_left.expired()) << "a replaced picture is released at once";

  ASSERT_TRUE(rx.has_changed());
  auto newest = rx.borrow_and_update();
  EXPECT_EQ(to_i420(newest)->data_y()[0], 20);
  // Reading with borrow_and_update marks the picture as seen; a plain borrow would not be enough
  // for this check.
  EXPECT_FALSE(rx.has_changed());
}

TEST(PictureChannel, EveryWatcherSeesTheSamePictureConvertedOnce) {
  auto [tx, rx] = picture_channel();
  auto other = tx.subscribe();
  ASSERT_TRUE(tx.send(picture_of(6, 2, 99)));
  auto a = rx.borrow_and_update();
  auto b = other.borrow_and_update();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(to_i420(a)->width(), 6u);
  // Both watchers hold one object, so converting through `a` empties the source that `b` sees, and
  // `b` must be served from the stored result.
  EXPECT_FALSE(b->source) << "the first reader's conversion took the received buffer";
  EXPECT_EQ(to_i420(b)->data_y()[5], 99);
}

TEST(PictureChannel, SendingWithoutWatchersHandsThePictureBack) {
  auto [tx, rx] = picture_channel();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto picture = picture_of(2, 2, 1);
  // A copy of the pointer is sent, so `picture` can still be compared with the one handed back in
  // the error.
  auto refused = tx.send(picture);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), picture);
  EXPECT_EQ(tx.borrow(), nullptr);
}

TEST(PictureChannel, TheSenderSeesTheLastWatcherGo) {
  zorv_rt::Runtime rt(small_runtime());
  auto [tx, rx] = picture_channel();
  auto second = rx;
  // The sender comes in as a parameter, not a capture: the lambda object is gone after this
  // statement, while the coroutine frame keeps its parameters. The reference stays valid because
  // the join comes before `tx` leaves scope.
  auto waiting = rt.spawn([](PictureSender& tx) -> boost::asio::awaitable<void> { co_await tx.closed(); }(tx));
  { auto gone = std::move(rx); }
  // Gives a task that wrongly ends with the first watcher the time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(waiting.is_finished()) << "one watcher is still there";
  { auto gone = std::move(second); }
  EXPECT_TRUE(waiting.join_blocking());
}

TEST(PictureChannel, WatchersKeepTheLastPictureWhenTheSenderGoes) {
  zorv_rt::Runtime rt(small_runtime());
  auto [tx, rx] = picture_channel();
  ASSERT_TRUE(tx.send(picture_of(8, 8, 7)));
  // Takes note of the picture already sent, so that the next changed() can only report a newer one
  // or the end of the channel.
  EXPECT_TRUE(rt.block_on(rx.changed()));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rt.block_on(rx.changed())) << "no further picture comes";
  ASSERT_NE(rx.borrow(), nullptr);
  EXPECT_EQ(rx.borrow()->width, 8u);
}

}  // namespace
}  // namespace zorv_call
