// The video source's capture path (resolution, adapter, pre-encoded frames and their pacing,
// publish timing), and the video track's sinks.
#include <api/make_ref_counted.h>
#include <gtest/gtest.h>
#include <rtc_base/time_utils.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/pre_encoded_frames.h"
#include "livekit_ffi/video_sink.h"
#include "livekit_ffi/video_track_source.h"
#include "protection/engine_observers.h"
#include "protection/packet_trailer_format.h"
#include "protection/packet_trailer_handler.h"
#include "test_frames.h"

namespace {

using namespace livekit_ffi;
namespace timing = webrtc_bridge::packet_trailer;

// Frames as the library's sinks get them.
struct FrameLog : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  // Guards the append in OnFrame and the read in count(). The tests index `frames` without it, but
  // only once the capture call has returned and count() has been checked.
  std::mutex mutex;
  // Each logged frame keeps a reference on its buffer, so a buffer in here stays alive until the
  // log goes. The pre-encoded test relies on that to keep predecessors unreleased.
  std::vector<webrtc::VideoFrame> frames;
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(frame);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// The library's view of the source, as a track sees it.
webrtc::VideoTrackSourceInterface* as_library(const VideoTrackSource& source) { return source.rtc_source().get(); }

// The chroma strides round up so that an odd width keeps its last column: width 5 gives 3. The
// tests check size, rotation and timing, never pixel values.
std::unique_ptr<VideoFrame> frame_of(int width, int height, int64_t time_us) {
  auto builder = new_video_frame_builder();
  builder->set_video_frame_buffer(*new_i420_buffer(width, height, width, (width + 1) / 2, (width + 1) / 2));
  builder->set_timestamp_us(time_us);
  return builder->build();
}

TEST(VideoTrackSource, ResolutionIsTheFirstFrameSizeAndStays) {
  // {0, 0} stands for a size not known yet, and the flag is what is_screencast() reports.
  auto source = new_video_track_source({0, 0}, false);
  EXPECT_EQ(source->video_resolution().width, 0u);
  FrameLog sink;
  as_library(*source)->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  ASSERT_TRUE(source->on_captured_frame(*frame_of(640, 480, rtc::TimeMicros()), {}));
  // Puts the second capture time 50 ms after the first, so the two frames don't arrive as a burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(source->on_captured_frame(*frame_of(320, 240, rtc::TimeMicros()), {}));
  EXPECT_EQ(source->video_resolution().width, 640u);
  EXPECT_EQ(source->video_resolution().height, 480u);
  EXPECT_EQ(sink.count(), 2u);
  // The source keeps a plain pointer to the sink. The sink is declared after the source and so
  // destroyed before it, which is why it must be taken out here.
  as_library(*source)->RemoveSink(&sink);

  // A size given at construction is reported before any frame has been captured.
  auto given = new_video_track_source({1280, 720}, true);
  EXPECT_TRUE(given->rtc_source()->is_screencast());
  EXPECT_EQ(given->video_resolution().width, 1280u);
}

TEST(VideoTrackSource, AdapterScalesToWhatSinksWantAndDropsWhatTheyRefuse) {
  auto source = new_video_track_source({0, 0}, false);
  FrameLog sink;
  rtc::VideoSinkWants wants;
  // The 640x480 input has 307,200 pixels against the 76,800 allowed here, so a frame can only pass
  // after each side has been about halved.
  wants.max_pixel_count = 320 * 240;
  // Five frames per second means one frame about every 200 ms. Two captures in a row fall well
  // inside that.
  wants.max_framerate_fps = 5;
  as_library(*source)->AddOrUpdateSink(&sink, wants);

  EXPECT_TRUE(source->on_captured_frame(*frame_of(640, 480, rtc::TimeMicros()), {}));
  // Right after the first is far above 5 frames per second: the adapter refuses it.
  EXPECT_FALSE(source->on_captured_frame(*frame_of(640, 480, rtc::TimeMicros()), {}));
  ASSERT_EQ(sink.count(), 1u);
  // Only the upper bound is checked, so the adapter stays free to choose any smaller size.
  EXPECT_LE(sink.frames[0].width() * sink.frames[0].height(), 320 * 240);
  EXPECT_EQ(sink.frames[0].width() % 4, 0);
  as_library(*source)->RemoveSink(&sink);
}

// A sink that wants rotation applied gets an upright picture, NV12 input included.
TEST(VideoTrackSource, RotationAppliedForSinksThatWantIt) {
  auto source = new_video_track_source({0, 0}, false);
  FrameLog sink;
  rtc::VideoSinkWants wants;
  // Without this the rotation would travel as a field of the frame and the sink would have to turn
  // the picture itself.
  wants.rotation_applied = true;
  as_library(*source)->AddOrUpdateSink(&sink, wants);
  auto builder = new_video_frame_builder();
  // NV12 interleaves both chroma planes: 32 pairs of bytes for a width of 64, hence a chroma
  // stride equal to the luma stride.
  builder->set_video_frame_buffer(*new_nv12_buffer(64, 48, 64, 64));
  builder->set_rotation(90);
  builder->set_timestamp_us(rtc::TimeMicros());
  ASSERT_TRUE(source->on_captured_frame(*builder->build(), {}));
  ASSERT_EQ(sink.count(), 1u);
  // A quarter turn swaps 64x48 into 48x64. The rotation field must then read 0, or a renderer
  // would turn the picture a second time.
  EXPECT_EQ(sink.frames[0].width(), 48);
  EXPECT_EQ(sink.frames[0].height(), 64);
  EXPECT_EQ(sink.frames[0].rotation(), webrtc::kVideoRotation_0);
  EXPECT_EQ(source->video_resolution().width, 64u);  // the captured size, not the rotated one
  as_library(*source)->RemoveSink(&sink);
}

class TimingLog : public timing::VideoPublishTimingObserver {
 public:
  void on_publish_timing(timing::VideoTimingRecord r) override {
    std::lock_guard lock(mutex);
    records.push_back(r);
  }
  // Returns a copy made under the lock, so a test can look through the records while the observer
  // may still add more.
  std::vector<timing::VideoTimingRecord> snapshot() {
    std::lock_guard lock(mutex);
    return records;
  }
  std::mutex mutex;
  std::vector<timing::VideoTimingRecord> records;
};

std::shared_ptr<PacketTrailerHandler> handler_with(const std::shared_ptr<TimingLog>& log) {
  // The transformer works in the send direction, the one that attaches trailers to outgoing
  // frames.
  auto transformer = rtc::make_ref_counted<PacketTrailerTransformer>(TrailerDirection::kSend);
  auto handler = std::make_shared<PacketTrailerHandler>(RuntimeRef{}, transformer, nullptr, nullptr);
  // The handler owns the wrapper, while the wrapper only shares the log. The test can therefore
  // still read the records after handing the handler to the source.
  handler->set_publish_timing_observer(std::make_unique<timing::ffi::VideoPublishTimingObserverWrapper>(
      timing::ffi::VideoPublishTimingObserverWrapper{log}));
  return handler;
}

TEST(VideoTrackSource, PublishTimingStageZeroOnlyForFramesPassedOn) {
  rtc::VideoSinkWants wants;
  // Both halves of the test use this limit of one frame per 200 ms, which lets the second half
  // force a drop.
  wants.max_framerate_fps = 5;
  {
    // Without a handler nothing is reported (and nothing breaks).
    auto source = new_video_track_source({0, 0}, false);
    FrameLog sink;
    as_library(*source)->AddOrUpdateSink(&sink, wants);
    EXPECT_TRUE(
        source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()), {.has_metadata = true, .user_timestamp = 1}));
    as_library(*source)->RemoveSink(&sink);
  }
  auto source = new_video_track_source({0, 0}, false);
  FrameLog sink;
  as_library(*source)->AddOrUpdateSink(&sink, wants);
  auto log = std::make_shared<TimingLog>();
  // Set before the first capture, since a frame captured without a handler leaves no record.
  source->set_packet_trailer_handler(handler_with(log));
  const uint8_t user_data[] = {1, 2, 3};
  EXPECT_TRUE(source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()),
                                        {.has_metadata = true, .user_timestamp = 77, .frame_id = 5, .user_data = user_data}));
  // Right after the first is above the 5 frames per second the sink allows: dropped, not timed.
  EXPECT_FALSE(
      source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()), {.has_metadata = true, .user_timestamp = 78}));
  // 300 ms is more than the 200 ms the limit asks for, so the third frame passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()), {}));
  auto records = log->snapshot();
  // Three captures give two records, because the refused frame with timestamp 78 leaves none.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].stage, 0u);
  EXPECT_EQ(records[0].user_timestamp, 77u);
  EXPECT_EQ(records[0].frame_id, 5u);
  EXPECT_EQ(records[1].user_timestamp, 0u);  // no metadata: 0 and 0
  EXPECT_EQ(records[1].frame_id, 0u);
  // The bound lies in the year 2020. A monotonic clock such as the one behind the frame timestamps
  // counts from an arbitrary start, usually boot, and would stay far below it.
  EXPECT_GT(records[0].time, 1'600'000'000'000'000);  // wall clock, microseconds
  as_library(*source)->RemoveSink(&sink);
}

