// The call's statistics and the statistics watcher on the test media server, with a plain room
// "bob" that sends a tone and 1280x720 video, and our own test camera in three layers.
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <regex>

#include "../session/call_fixture.h"
#include "room/track/track_stats.h"
#include "session/call_stats.h"
#include "zorv_rt/env.h"
#include "zorv_rt/log.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::VideoCodec;
using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;

class CallStatsLive : public CallFixture {
 protected:
  void SetUp() override { setenv("ZORV_CAMERA", "test", 1); }

  CallStats stats(const std::string& room = "a") { return rt_.block_on(call_stats(session_, room)); }

  // bob in the call, sending his tone and 1280x720 video, both subscribed by the session.
  void bob_sends() {
    auto& bob = join_peer("bob");
    media_.emplace(factory_, 1280, 720);
    publish(*bob.room, LocalTrack(media_->mic), TrackSource::Microphone);
    publish(*bob.room, LocalTrack(media_->camera), TrackSource::Camera);
    for (const char* source : {"microphone", "camera"})
      ASSERT_TRUE(next_event<event::Track>([&](auto& e) { return e.source == source && e.subscribed; }));
  }

  void camera_on() {
    auto on = rt_.block_on(session_->set_camera("a", true, 15, 720, 1'500'000, VideoCodec::VP8, std::nullopt));
    ASSERT_TRUE(on) << on.error();
  }

  // The raw report of our camera's sender.
  std::vector<livekit::room::track::StatsRecord> own_camera_report() {
    auto track = session_->own_cameras.with([](const auto& m) { return m.at("a/me/camera"); });
    auto report = rt_.block_on(livekit::room::track::get_stats(LocalTrack(track)));
    return report ? *report : std::vector<livekit::room::track::StatsRecord>{};
  }

  static uint64_t layer_bytes(const std::vector<livekit::room::track::StatsRecord>& report, size_t* layers = nullptr) {
    uint64_t sum = 0;
    size_t n = 0;
    for (const auto& r : report)
      if (r.type == "outbound-rtp" && r.members.value("kind", "") == "video") {
        sum += r.members.value("bytesSent", uint64_t{0});
        n += r.members.value("bytesSent", uint64_t{0}) > 0;
      }
    if (layers) *layers = n;
    return sum;
  }

  std::optional<Media> media_;
};

// A short account of an answer, for failures.
std::string describe(const CallStats& s) {
  std::string out = "participants:";
  for (const auto& p : s.participants)
    out += " " + p.identity + " bytes=" + (p.bytes ? std::to_string(*p.bytes) : "null") +
           " tracks=" + std::to_string(p.tracks.size());
  out += "; videos:";
  for (const auto& v : s.videos)
    out += " [" + v.identity.value_or("us") + " " + v.source + " " + std::to_string(v.width) + "x" +
           std::to_string(v.height) + " bytes=" + std::to_string(v.bytes) + " capture=" + v.capture_size.value_or("null") +
           "]";
  return out;
}

const VideoSendStats* video_of(const CallStats& s, std::optional<std::string> identity, const std::string& source) {
  for (const auto& v : s.videos)
    if (v.identity == identity && v.source == source) return &v;
  return nullptr;
}

TEST_F(CallStatsLive, WithinThreeSecondsBobsSoundAndVideoAndOurLayeredCameraAreThere) {
  start_session();
  connect();
  bob_sends();
  camera_on();
  const auto began = std::chrono::steady_clock::now();
  CallStats s;
  const bool complete = eventually(
      [&] {
        s = stats();
        const auto* ours = video_of(s, std::nullopt, "camera");
        const auto* bobs = video_of(s, "bob", "camera");
        return s.participants.size() == 1 && s.participants[0].bytes.value_or(0) > 0 && ours && ours->bytes > 0 &&
               ours->capture_size && bobs && bobs->bytes > 0;
      },
      3s);
  ASSERT_TRUE(complete) << "after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
                        << " s: " << describe(s);

  const auto& bob = s.participants[0];
  EXPECT_EQ(bob.identity, "bob");
  EXPECT_GT(bob.packets_received.value_or(0), 0u);
  EXPECT_TRUE(bob.samples);
  EXPECT_TRUE(bob.jitter_ms);
  ASSERT_EQ(bob.tracks.size(), 2u);
  std::set<std::string> sources;
  for (const auto& t : bob.tracks) {
    sources.insert(t.source);
    EXPECT_TRUE(t.subscribed);
    EXPECT_FALSE(t.muted);
    EXPECT_FALSE(t.encrypted);
  }
  EXPECT_EQ(sources, (std::set<std::string>{"microphone", "camera"}));

  // Our entries come first; ours carries the camera's capture size with the multiplication sign.
  ASSERT_GE(s.videos.size(), 2u);
  EXPECT_FALSE(s.videos[0].identity);
  const auto* ours = video_of(s, std::nullopt, "camera");
  EXPECT_EQ(ours->capture_size, "1280\u00D7720");
  EXPECT_EQ(ours->codec, "VP8");
  EXPECT_TRUE(ours->target_bitrate);
  EXPECT_TRUE(ours->limitation);
  EXPECT_FALSE(ours->hevc_held);
  EXPECT_FALSE(ours->target_framerate);
  const auto* bobs = video_of(s, "bob", "camera");
  EXPECT_GT(bobs->width, 0u);  // as large as his sender's estimate of the line lets it be at first
  EXPECT_EQ(bobs->codec, "VP8");
  EXPECT_GT(bobs->counters.packets, 0u);
  EXPECT_TRUE(bobs->counters.jitter_ms);
  // No microphone of ours in this call: its keys stay unknown.
  EXPECT_FALSE(s.sent_bytes);
  EXPECT_FALSE(s.sent_codec);
  EXPECT_FALSE(s.protocol);

  // The camera goes in layers, and its entry adds them all up.
  size_t layers = 0;
  ASSERT_TRUE(eventually([&] { return layer_bytes(own_camera_report(), &layers), layers == 3; }, 15s))
      << layers << " layers sent";
  const uint64_t before = layer_bytes(own_camera_report());
  const auto now = stats();
  const uint64_t after = layer_bytes(own_camera_report());
  const auto* camera = video_of(now, std::nullopt, "camera");
  ASSERT_TRUE(camera);
  EXPECT_GE(camera->bytes, before);
  EXPECT_LE(camera->bytes, after);
  EXPECT_EQ(camera->width, 1280u);  // the largest active layer
  EXPECT_EQ(camera->height, 720u);
}

