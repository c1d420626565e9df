// The feeders over a real library track (a local one, fed frame by frame): each frame becomes a
// picture of its displayed size, and a feeder ends, taking its sink off the track, when its
// watchers go, when the track goes, and (for a screen) tells the session one watcher fewer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <rtc_base/time_utils.h>

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_track_source.h"
#include "pictures/picture_feeder.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"
#include "zorv_test/eventually.h"

namespace zorv_call {
namespace {

using namespace std::chrono_literals;

using zorv_test::eventually;

class PictureFeederTest : public ::testing::Test {
 protected:
  PictureFeederTest() : rt_(runtime_options()) {}

  static zorv_rt::RuntimeOptions runtime_options() {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }

  // One frame of the given buffer size and rotation into the track.
  void push(uint32_t width, uint32_t height, uint32_t rotation) {
    auto buffer = livekit_ffi::new_i420_buffer_unfilled(width, height, width, (width + 1) / 2, (width + 1) / 2);
    std::fill_n(buffer->mutable_data_y(), width * height, 50);
    auto builder = livekit_ffi::new_video_frame_builder();
    builder->set_video_frame_buffer(*buffer);
    builder->set_rotation(rotation);
    builder->set_timestamp_us(rtc::TimeMicros());
    source_->on_captured_frame(*builder->build(), {});
  }

  // The next picture within 10 s (null when none came or the channel closed).
  std::shared_ptr<VideoPicture> next_picture(PictureReceiver& rx) {
    return rt_.block_on([](PictureReceiver& rx) -> boost::asio::awaitable<std::shared_ptr<VideoPicture>> {
      auto deadline = zorv_rt::sleep_branch(10s);
      auto r = co_await zorv_rt::select(rx, deadline);
      if (r.index() != 0 || !std::get<0>(r)) co_return nullptr;
      co_return rx.borrow_and_update();
    }(rx));
  }

  // Pushes frames of this kind until the feeder hands one over.
  std::shared_ptr<VideoPicture> picture_after(PictureReceiver& rx, uint32_t width, uint32_t height,
                                              uint32_t rotation) {
    std::atomic<bool> stop{false};
    std::thread feeding([&] {
      while (!stop) {
        push(width, height, rotation);
        std::this_thread::sleep_for(20ms);
      }
    });
    std::shared_ptr<VideoPicture> picture;
    for (int i = 0; i < 50 && !picture; ++i) {
      auto p = next_picture(rx);
      if (p && p->rotation == rotation && p->source && p->source->width() == width) picture = p;
    }
    stop = true;
    feeding.join();
    return picture;
  }

  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  std::shared_ptr<livekit_ffi::VideoTrackSource> source_ = livekit_ffi::new_video_track_source({640, 360}, false);
  std::shared_ptr<livekit_ffi::VideoTrack> track_ =
      std::static_pointer_cast<livekit_ffi::VideoTrack>(factory_->create_video_track("camera", source_));
  zorv_rt::Runtime rt_;
};

TEST_F(PictureFeederTest, PicturesHaveTheDisplayedSizeOfEachRotation) {
  auto [tx, rx] = picture_channel();
  auto feeder = rt_.spawn(picture_feeder(VideoFrameStream::attach(track_), std::move(tx)));
  struct Case {
    uint32_t rotation, width, height;
  } cases[] = {{0, 640, 360}, {90, 360, 640}, {180, 640, 360}, {270, 360, 640}};
  for (auto c : cases) {
    auto picture = picture_after(rx, 640, 360, c.rotation);
    ASSERT_TRUE(picture) << "rotation " << c.rotation;
    EXPECT_EQ(picture->width, c.width) << "rotation " << c.rotation;
    EXPECT_EQ(picture->height, c.height) << "rotation " << c.rotation;
    EXPECT_EQ(picture->converted->width(), 2u) << "nothing is converted before someone reads it";
  }
  { auto gone = std::move(rx); }
  EXPECT_TRUE(feeder.join_blocking());
}

// A reader that stops finds one frame waiting, the newest: each frame that came while the one
// before was not taken replaced it.
TEST_F(PictureFeederTest, AStreamWhoseReaderStopsKeepsOnlyTheNewestFrame) {
  auto stream = VideoFrameStream::attach(track_);
  for (int i = 0; i < 120; ++i) push(320, 180, 0);
  push(640, 360, 90);
  auto newest = stream.frames().poll_take();
  ASSERT_TRUE(newest && *newest) << "a frame waits";
  EXPECT_EQ((**newest)->video_frame_buffer()->width(), 640u);
  EXPECT_EQ(static_cast<uint32_t>((**newest)->rotation()), 90u);
  EXPECT_FALSE(stream.frames().poll_take()) << "nothing older waits behind it";

  push(320, 180, 180);
  auto next = rt_.block_on(stream.next());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(static_cast<uint32_t>((*next)->rotation()), 180u);
  stream.close();
  EXPECT_EQ(rt_.block_on(stream.next()), std::nullopt);
}

TEST_F(PictureFeederTest, DroppingTheLastWatcherEndsTheFeederAndTakesTheSinkOff) {
  const auto before = VideoFrameStream::attached_sinks_for_testing();
  auto [tx, rx] = picture_channel();
  auto second = rx;
  auto feeder = rt_.spawn(picture_feeder(VideoFrameStream::attach(track_), std::move(tx)));
  EXPECT_EQ(VideoFrameStream::attached_sinks_for_testing(), before + 1);
  ASSERT_TRUE(picture_after(rx, 320, 180, 0));
  { auto gone = std::move(rx); }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(feeder.is_finished()) << "one watcher is left";
  // No frame comes any more: the feeder still notices that nobody watches.
  { auto gone = std::move(second); }
  EXPECT_TRUE(feeder.join_blocking());
  EXPECT_EQ(VideoFrameStream::attached_sinks_for_testing(), before);
  push(320, 180, 0);  // a frame after the sink left goes nowhere
}

TEST_F(PictureFeederTest, TheTrackGoingEndsTheFeederAndWatchersKeepTheLastPicture) {
  auto [tx, rx] = picture_channel();
  auto feeder = rt_.spawn(picture_feeder(VideoFrameStream::attach(track_), std::move(tx)));
  auto last = picture_after(rx, 320, 180, 0);
  ASSERT_TRUE(last);
  track_.reset();  // the only holder of the track's wrapper: its sinks leave with it
  EXPECT_TRUE(feeder.join_blocking());
  EXPECT_FALSE(rt_.block_on(rx.changed())) << "the channel is closed";
  EXPECT_EQ(rx.borrow(), last);
}

TEST_F(PictureFeederTest, AScreenFeederCountsOneWatcherFewerAfterTheSinkLeft) {
  const auto before = VideoFrameStream::attached_sinks_for_testing();
  auto [tx, rx] = picture_channel();
  std::atomic<int> told{0};
  std::atomic<size_t> sinks_when_told{99};
  auto feeder = rt_.spawn(screen_picture_feeder(VideoFrameStream::attach(track_), std::move(tx), [&] {
    sinks_when_told = VideoFrameStream::attached_sinks_for_testing();
    ++told;
  }));
  ASSERT_TRUE(picture_after(rx, 320, 180, 0));
  EXPECT_EQ(told, 0);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(feeder.join_blocking());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(sinks_when_told, before);
}

}  // namespace
}  // namespace zorv_call