// Stands for the video coding layer's pre-encoded buffer.
class FakeEncodedBuffer : public webrtc::VideoFrameBuffer {
 public:
  FakeEncodedBuffer(PreEncodedFrameArgs args) : args_(std::move(args)), sequence_(args_.delivery->next_sequence()) {}
  // The number is released when the last reference to the buffer goes, whoever holds it. That
  // release is what the pacing of the following frame waits for.
  ~FakeEncodedBuffer() override { args_.delivery->mark_delivered(sequence_); }
  // A native buffer has no pixels that can be read directly, so code that wants them has to go
  // through ToI420(), which has nothing to offer here.
  Type type() const override { return Type::kNative; }
  int width() const override { return args_.width; }
  int height() const override { return args_.height; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int, int, int, int, int, int) override {
    // Records the failure without ending the run. Returning the same buffer gives the caller a
    // valid object to go on with.
    ADD_FAILURE() << "a pre-encoded frame was scaled";
    return rtc::scoped_refptr<webrtc::VideoFrameBuffer>(this);
  }
  uint64_t sequence() const { return sequence_; }
  const PreEncodedFrameArgs& args() const { return args_; }

 private:
  // Must stay declared before `sequence_`: members are initialised in this order, and the sequence
  // number is drawn from the delivery state inside the moved-in arguments.
  PreEncodedFrameArgs args_;
  uint64_t sequence_;
};

