// Publishing and subscribing through the test media server: A publishes a microphone tone and
// a 720p camera, B's remote participant receives both; mute, unmute, unpublish and republish.
#include <gtest/gtest.h>

#include <api/media_stream_interface.h>
#include <rtc_base/time_utils.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "../rtc_engine/server_test.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_frame.h"
#include "livekit_ffi/video_frame_buffer.h"
#include "livekit_ffi/video_track_source.h"
#include "bridge_peer.h"
#include "livekit_test/media_server.h"
#include "room/options/video_encodings.h"
#include "mini_room.h"
#include "room/participant/participant.h"
#include "room/track/track_stats.h"
#include "rtc_engine/rtc_engine.h"
#include "zorv_rt/broadcast.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::room::participant {
namespace {
using namespace server_test;
using namespace test;

// Joins a publisher "alice" and a subscriber "bob" to one room of the test server and runs each
// coroutine to its end with block_on, so a step is finished before the next begins. A source feeds
// a local track, publish_track sends it out, and the other peer's remote publication shows what
// arrived; later tests check refused publishes and what an unpublish leaves behind. What the
// server passes on comes later than the call that caused it, so those checks poll. The dynacast
// tests need no server: they put a camera on a bare peer connection and switch its encodings
// directly.
class PublishE2E : public server_test::ServerTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use both peers without a
  // null check of their own.
  void SetUp() override {
    a_ = connect("alice");
    b_ = connect("bob");
    ASSERT_TRUE(a_ && b_);
  }
  void TearDown() override {
    // TearDown runs even after SetUp failed, when one peer may be missing, hence the null check.
    // An engine that a test closed itself is closed a second time here.
    for (auto* p : {&a_, &b_})
      if (*p) rt_.block_on((*p)->engine->close());
  }

  // Both peers use the room name "r", which is what lets them see each other; the identity goes
  // into the token and to the peer alike.
  std::shared_ptr<Peer> connect(const std::string& identity) {
    return connect_peer(rt_, server_.url(), MediaServer::token("r", identity), identity, factory_);
  }

  std::shared_ptr<Peer> a_, b_;
};

