// A video track published through one session reaches another session with frames flowing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/time_utils.h>

#include "frame_counter.h"
#include "test_pattern_source.h"
#include "livekit_ffi/rtc_runtime.h"
#include "rtc_engine/rtc_session.h"
#include "server_test.h"

namespace livekit::rtc_engine {
namespace {

using namespace server_test;

using bridge_test::FrameCounter;

// Takes one video track from a generated source through the server to a second session and counts
// the frames that come out. Both sessions join room "r" before anything is published. The sender
// announces the track by signalling, adds it to its publisher connection and then asks for
// negotiation; the receiver learns of it from its event queue.
TEST(RtcSessionTrackTest, PublishedVideoIsReceivedWithFramesFlowing) {
  signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
  MediaServer server;
  auto factory = server_test::loopback_factory();
  zorv_rt::Runtime rt(server_test::runtime_options());
  SessionOptions options;
  options.factory = factory;
  auto a = rt.block_on(RtcSession::connect(server.url(), MediaServer::token("r", "alice"), options));
  auto b = rt.block_on(RtcSession::connect(server.url(), MediaServer::token("r", "bob"), options));
  ASSERT_TRUE(a && b);

  lp::AddTrackRequest request;
  // The same string is the id given to CreateVideoTrack below, which lets the server match the
  // announced track to the media that arrives.
  request.cid = "camera";
  request.name = "camera";
  request.type = lp::TrackType::Video;
  lp::SignalRequest add;
  add.message = lp::SignalRequest::AddTrack{request};
  rt.block_on(a->session->send_request(add));
  auto source = bridge_test::TestPatternSource::start(160, 120);
  auto track = factory->runtime()->get_or_create_media_stream_track(factory->rtc_factory()->CreateVideoTrack("camera", source.get()));
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;  // send only
  init.stream_ids = {"camera"};
  ASSERT_TRUE(a->session->publisher()->peer_connection()->add_transceiver(track, init));
  // Negotiation is requested from a coroutine on the runtime, not from the test thread. The
  // session is passed as a parameter so that the coroutine frame owns a reference to it.
  rt.block_on([](std::shared_ptr<RtcSession> s) -> boost::asio::awaitable<void> {
    s->publisher_negotiation_needed();
    co_return;
  }(a->session));

  auto media = server_test::next_of<SessionEvent::MediaTrack>(rt, b->events, 20s);
  ASSERT_TRUE(media);
  auto alice = server.participant("r", "alice");
  ASSERT_TRUE(alice && alice->tracks.size() == 1);
  // The stream id carries both sids, publisher first: participant PA_1 with track TR_2 gives
  // "PA_1|TR_2".
  EXPECT_EQ(media->stream_ids, std::vector<std::string>{alice->sid + "|" + alice->tracks[0].sid});
  FrameCounter frames;
  auto* video = static_cast<webrtc::VideoTrackInterface*>(media->track->rtc_track());
  video->AddOrUpdateSink(&frames, rtc::VideoSinkWants());
  // Polls for up to 1000 × 10 ms, about 10 s, and stops early at the tenth frame.
  for (int i = 0; i < 1000 && frames.frames < 10; ++i) std::this_thread::sleep_for(10ms);
  // The sink lives on this stack frame, so it must be detached before it goes out of scope.
  video->RemoveSink(&frames);
  EXPECT_GE(frames.frames, 10);
  rt.block_on(a->session->close());
  rt.block_on(b->session->close());
}

}  // namespace
}  // namespace livekit::rtc_engine