class FakeMaker : public PreEncodedBufferMaker {
 public:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> make(PreEncodedFrameArgs args, uint64_t* sequence) override {
    // The arguments are moved away here, so the sequence number has to be read back from the
    // finished buffer.
    auto buffer = rtc::make_ref_counted<FakeEncodedBuffer>(std::move(args));
    *sequence = buffer->sequence();
    return buffer;
  }
  bool is_pre_encoded(const webrtc::VideoFrameBuffer& buffer) const override {
    // Decides by concrete type and not by type(), because other native buffers also report
    // kNative.
    return dynamic_cast<const FakeEncodedBuffer*>(&buffer) != nullptr;
  }
};

TEST(VideoTrackSource, PreEncodedFramesPassUnadaptedWithTheirStates) {
  // The maker is shared by the whole process, so it has to be set before the first encoded frame
  // and cleared at the end, or later tests would inherit it.
  set_pre_encoded_buffer_maker(std::make_shared<FakeMaker>());
  auto source = new_video_track_source({0, 0}, false);
  FrameLog sink;
  rtc::VideoSinkWants wants;
  // 1920x1080 has 2,073,600 pixels, far above this limit. Frames sent through the adapter would
  // come out smaller or trip the failure in CropAndScale.
  wants.max_pixel_count = 320 * 240;
  as_library(*source)->AddOrUpdateSink(&sink, wants);

  const uint8_t au[] = {0, 0, 0, 1, 0x65, 0xaa};
  const int64_t t0 = rtc::TimeMicros();
  // The first frame has type 0 and the others type 1, with capture times 1 ms apart. The second
  // and third are captured while the log still holds the frame before them.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(source->on_captured_encoded_frame(1920, 1080, {.codec = 0, .frame_type = i == 0 ? 0u : 1u,
                                                               .capture_time_us = t0 + i * 1000},
                                                  au, {}));
  ASSERT_EQ(sink.count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& frame = sink.frames[i];
    EXPECT_EQ(frame.width(), 1920);
    EXPECT_EQ(frame.height(), 1080);
    auto* buffer = static_cast<FakeEncodedBuffer*>(frame.video_frame_buffer().get());
    // Sequence numbers start at 1, so the frame at index 0 carries 1.
    EXPECT_EQ(buffer->sequence(), i + 1);
    EXPECT_EQ(buffer->args().frame_type, i == 0 ? 0u : 1u);
    EXPECT_EQ(std::vector<uint8_t>(buffer->args().data->data(), buffer->args().data->data() + buffer->args().data->size()),
              std::vector<uint8_t>(std::begin(au), std::end(au)));
  }
  EXPECT_EQ(source->video_resolution().width, 1920u);

  // The pass-through encoder reaches the source's states through the frame.
  auto* held = static_cast<FakeEncodedBuffer*>(sink.frames[2].video_frame_buffer().get());
  // Taking the request also clears it: false before anything is set, true once after the store,
  // then false again.
  EXPECT_FALSE(source->take_key_frame_request());
  // The flag is shared between the source and the arguments of its frames, so a store through any
  // held frame is visible to the source.
  held->args().key_frame_request->store(true);
  EXPECT_TRUE(source->take_key_frame_request());
  EXPECT_FALSE(source->take_key_frame_request());
  held->args().rate_control->set(2'500'000, 30);
  // Reading consumes the update. The first call returns the new rates, the next one reports no
  // update with both values at zero.
  auto rates = source->encoded_rate_control();
  EXPECT_TRUE(rates.updated);
  EXPECT_EQ(rates.bitrate_bps, 2'500'000u);
  EXPECT_EQ(rates.framerate_fps, 30);
  rates = source->encoded_rate_control();
  EXPECT_FALSE(rates.updated);
  EXPECT_EQ(rates.bitrate_bps, 0u);
  EXPECT_EQ(rates.framerate_fps, 0);

  // A frame whose predecessor is still held (by the sink's log) goes on after the pacing wait.
  ASSERT_TRUE(source->on_captured_encoded_frame(1920, 1080, {.capture_time_us = t0 + 5000}, au, {}));
  EXPECT_EQ(sink.count(), 4u);
  as_library(*source)->RemoveSink(&sink);
  set_pre_encoded_buffer_maker(nullptr);
}

