// On loopback with the test media server (run it inside webrtc-bridge/tests/loopback-netns):
//  - PublishToFirstFrame: LocalParticipant::publish_track of a camera until B has decoded its
//    first frame; 20 publishes, the median reported as median_ms.
//  - Camera720pThreeLayers: CPU seconds per wall second of the whole process while a 720p
//    camera with three simulcast layers is published at 30 frames per second (the test server
//    in the same process receives it); `layers_sending` counts the encodings that encoded frames.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <rtc_base/time_utils.h>

#include "client/transport/network_transport.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_frame.h"
#include "livekit_ffi/video_frame_buffer.h"
#include "livekit_ffi/video_track_source.h"
#include "livekit_test/media_server.h"
#include "mini_room.h"
#include "zorv_test/eventually.h"
#include "room/track/track_stats.h"

namespace {
using namespace livekit::room;
using namespace livekit::room::participant;
using namespace livekit::room::participant::test;
using livekit_test::MediaServer;

// Adds user and system time over all threads of the process, so the in-process server and the
// runtime's workers are included. For example, 1 s 500000 us of user time and 250000 us of system
// time give 1.75.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Holds what a benchmark needs around its peers: the server, the factory, the runtime and a
// running camera feed. Members are destroyed in reverse order of declaration, so a new member used
// by the feed's callback belongs above feed.
struct Fixture {
  MediaServer server;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt{[] {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 4;
    return o;
  }()};
  std::shared_ptr<livekit_ffi::VideoTrackSource> source = livekit_ffi::new_video_track_source({1280, 720}, false);
  std::unique_ptr<livekit_ffi::I420Buffer> picture = livekit_ffi::new_i420_buffer_unfilled(1280, 720, 1280, 640, 640);
  std::unique_ptr<Ticker> feed;

  Fixture() {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
    // The buffer comes unfilled, so every plane is written before the feed starts. Filling by
    // width times height covers each plane because the strides chosen above equal the plane
    // widths, with no padding.
    std::fill_n(picture->mutable_data_y(), 1280 * 720, 120);
    std::fill_n(picture->mutable_data_u(), 640 * 360, 90);
    std::fill_n(picture->mutable_data_v(), 640 * 360, 200);
    feed = std::make_unique<Ticker>(33'333us, [this](int64_t n) {
      // Each tick inverts one luma byte, 120 becoming 135, and moves on by one pixel; the modulo
      // keeps the index inside the plane, and a second round flips the bytes back.
      picture->mutable_data_y()[n % (1280 * 720)] ^= 0xff;  // a changing picture
      auto builder = livekit_ffi::new_video_frame_builder();
      builder->set_video_frame_buffer(*picture);
      builder->set_timestamp_us(rtc::TimeMicros());
      source->on_captured_frame(*builder->build(), {});
    });
  }
  // The ticker goes first because its callback captures this and uses the picture and the source.
  ~Fixture() { feed.reset(); }
};

void PublishToFirstFrame(benchmark::State& state) {
  Fixture f;
  // Both tokens name room "r", which is what lets bob find alice as a remote participant below.
  auto a = connect_peer(f.rt, f.server.url(), MediaServer::token("r", "alice"), "alice", f.factory);
  auto b = connect_peer(f.rt, f.server.url(), MediaServer::token("r", "bob"), "bob", f.factory);
  if (!a || !b) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    // Each iteration publishes a new track from the shared source, and its sid then tells this
    // publication from earlier ones on bob's side.
    auto camera = track::LocalVideoTrack::create_video_track("camera", f.source, f.factory);
    TrackPublishOptions options;
    options.source = track::TrackSource::Camera;
    // The clock starts before publish_track, so the result covers the publish itself as well as
    // subscription, transport and decoding.
    const auto start = std::chrono::steady_clock::now();
    auto pub = f.rt.block_on(a->local->publish_track(track::LocalTrack(*camera), options));
    if (!pub) {
      state.SkipWithError(pub.error().to_string().c_str());
      return;
    }
    FrameSink frames;
    webrtc::VideoTrackInterface* video = nullptr;
    // Looked for every millisecond: the wait is what is measured.
    const bool got = zorv_test::eventually(
        [&] {
          // Until bob has the track, each poll looks up participant, publication and track again
          // and gives up at the first one missing. Once the sink is attached, later polls only
          // check the frame count.
          if (!video) {
            auto alice = b->remote("alice");
            auto remote = alice ? alice->get_track_publication(camera->sid()) : std::nullopt;
            auto t = remote ? remote->track() : std::nullopt;
            if (!t) return false;
            video = static_cast<webrtc::VideoTrackInterface*>(t->inner()->rtc_track->rtc_track());
            video->AddOrUpdateSink(&frames, rtc::VideoSinkWants());
          }
          return frames.frames > 0;
        },
        20s, 1ms);
    // Read before the sink is removed and the track unpublished, so teardown is not counted.
    // Polling can add about a millisecond.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The sink is local to this iteration, so it must be detached before the scope ends. Doing it
    // ahead of the check on got covers the timeout path too.
    if (video) video->RemoveSink(&frames);
    if (!got) {
      state.SkipWithError("no frame decoded");
      return;
    }
    times.push_back(ms);
    state.SetIterationTime(ms / 1000);
    (void)f.rt.block_on(a->local->unpublish_track(camera->sid()));
  }
  std::sort(times.begin(), times.end());
  // Takes the upper middle element without averaging: with 20 times that is index 10, the eleventh
  // smallest.
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
  f.rt.block_on(a->engine->close());
  f.rt.block_on(b->engine->close());
}
BENCHMARK(PublishToFirstFrame)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void Camera720pThreeLayers(benchmark::State& state) {
  Fixture f;
  auto a = connect_peer(f.rt, f.server.url(), MediaServer::token("r", "alice"), "alice", f.factory);
  if (!a) {
    state.SkipWithError("connect failed");
    return;
  }
  auto camera = track::LocalVideoTrack::create_video_track("camera", f.source, f.factory);
  TrackPublishOptions options;
  options.source = track::TrackSource::Camera;
  auto pub = f.rt.block_on(a->local->publish_track(track::LocalTrack(*camera), options));
  if (!pub) {
    state.SkipWithError(pub.error().to_string().c_str());
    return;
  }
  std::this_thread::sleep_for(2s);  // negotiated and encoding
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    // CPU and wall time are read around the same sleep, so connecting, publishing and the
    // two-second warm-up stay out of the ratio.
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    cpu += cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // 1.5 CPU seconds over 5 wall seconds give 0.3; the value can pass 1 when several threads are
  // busy.
  state.counters["cpu_s_per_s"] = cpu / wall;
  state.counters["layers"] = static_cast<double>(camera->publishing_layers().size());
  // Layers the encoder really sends: the sender's outbound streams that encoded frames.
  if (auto stats = f.rt.block_on(track::get_stats(track::LocalTrack(*camera)))) {
    int sending = 0;
    // The field is tested for presence and type before it is read, so a stream without a numeric
    // count is passed over, and one that has encoded 0 frames is not counted.
    for (const auto& r : *stats)
      if (r.type == "outbound-rtp" && r.members.contains("framesEncoded") && r.members["framesEncoded"].is_number() &&
          r.members["framesEncoded"].get<double>() > 0)
        ++sending;
    // Set only when the stats arrived, so a missing counter means the query failed, while 0 means
    // no layer encoded a frame.
    state.counters["layers_sending"] = sending;
  }
  f.rt.block_on(a->engine->close());
}
BENCHMARK(Camera720pThreeLayers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