TEST_F(CallStatsLive, OurMicrophoneGivesTheSentValues) {
  start_session();
  connect();
  auto& bob = join_peer("bob");
  (void)bob;
  auto on = rt_.block_on(session_->set_microphone("a", true, MicrophoneOptions{}));
  ASSERT_TRUE(on) << on.error();
  CallStats s;
  ASSERT_TRUE(eventually([&] { return s = stats(), s.sent_bytes.value_or(0) > 0 && s.protocol; }, 5s));
  EXPECT_EQ(s.sent_codec, "opus");
  EXPECT_GT(s.sent_packets.value_or(0), 0u);
  EXPECT_EQ(s.protocol, "udp");
  EXPECT_EQ(s.relayed, false);
  // Another room of ours does not show this microphone.
  EXPECT_FALSE(stats("elsewhere").sent_bytes);
}

TEST_F(CallStatsLive, AnUnknownRoomGivesTheEmptyAnswer) {
  start_session();
  connect();
  bob_sends();
  const auto s = stats("nowhere");
  EXPECT_FALSE(s.rtt_ms || s.sent_loss || s.sent_bytes || s.sent_codec || s.sent_packets || s.sent_lost ||
               s.protocol || s.relayed);
  EXPECT_TRUE(s.participants.empty());
  EXPECT_TRUE(s.videos.empty());
}

// Lines of the statistics target with the time they were written.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::chrono::system_clock::time_point at;
    std::string text;
  };
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.time, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

struct OutLine {
  unsigned fps;
  unsigned kbps;
};

// The out lines of the room, grouped by tick (a tick's lines come together; ticks are 200 ms apart
// or more).
std::vector<std::vector<OutLine>> out_ticks(const std::vector<LineSink::Line>& lines) {
  static const std::regex out(R"(^a out \d+x\d+ \S* fps=(\d+) kbps=(\d+) )");
  std::vector<std::vector<OutLine>> ticks;
  std::optional<std::chrono::system_clock::time_point> last;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_search(line.text, m, out)) continue;
    if (!last || line.at - *last > 200ms) ticks.emplace_back();
    last = line.at;
    ticks.back().push_back({static_cast<unsigned>(std::stoul(m[1])), static_cast<unsigned>(std::stoul(m[2]))});
  }
  return ticks;
}

TEST_F(CallStatsLive, WithVideoStatsAThreeLayerCameraWritesThreeSaneLinesATick) {
  setenv("ZORV_VIDEO_STATS", "", 1);  // present, even empty
  zorv_rt::env_cache_clear_for_testing();
  start_session();  // sets the loggers' levels from the filter: the target is turned on after
  auto sink = std::make_shared<LineSink>();
  auto log = zorv_rt::logger("zorv_video_stats");
  log->sinks().push_back(sink);
  log->set_level(spdlog::level::info);
  connect();
  bob_sends();
  camera_on();
  // Each layer's lines compare it with its own previous line: every tick has three lines with frame rates within the published ones (20 at most, the camera's own 15
  // included) and rates that never jump to a layer's totals; and every layer's bytes grow over
  // the ticks (a layer may pause while the line's estimate cannot carry it).
  // (Compared with another layer's record, the smallest layer would show no growth at all and
  // the largest the difference of two totals.)
  const auto sane = [](const std::vector<OutLine>& tick) {
    return tick.size() == 3 && std::all_of(tick.begin(), tick.end(), [](const OutLine& l) {
             return l.fps <= 20 && l.kbps < 5000;
           });
  };
  std::vector<std::vector<OutLine>> ticks;
  ASSERT_TRUE(eventually([&] { return ticks = out_ticks(sink->lines()), ticks.size() >= 6; }, 20s)) << ticks.size();
  // The camera's first lines count from its start; every tick after them is sane.
  std::array<unsigned, 3> grew{};
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_TRUE(sane(ticks[i])) << "tick " << i << " has " << ticks[i].size() << " lines";
    for (size_t layer = 0; layer < 3 && layer < ticks[i].size(); ++layer) grew[layer] += ticks[i][layer].kbps;
  }
  EXPECT_TRUE(grew[0] > 0 && grew[1] > 0 && grew[2] > 0) << grew[0] << " " << grew[1] << " " << grew[2];

  // bob's video every tick, and his voice every fifth.
  const auto written = [&](const std::string& start) {
    return eventually([&] {
      auto all = sink->lines();
      return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.text.starts_with(start); });
    }, 10s);
  };
  EXPECT_TRUE(written("a in bob "));
  EXPECT_TRUE(written("a voice bob audio/opus "));
  if (HasFailure())
    for (const auto& line : sink->lines()) ADD_FAILURE() << line.text;
  std::erase(log->sinks(), sink);
  unsetenv("ZORV_VIDEO_STATS");
  zorv_rt::env_cache_clear_for_testing();
}

}  // namespace
}  // namespace zorv_call::session::test