TEST(VideoTrackSource, PacingWaitsForThePredecessorsRelease) {
  livekit::EncodedDelivery delivery;
  EXPECT_EQ(delivery.next_sequence(), 1u);
  EXPECT_EQ(delivery.next_sequence(), 2u);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Set before the release. The other way round, the waiting thread could wake and check the
    // flag while it was still false.
    released = true;
    delivery.mark_delivered(1);
  });
  // Frame 2 waits for frame 1 (a long time-out, so only the release can end the wait).
  delivery.wait_for_turn(2, 60'000);
  // Had the wait ended early, the flag would still be false. The 2 ms sleep in the thread gives
  // the wait time to begin first.
  EXPECT_TRUE(released);
  // The thread uses `delivery` and `released` by reference, so it must end before they go out of
  // scope.
  releaser.join();
  // Nothing earlier is held: no wait.
  delivery.wait_for_turn(2, 60'000);
}

// Read once per process: each case runs in a fresh child process.
TEST(VideoTrackSourceDeathTest, PacingIsOffOnlyForExactlyOff) {
  // This style starts the test program anew for each case. A plain fork would inherit a setting
  // the parent had already read and cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: unset
    int exit_code;      // 1 when pacing is on
  } cases[] = {{"off", 0}, {"OFF", 1}, {"", 1}, {"on", 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable is changed in the child alone, and the exit code carries the answer back: 1
    // when pacing is on, 0 when it is off.
    EXPECT_EXIT(
        {
          if (c.value) setenv("ZORV_ENCODED_PACING", c.value, 1);
          else unsetenv("ZORV_ENCODED_PACING");
          std::exit(encoded_pacing_enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.exit_code), "");
  }
}

TEST(VideoTrackSource, WithoutAPassThroughPathPreEncodedFramesAreRefused) {
  set_pre_encoded_buffer_maker(nullptr);
  auto source = new_video_track_source({0, 0}, false);
  const uint8_t au[] = {0, 0, 1, 0x65};
  // With no maker the call reports a refusal through its return value; no sink is needed to see
  // that.
  EXPECT_FALSE(source->on_captured_encoded_frame(64, 48, {}, au, {}));
}

struct SinkEvents : webrtc_bridge::video_track::ffi::VideoSink {
  std::atomic<int> frames{0};
  std::atomic<int> dropped_boxes{0};
  void on_frame(std::unique_ptr<VideoFrame> frame) override {
    // The sink owns the frame it receives and frees it on return. Only frames whose buffer has a
    // real width are counted.
    if (frame->video_frame_buffer()->width() > 0) ++frames;
  }
  ~SinkEvents() override = default;
};

TEST(VideoTrack, SinksAddedAndRemovedAllEntries) {
  auto factory = create_default_peer_connection_factory();
  auto source = new_video_track_source({0, 0}, false);
  // The factory returns the general track type. The cast does no run-time check, so the kind is
  // verified right after it.
  auto track = std::static_pointer_cast<VideoTrack>(factory->create_video_track("camera", source));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->kind(), "video");
  EXPECT_EQ(track->id(), "camera");

  auto events = std::make_shared<SinkEvents>();
  // The wrapper shares ownership of `events`, which keeps the counter readable here after the
  // wrapper has been handed over.
  auto sink = new_native_video_sink(std::make_unique<webrtc_bridge::video_track::ffi::VideoSinkWrapper>(events));
  track->add_sink(sink);
  // The track keeps a second list entry for the same sink, yet a captured frame is still delivered
  // just once.
  track->add_sink(sink);
  ASSERT_TRUE(source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()), {}));
  EXPECT_EQ(events->frames.load(), 1);  // the library registers one sink once
  track->remove_sink(sink);
  // No sink wants frames now: the adapter drops it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()), {}));
  EXPECT_EQ(events->frames.load(), 1);
  // Only the test's own reference is left. A single remove_sink call has therefore released both
  // entries made by the two add_sink calls.
  EXPECT_EQ(sink.use_count(), 1);  // both list entries gone
}

}  // namespace