TEST_F(PublishE2E, MicrophoneAndCameraReachSubscriberWithMuteAndRepublish) {
  auto audio_source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto mic = track::LocalAudioTrack::create_audio_track("microphone", audio_source, factory_);
  auto video_source = livekit_ffi::new_video_track_source({1280, 720}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", video_source, factory_);
  ASSERT_TRUE(mic && camera);
  // One chunk of 480 samples at 48000 per second lasts 10 ms, the same as the tick, so the feed
  // keeps real time. The ticker is declared after audio_source, which its callback holds by
  // reference, and so is destroyed before it.
  Ticker audio_feed(10ms, [&](int64_t n) {
    std::vector<int16_t> chunk(480);
    for (int i = 0; i < 480; ++i)
      chunk[i] = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 440 * (n * 480 + i) / 48000.0)));
    audio_source->capture_frame(chunk, 48000, 1, 480, nullptr, nullptr);
  });
  StillFeed video_feed(video_source, 1280, 720, 120, 90, 200);

  TrackPublishOptions mic_options;
  mic_options.source = track::TrackSource::Microphone;
  auto mic_pub = rt_.block_on(a_->local->publish_track(track::LocalTrack(*mic), mic_options));
  ASSERT_TRUE(mic_pub) << mic_pub.error().to_string();
  TrackPublishOptions cam_options;
  cam_options.source = track::TrackSource::Camera;
  auto cam_pub = rt_.block_on(a_->local->publish_track(track::LocalTrack(*camera), cam_options));
  ASSERT_TRUE(cam_pub) << cam_pub.error().to_string();

  // The publisher's side after a publish.
  EXPECT_TRUE(track::TrackSid::valid(mic->sid().value));
  // A new track already carries the sid "TR_unknown", which has the TR_ prefix too, so it is ruled
  // out by name.
  EXPECT_NE(mic->sid().value, "TR_unknown");
  EXPECT_TRUE(mic->transceiver());
  EXPECT_EQ(a_->local->track_publications().size(), 2u);
  EXPECT_EQ(cam_pub->publish_options().source, track::TrackSource::Camera);
  const auto layers = camera->publishing_layers();
  // Default options give a 1280x720 camera three encodings, the largest first. The count is
  // asserted because the next line reads the first entry.
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].rid, "f");

  // Bob's subscriptions arrive after publish_track has returned at Alice, so the remote
  // participant is looked up once both events have been seen.
  ASSERT_TRUE(eventually([&] { return b_->saw("subscribed microphone") && b_->saw("subscribed camera"); }));
  auto alice = b_->remote("alice");
  ASSERT_TRUE(alice);
  auto remote_mic = alice->get_track_publication(mic->sid());
  auto remote_cam = alice->get_track_publication(camera->sid());
  ASSERT_TRUE(remote_mic && remote_cam);
  ASSERT_TRUE(remote_mic->track() && remote_cam->track());
  LevelSink level;
  FrameSink frames;
  // The cast is unchecked: it holds because this publication was found by the microphone's sid and
  // the next one by the camera's.
  auto* audio = static_cast<webrtc::AudioTrackInterface*>(remote_mic->track()->inner()->rtc_track->rtc_track());
  auto* video = static_cast<webrtc::VideoTrackInterface*>(remote_cam->track()->inner()->rtc_track->rtc_track());
  audio->AddSink(&level);
  video->AddOrUpdateSink(&frames, rtc::VideoSinkWants());
  // The tone peaks near 16383, so a level above 1000 tells it from silence and still allows for
  // loss in the codec and the ramp at the start. More than 10 frames show a running picture, not
  // one lucky frame.
  EXPECT_TRUE(eventually([&] { return level.max_peak > 1000 && frames.frames > 10; }));
  // WebRTC keeps plain pointers to the sinks, which live on this stack, so they must be taken off
  // before the test returns. The check above is an EXPECT so that these lines run even when it
  // fails.
  audio->RemoveSink(&level);
  video->RemoveSink(&frames);

  // Statistics of both sides hold bytes and frames.
  auto member = [](const std::vector<track::StatsRecord>& records, const std::string& type, const std::string& key) {
    // Sums over all records of the type, since simulcast gives each layer an outbound-rtp record
    // of its own. The key is looked for first because reading a missing key of a const JSON object
    // is undefined; a missing or non-numeric value adds nothing, so a sum of 0 fails the checks
    // below.
    double sum = 0;
    for (const auto& r : records)
      if (r.type == type && r.members.contains(key) && r.members[key].is_number()) sum += r.members[key].get<double>();
    return sum;
  };
  // The sending side is asked at Alice's local track and the receiving side at Bob's remote one.
  // Media has flowed by now, so the counters must be above zero.
  auto sent = rt_.block_on(track::get_stats(track::LocalTrack(*camera)));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_GT(member(*sent, "outbound-rtp", "bytesSent"), 0);
  EXPECT_GT(member(*sent, "outbound-rtp", "framesEncoded"), 0);
  auto received = rt_.block_on(track::get_stats(*remote_cam->track()));
  ASSERT_TRUE(received) << received.error().to_string();
  EXPECT_GT(member(*received, "inbound-rtp", "bytesReceived"), 0);
  EXPECT_GT(member(*received, "inbound-rtp", "framesDecoded"), 0);

  // Mute and unmute reach B through the server's record.
  mic->mute();
  // The event is awaited first; by the time Bob has seen it, his publication must already show the
  // new state.
  EXPECT_TRUE(eventually([&] { return b_->saw("muted microphone"); }));
  EXPECT_TRUE(remote_mic->is_muted());
  mic->unmute();
  EXPECT_TRUE(eventually([&] { return b_->saw("unmuted microphone"); }));

  // Unpublish, then publish the same track again.
  auto gone = rt_.block_on(a_->local->unpublish_track(mic->sid()));
  ASSERT_TRUE(gone);
  // Unpublishing clears both links: the track loses its transceiver, and the publication handed
  // back no longer holds the track.
  EXPECT_FALSE(mic->transceiver());
  EXPECT_FALSE(gone->track());
  // Statistics are read through the transceiver, so an unpublished track gives an error and not an
  // empty report.
  auto no_sender = rt_.block_on(track::get_stats(track::LocalTrack(*mic)));
  ASSERT_FALSE(no_sender);
  EXPECT_EQ(no_sender.error().to_string(), "room failure: no transceiver found for track");
  EXPECT_EQ(a_->local->track_publications().size(), 1u);
  // The same track object can go out again: it gets a new transceiver, and the list of
  // publications grows from one back to two.
  auto again = rt_.block_on(a_->local->publish_track(track::LocalTrack(*mic), mic_options));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(mic->transceiver());
  EXPECT_EQ(a_->local->track_publications().size(), 2u);

  // A sid that was never published is reported as an error and not passed over in silence.
  auto missing = rt_.block_on(a_->local->unpublish_track(track::TrackSid{"TR_none"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "room failure: track not found");
}

TEST_F(PublishE2E, SamePublishTwiceAtOnceIsRefused) {
  auto audio_source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto mic = track::LocalAudioTrack::create_audio_track("microphone", audio_source, factory_);
  ASSERT_TRUE(mic);
  auto session = rt_.block_on(a_->engine->session());
  ASSERT_TRUE(session);
  // Entering the media track's id in the session's pending list by hand puts the engine in the
  // state of a publish under way, without having to race two real ones. The publish below meets
  // the same id and is turned away.
  ASSERT_TRUE((*session)->pending_tracks().add(mic->rtc_track()->id()));  // a first publish still waiting
  auto second = rt_.block_on(a_->local->publish_track(track::LocalTrack(*mic), {}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "engine: internal error: track already published");
}

TEST_F(PublishE2E, RefusedCodecOrderLeavesNoSenderBehind) {
  // A codec the factory cannot send leaves only RTX in the preference list, which the
  // transceiver refuses.
  auto caps = factory_->rtp_sender_capabilities(livekit_ffi::MediaType::Video).codecs;
  std::optional<VideoCodec> missing;
  // VP8 is not tried here. The loop stops at the first codec that no capability of the factory
  // matches.
  for (auto c : {VideoCodec::H265, VideoCodec::AV1, VideoCodec::VP9, VideoCodec::H264}) {
    const auto mime = "video/" + std::string(wire_name(c));
    // Both sides are compared in lower case: wire_name gives "h264" while a capability may say
    // "video/H264", and without the conversion a supported codec would pass for a missing one.
    if (std::none_of(caps.begin(), caps.end(), [&](auto& cap) {
          std::string m = cap.mime_type;
          std::transform(m.begin(), m.end(), m.begin(), ::tolower);
          return m == mime;
        })) {
      missing = c;
      break;
    }
  }
  // The skip returns from the test, so missing surely holds a codec below.
  if (!missing) GTEST_SKIP() << "the factory sends every codec";
  auto source = livekit_ffi::new_video_track_source({640, 360}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", source, factory_);
  TrackPublishOptions options;
  options.video_codec = *missing;
  auto r = rt_.block_on(a_->local->publish_track(track::LocalTrack(*camera), options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "engine: internal webrtc failure");
  // A refused publish must undo its own work: the track has no transceiver and no publication is
  // listed, so the caller is back where it was before the call.
  EXPECT_FALSE(camera->transceiver());
  EXPECT_TRUE(a_->local->track_publications().empty());
  auto session = rt_.block_on(a_->engine->session());
  ASSERT_TRUE(session);
  // The track's own state could be clean while the connection still held a sender for it, which
  // the next offer would carry. So each transceiver is searched for the media track's id; a sender
  // may have no track at all.
  for (auto& t : (*session)->publisher()->peer_connection()->get_transceivers()) {
    auto sender_track = t->sender() ? t->sender()->track() : nullptr;
    EXPECT_FALSE(sender_track && sender_track->id() == camera->inner()->rtc_track->id());
  }
}

// A track let go before the offer that would have carried it: the server published it when it
// was asked to, and ends it though its media never came.
TEST_F(PublishE2E, ATrackUnpublishedBeforeItsOfferEndsAtTheServer) {
  auto source = livekit_ffi::new_video_track_source({640, 360}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", source, factory_);
  ASSERT_TRUE(camera);
  auto published = rt_.block_on(a_->local->publish_track(track::LocalTrack(*camera), {}));
  ASSERT_TRUE(published) << published.error().to_string();
  ASSERT_TRUE(rt_.block_on(a_->local->unpublish_track(published->sid())));
  // Reads the server's own record and not Alice's view. A participant the server does not know
  // counts as having no tracks.
  auto tracks_of_alice = [&] {
    auto alice = server_.participant("r", "alice");
    return alice ? alice->tracks.size() : 0u;
  };
  // The server handles the unpublish in its own time, so the count is polled until it falls to 0.
  EXPECT_TRUE(eventually([&] { return tracks_of_alice() == 0; })) << tracks_of_alice() << " left";
}

TEST_F(PublishE2E, ClosedEngineFailsAtOnce) {
  // Closing comes first, so the publish finds an engine already closed and must answer with an
  // error instead of waiting for a server reply.
  rt_.block_on(a_->engine->close());
  auto audio_source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto mic = track::LocalAudioTrack::create_audio_track("microphone", audio_source, factory_);
  auto r = rt_.block_on(a_->local->publish_track(track::LocalTrack(*mic), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "engine: connection error: engine is closed");
}

// The next record on the channel, or none within 10 seconds.
boost::asio::awaitable<std::optional<track::VideoTimingRecord>> next_record(
    zorv_rt::broadcast::Receiver<track::VideoTimingRecord>& rx) {
  auto limit = zorv_rt::sleep_branch(std::chrono::seconds(10));
  // The receiver and the timer race: index 0 means the channel answered and index 1 that the 10
  // seconds ran out.
  auto ready = co_await zorv_rt::select(rx, limit);
  if (ready.index() == 1) co_return std::nullopt;
  auto& r = std::get<0>(ready);
  // A failed receive gives nullopt as well, so the caller cannot tell it from a timeout.
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST_F(PublishE2E, PublishTimingObserverGetsTheCameraFrames) {
  auto source = livekit_ffi::new_video_track_source({640, 360}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", source, factory_);
  ASSERT_TRUE(camera);
  auto [timing, records] = zorv_rt::broadcast::channel<track::VideoTimingRecord>(64);
  EXPECT_FALSE(camera->has_publish_timing_observer());
  // The observer is in place before publishing. After the publish the track has a packet trailer
  // handler although the options ask for no trailer field.
  camera->set_publish_timing_observer(timing);
  EXPECT_TRUE(camera->has_publish_timing_observer());
  TrackPublishOptions options;
  options.source = track::TrackSource::Camera;
  auto pub = rt_.block_on(a_->local->publish_track(track::LocalTrack(*camera), options));
  ASSERT_TRUE(pub) << pub.error().to_string();
  // A handler made for timing alone: present, yet the trailer itself stays off.
  ASSERT_TRUE(camera->packet_trailer_handler());

  // Frames start once the track is published, and the receiver has existed since the channel was
  // made, so the first record waits in the channel until next_record reads it.
  StillFeed feed(source, 640, 360, 60, 128, 128);
  auto first = rt_.block_on(next_record(records));
  ASSERT_TRUE(first);
  // The first record to come out belongs to stage 0 and carries a time that has been filled in.
  EXPECT_EQ(first->stage, 0u);
  EXPECT_GT(first->time, 0);
  // Unpublishing lets go of the handler, so the track, its sender and its source are freed
  // (LeakSanitizer reports them otherwise).
  ASSERT_TRUE(rt_.block_on(a_->local->unpublish_track(pub->sid(), false)));
  EXPECT_FALSE(camera->packet_trailer_handler());
}

// A 720p camera whose three layers go out on a transceiver of `peer`'s connection, as after
// publishing.
void send_layers(bridge_test::Peer& peer, const track::LocalVideoTrack& camera) {
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;
  // Default options at 1280x720 give the encodings "f", "h" and "q", which the tests below rely
  // on.
  init.send_encodings = compute_video_encodings(1280, 720, {});
  auto transceiver = peer.pc->add_transceiver(camera.inner()->rtc_track, init);
  // A failed ASSERT leaves just this helper and not its caller, which is why the tests call it
  // inside ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(transceiver);
  // From here on the camera reads and switches its layers through this transceiver; before, it has
  // none to show.
  camera.set_transceiver(*transceiver);
}

TEST(DynacastTest, QualityFlagsSwitchTheSenderEncodings) {
  bridge_test::Peer peer;
  auto source = livekit_ffi::new_video_track_source({1280, 720}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", source, peer.factory);
  ASSERT_TRUE(camera);
  using Q = lp::VideoQuality;
  // Without a transceiver there are no encodings to switch: setting them is an error, while
  // reading them gives an empty list.
  auto refused = camera->set_publishing_layers({{Q::Low, true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "room failure: cannot set publishing layers: no transceiver");
  EXPECT_TRUE(camera->publishing_layers().empty());

  ASSERT_NO_FATAL_FAILURE(send_layers(peer, *camera));
  auto active = [&] {
    std::string out;
    for (const auto& l : camera->publishing_layers()) out += l.rid + (l.active ? "+" : "-");
    return out;
  };
  EXPECT_EQ(active(), "f+h+q+");
  // Low stands for "q", Medium for "h" and High for "f", so turning off the upper two gives
  // "f-h-q+".
  ASSERT_TRUE(camera->set_publishing_layers({{Q::Low, true}, {Q::Medium, false}, {Q::High, false}}));
  EXPECT_EQ(active(), "f-h-q+");
  // Asking for the state already in force succeeds too.
  ASSERT_TRUE(camera->set_publishing_layers({{Q::Low, true}, {Q::Medium, false}, {Q::High, false}}));  // unchanged
  // A quality that is not listed keeps its state: "h" stays off and "q" stays on while "f" comes
  // back.
  ASSERT_TRUE(camera->set_publishing_layers({{Q::High, true}}));  // only "f" can change
  EXPECT_EQ(active(), "f+h-q+");

  // A merge overwrites the qualities it names and keeps the others. Low and Medium on, then Medium
  // off and High on, leave three entries: Low on, Medium off, High on.
  camera->merge_subscribed_qualities({{Q::Low, true}, {Q::Medium, true}});
  camera->merge_subscribed_qualities({{Q::Medium, false}, {Q::High, true}});
  auto saved = camera->subscribed_qualities();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_FALSE((*saved)[1].enabled);
  camera->set_transceiver(nullptr);  // unpublished: the saved flags go too
  EXPECT_FALSE(camera->subscribed_qualities());
}

// Someone reading the layers (as a user interface or statistics would) while the server's
// wishes are applied: every wish still takes.
TEST(DynacastTest, ReadersOfTheLayersDoNotMakeAWishFail) {
  bridge_test::Peer peer;
  auto source = livekit_ffi::new_video_track_source({1280, 720}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", source, peer.factory);
  ASSERT_TRUE(camera);
  ASSERT_NO_FATAL_FAILURE(send_layers(peer, *camera));
  std::atomic<bool> stop{false};
  // A sender accepts new parameters with the transaction id of the latest read, so a read that
  // falls between the read and the write of set_publishing_layers can make the write fail. This
  // thread reads without a pause to provoke that.
  std::thread reader([&] {
    while (!stop) (void)camera->publishing_layers();
  });
  using Q = lp::VideoQuality;
  int failed = 0;
  // The upper two layers flip from round to round, so from the second round on each call has a
  // real change to write.
  for (int i = 0; i < 200; ++i) {
    const bool top = i % 2 == 0;
    // Failures are counted and not asserted at once: leaving the test while the reader is still
    // joinable would end the process.
    if (!camera->set_publishing_layers({{Q::Low, true}, {Q::Medium, top}, {Q::High, top}})) ++failed;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  // The camera lets go of the transceiver while the peer connection still exists.
  camera->set_transceiver(nullptr);
}

}  // namespace
}  // namespace livekit::room::participant