namespace {

TEST(VideoTrackDeathTest, TrackOverNoSourceIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The factory is created inside the statement, so it exists only in the child that dies. A null
  // source isn't reported as an error to the caller: it ends the process with this message.
  EXPECT_DEATH(
      {
        auto factory = livekit_ffi::create_default_peer_connection_factory();
        factory->create_video_track("camera", nullptr);
      },
      "called deref on a null SharedPtr<livekit_ffi::VideoTrackSource>");
}

}  // namespace

namespace {

using protection_test::Bytes;

// The frame's metadata reaches the trailer's table before adaptation: a frame the adapter drops
// leaves it there too (the packet trailer finds entries by capture time, to the millisecond).
TEST(VideoTrackSource, MetadataOfADroppedFrameIsStoredForTheTrailer) {
  using namespace livekit_ffi;
  auto source = new_video_track_source({0, 0}, false);
  FrameLog sink;
  rtc::VideoSinkWants wants;
  wants.max_framerate_fps = 5;
  as_library(*source)->AddOrUpdateSink(&sink, wants);
  auto transformer = rtc::make_ref_counted<PacketTrailerTransformer>(TrailerDirection::kSend);
  // Collects what the transformer sends out, so the trailer can be read from finished frames
  // without a real encoder.
  auto encoded = rtc::make_ref_counted<protection_test::CollectingSink>();
  transformer->RegisterTransformedFrameCallback(encoded);
  source->set_packet_trailer_handler(std::make_shared<PacketTrailerHandler>(RuntimeRef{}, transformer, nullptr, nullptr));

  ASSERT_TRUE(source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()), {.has_metadata = true, .user_timestamp = 77}));
  const uint8_t user_data[] = {7, 8};
  // The two clock readings enclose the dropped frame's capture time, which is taken inside the
  // call and can't be read back afterwards.
  const int64_t before_ms = rtc::TimeMicros() / 1000;
  ASSERT_FALSE(source->on_captured_frame(*frame_of(64, 48, rtc::TimeMicros()),
                                         {.has_metadata = true, .user_timestamp = 78, .frame_id = 9, .user_data = user_data}));
  const int64_t after_ms = rtc::TimeMicros() / 1000;

  // Encoded frames with the capture times around the dropped one's pick up what was stored.
  bool found = false;
  // Tries each millisecond with 5 ms to spare on both sides: readings of 1000 and 1001 would give
  // 995 to 1006. It stops at the first match.
  for (int64_t ms = before_ms - 5; ms <= after_ms + 5 && !found; ++ms) {
    transformer->Transform(std::make_unique<protection_test::FakeVideoFrame>(
        Bytes{1, 2, 3}, webrtc::TransformableFrameInterface::Direction::kSender, "video/VP8", false, 1111, 90,
        ms * 1000));
    auto out = encoded->Next();
    ASSERT_TRUE(out);
    auto data = out->GetData();
    auto stripped = StripTrailer(std::span<const uint8_t>(data.data(), data.size()), false);
    // The frame that passed was stored too, with timestamp 77, and may lie in the same range. The
    // value 78 picks out the dropped one.
    if (stripped && stripped->metadata.user_timestamp == 78) {
      found = true;
      EXPECT_EQ(stripped->metadata.frame_id, 9u);
      EXPECT_EQ(stripped->metadata.user_data, (std::vector<uint8_t>{7, 8}));
    }
  }
  // Without this check a missing entry would go unnoticed, because the expectations in the loop
  // run only on a match.
  EXPECT_TRUE(found);
  as_library(*source)->RemoveSink(&sink);
}

}  // namespace
