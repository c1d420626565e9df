// The call's statistics and the statistics watcher on the test media server, with a plain room
// "bob" that sends a tone and 1280x720 video, and our own test camera in three layers.

#include <array>
#include <map>
#include <regex>
#include <set>

#include "../session/call_fixture.h"
#include "room/track/track_stats.h"
#include "session/call_stats.h"
#include "test_window.h"
#include "video/screen_codec_support.h"
#include "video/screen_memory_capture.h"
#include "watch_stats/watch_stats.h"
#include "zorv_win_encoder/screen_encoder.h"
#include "zorv_rt/env.h"
#include "zorv_rt/log.h"
#include "zorv_test/log_lines.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::VideoCodec;
using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;

class CallStatsLive : public CallFixture {
 protected:
  void SetUp() override { setenv("ZORV_CAMERA", "test", 1); }

  // The session as start_session makes it, but one that subscribes to nothing by itself.
  void start_session_without_subscribing() {
    SessionOptions o;
    o.audio = quiet_audio();
    o.room.engine.session.factory = factory_;
    o.room.engine.session.signal_options.auto_subscribe = false;
    auto started = CallSession::start_engine(std::move(o), nullptr);
    session_ = started.session;
    events_.emplace(std::move(started.events));
  }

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
    auto track = session_->own_camera().video("a/me/camera");
    if (!track) return {};
    auto report = rt_.block_on(livekit::room::track::get_stats(LocalTrack(*track)));
    return report ? *report : std::vector<livekit::room::track::StatsRecord>{};
  }

  // The most frames a second each layer of our camera may send as it was published, in the order
  // of the layers in its report (the order the watcher writes their lines in).
  std::vector<double> camera_layer_rates() {
    auto room = session_->room_named("a");
    if (!room) return {};
    std::map<std::string, double> by_rid;
    for (const auto& [sid, publication] : room->local_participant().track_publications()) {
      auto track = publication.source() == TrackSource::Camera ? publication.track() : std::nullopt;
      auto transceiver = track ? track->transceiver() : nullptr;
      auto sender = transceiver ? transceiver->sender() : nullptr;
      if (!sender) continue;
      for (const auto& e : sender->get_parameters().encodings)
        if (e.has_max_framerate) by_rid[e.rid] = e.max_framerate;
    }
    std::vector<double> rates;
    for (const auto& r : own_camera_report())
      if (is_video_layer(r)) {
        auto it = by_rid.find(r.members.value("rid", ""));
        if (it == by_rid.end()) return {};
        rates.push_back(it->second);
      }
    return rates;
  }

  static bool is_video_layer(const livekit::room::track::StatsRecord& r) {
    return r.type == "outbound-rtp" && r.members.value("kind", "") == "video";
  }

  static uint64_t layer_bytes(const std::vector<livekit::room::track::StatsRecord>& report, size_t* layers = nullptr) {
    uint64_t sum = 0;
    size_t n = 0;
    for (const auto& r : report)
      if (is_video_layer(r)) {
        sum += r.members.value("bytesSent", uint64_t{0});
        n += r.members.value("bytesSent", uint64_t{0}) > 0;
      }
    if (layers) *layers = n;
    return sum;
  }

  // The layers that have sent nothing and have no picture while the sender names a limitation.
  static size_t held_layers(const std::vector<livekit::room::track::StatsRecord>& report) {
    size_t n = 0;
    for (const auto& r : report)
      if (is_video_layer(r))
        n += r.members.value("bytesSent", uint64_t{0}) == 0 && r.members.value("frameWidth", uint64_t{0}) == 0 &&
             r.members.value("qualityLimitationReason", "none") != "none";
    return n;
  }

  // The widest layer that has sent bytes; with `or_pictured`, also one that has only its picture
  // so far (a layer's first picture comes before its first bytes).
  static uint64_t widest_layer(const std::vector<livekit::room::track::StatsRecord>& report, bool or_pictured) {
    uint64_t widest = 0;
    for (const auto& r : report)
      if (is_video_layer(r) && (or_pictured || r.members.value("bytesSent", uint64_t{0}) > 0))
        widest = std::max(widest, r.members.value("frameWidth", uint64_t{0}));
    return widest;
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

// The first figures come within a second or two; the limit is long for a machine busy with other
// tests, where bob's first pictures can take a while to be sent and counted.
TEST_F(CallStatsLive, BobsSoundAndVideoAndOurLayeredCameraAreThereOnceTheyFlow) {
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
        // His size comes with the first picture decoded, which a busy machine can keep after his
        // first bytes.
        return s.participants.size() == 1 && s.participants[0].bytes.value_or(0) > 0 && ours && ours->bytes > 0 &&
               ours->capture_size && bobs && bobs->bytes > 0 && bobs->width > 0;
      },
      10s);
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

  // The camera goes in layers, and its entry adds them all up. A layer the sender holds back (no
  // picture yet, and the sender says what limits it) can stay off for longer than this waits on
  // a busy machine, where the line's estimate grows slowly: the entry's size is then that of the
  // largest layer that goes.
  size_t layers = 0;
  size_t held = 0;
  ASSERT_TRUE(eventually([&] {
    const auto report = own_camera_report();
    layer_bytes(report, &layers);
    held = held_layers(report);
    return layers > 0 && layers + held == 3;
  }, 15s)) << layers << " layers sent, " << held << " held back";
  const auto first = own_camera_report();
  const uint64_t before = layer_bytes(first);
  const auto now = stats();
  const auto report = own_camera_report();
  const uint64_t after = layer_bytes(report);
  const auto* camera = video_of(now, std::nullopt, "camera");
  ASSERT_TRUE(camera);
  EXPECT_GE(camera->bytes, before);
  EXPECT_LE(camera->bytes, after);
  if (layers == 3) {
    EXPECT_EQ(camera->width, 1280u);  // the largest active layer
    EXPECT_EQ(camera->height, 720u);
  } else {
    // A held layer may start to go between the two reports, its picture before its bytes: the
    // entry's size lies between the widest that went before and the widest pictured after.
    EXPECT_GE(camera->width, widest_layer(first, false));
    EXPECT_LE(camera->width, widest_layer(report, true));
  }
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

TEST_F(CallStatsLive, APublicationNotSubscribedIsListedWithoutAVideo) {
  start_session_without_subscribing();
  connect();
  auto& bob = join_peer("bob");
  media_.emplace(factory_, 1280, 720);
  publish(*bob.room, LocalTrack(media_->mic), TrackSource::Microphone);
  publish(*bob.room, LocalTrack(media_->camera), TrackSource::Camera);
  CallStats s;
  ASSERT_TRUE(eventually([&] { return s = stats(), s.participants.size() == 1 && s.participants[0].tracks.size() == 2; }))
      << describe(s);
  const auto& entry = s.participants[0];
  EXPECT_EQ(entry.identity, "bob");
  std::set<std::string> sources;
  for (const auto& t : entry.tracks) {
    sources.insert(t.source);
    EXPECT_FALSE(t.subscribed) << t.source;
  }
  EXPECT_EQ(sources, (std::set<std::string>{"microphone", "camera"}));
  // Nothing of him is held: no sound figures and no video entry.
  EXPECT_FALSE(entry.bytes || entry.packets_received || entry.samples || entry.jitter_ms);
  EXPECT_TRUE(s.videos.empty()) << describe(s);
}

// The statistics target's lines with the time they were written, for as long as one lives. A
// failed test shows them.
class VideoStatsLines : public zorv_test::LogLines {
 public:
  using Line = zorv_test::LogLine;
  VideoStatsLines() : zorv_test::LogLines({"zorv_video_stats"}, spdlog::level::info) {}
  ~VideoStatsLines() {
    if (::testing::Test::HasFailure())
      for (const auto& line : lines()) ADD_FAILURE() << line.text;
  }
};

struct OutLine {
  std::chrono::system_clock::time_point at;
  unsigned fps;
  unsigned kbps;
  bool sized;           // the layer has sent a picture: its record has a frame size
  std::string limited;  // what the sender said limited it then
};

// The out lines of room "a", one group per tick. A tick writes the lines of our videos and then
// those of the others' tracks, so a run of out lines is one tick's, however close the ticks came
// (an interval that fell behind delivers the ticks it missed back to back). The last group may
// still be being written.
std::vector<std::vector<OutLine>> out_ticks(const std::vector<VideoStatsLines::Line>& lines) {
  static const std::regex out(R"(^a out (\d+)x\d+ \S* fps=(\d+) kbps=(\d+) .* limited=(\w+) )");
  std::vector<std::vector<OutLine>> ticks;
  bool in_run = false;
  for (const auto& line : lines) {
    if (!line.text.starts_with("a ")) continue;
    std::smatch m;
    if (!std::regex_search(line.text, m, out)) {
      in_run = false;
      continue;
    }
    if (!in_run) ticks.emplace_back();
    in_run = true;
    ticks.back().push_back({line.at, static_cast<unsigned>(std::stoul(m[2])), static_cast<unsigned>(std::stoul(m[3])),
                            m[1] != "0", m[4]});
  }
  return ticks;
}

TEST_F(CallStatsLive, WithVideoStatsAThreeLayerCameraWritesThreeSaneLinesATick) {
  setenv("ZORV_VIDEO_STATS", "", 1);  // present, even empty
  zorv_rt::env_cache_clear_for_testing();
  start_session();  // sets the loggers' levels from the filter: the target is turned on after
  VideoStatsLines sink;
  connect();
  bob_sends();
  camera_on();
  std::vector<double> most;
  ASSERT_TRUE(eventually([&] { return most = camera_layer_rates(), most.size() == 3; }, 10s)) << most.size();

  // Each layer's line compares it with its own previous line: every tick has three lines, each
  // with no more frames than its layer may send between the two ticks' figures (one more for a
  // frame counted at the edge), and a rate that never jumps to a layer's totals. Every layer's
  // bytes grow over the ticks, unless the sender holds it back (below).
  // (Compared with another layer's record, the smallest layer would show no growth at all and
  // the largest the difference of two totals.) A tick's figures are taken before its lines are
  // written, however long that takes, and after the tick before has written its own: the time
  // between two ticks' figures is at most the time since the lines of the tick before the
  // previous one.
  const auto sane = [&](const std::vector<OutLine>& tick, const std::vector<OutLine>& before,
                        const std::vector<OutLine>& earlier) {
    if (tick.size() != 3 || before.size() != 3) return false;
    for (size_t layer = 0; layer < 3; ++layer) {
      const double seconds = std::chrono::duration<double>(tick[layer].at - earlier.back().at).count();
      if (tick[layer].fps > most[layer] * seconds + 1 || tick[layer].kbps >= 5000) return false;
    }
    return true;
  };
  // A layer the line's estimate (or the processor) holds back sends nothing for as long as that
  // lasts, which on a busy machine can be longer than this test waits: one whose every line has
  // no picture size yet and says what limited the sender has nothing to compare and passes. A
  // layer that has sent a picture has to grow.
  const auto every_layer_grew_or_was_held = [](const std::vector<std::vector<OutLine>>& ticks) {
    for (size_t layer = 0; layer < 3; ++layer) {
      unsigned grew = 0;
      bool held = true;
      for (size_t i = 1; i + 1 < ticks.size(); ++i) {
        if (layer >= ticks[i].size()) continue;
        const auto& line = ticks[i][layer];
        grew += line.kbps;
        if (ticks[i].size() == 3) held = held && !line.sized && line.limited != "None";
      }
      if (grew == 0 && !held) return false;
    }
    return true;
  };
  // Before the camera's layers show, a tick has one line of no size; how many such ticks come
  // depends on how long the connect and the camera's start took. The first tick with three lines
  // counts from the camera's start, the next from it: every whole tick after those is sane.
  const auto first_whole = [](const std::vector<std::vector<OutLine>>& ticks) {
    return static_cast<size_t>(
        std::find_if(ticks.begin(), ticks.end(), [](const auto& tick) { return tick.size() == 3; }) - ticks.begin());
  };
  std::vector<std::vector<OutLine>> ticks;
  ASSERT_TRUE(eventually([&] {
    ticks = out_ticks(sink.lines());
    return ticks.size() >= first_whole(ticks) + 6 && every_layer_grew_or_was_held(ticks);
  }, 30s)) << ticks.size() << " ticks";
  for (size_t i = first_whole(ticks) + 2; i + 1 < ticks.size(); ++i)
    EXPECT_TRUE(sane(ticks[i], ticks[i - 1], ticks[i - 2])) << "tick " << i << " has " << ticks[i].size() << " lines";

  // bob's video every tick, and his voice every fifth.
  const auto written = [&](const std::string& start) {
    return eventually([&] {
      auto all = sink.lines();
      return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.text.starts_with(start); });
    }, 10s);
  };
  EXPECT_TRUE(written("a in bob "));
  EXPECT_TRUE(written("a voice bob audio/opus "));
  unsetenv("ZORV_VIDEO_STATS");
  zorv_rt::env_cache_clear_for_testing();
}

TEST_F(CallStatsLive, WithoutVideoStatsTheSessionWatchesNothing) {
  unsetenv("ZORV_VIDEO_STATS");
  zorv_rt::env_cache_clear_for_testing();
  start_session();
  VideoStatsLines sink;
  connect();
  bob_sends();
  // A watcher of our own over the same room, named otherwise, as the witness: once it has
  // written bob's video on two ticks, one the session started at the join would have written
  // his lines too.
  auto witness = rt_.spawn(watch_stats::watch_room_stats("witness", session_->room_named("a")), "witness");
  const auto lines_of = [&](const std::string& start) {
    auto all = sink.lines();
    return std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.text.starts_with(start); });
  };
  EXPECT_TRUE(eventually([&] { return lines_of("witness in bob ") >= 2; }, 10s));
  witness.abort();
  EXPECT_EQ(lines_of("a "), 0);
}

ShareSettings window_share(uint64_t window, VideoCodec codec, uint32_t frame_rate) {
  ShareSettings s;
  s.target = {ShareTarget::Kind::Window, window};
  s.bitrate = 1'000'000;
  s.frame_rate = frame_rate;
  s.height = 480;
  s.codec = codec;
  return s;
}

// Our shared screen's entry: the figures of the capture and of our own encoder in place of the
// library's, the frame rate it was asked for, and why it does not go as H.265.
TEST_F(CallStatsLive, OurSharedWindowShowsItsCaptureAndWhyItIsNotH265) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  setenv("ZORV_ENCODER", "software", 1);
  setenv("ZORV_GPU", "off", 1);  // into memory, where the capture counts the pictures it hands on
  start_session();
  connect();
  video::TestWindow window("zorv stats window", 640, 480, true);
  const auto share = [&](VideoCodec codec, uint32_t rate) {
    auto on = rt_.block_on(session_->set_screen_share("a", true, window_share(window.id(), codec, rate)));
    ASSERT_TRUE(on) << on.error();
  };
  CallStats s;
  const VideoSendStats* screen = nullptr;
  const auto sending = [&](const char* codec) {
    return eventually([&] {
      s = stats();
      screen = video_of(s, std::nullopt, "screen_share");
      return screen && screen->codec == codec && screen->bytes > 0;
    });
  };

  // Asked for as VP8 it goes as the H.264 our encoder makes, but it is not a share the session may
  // switch: nothing holds it, even alone.
  share(VideoCodec::VP8, 10);
  ASSERT_TRUE(sending("H264")) << describe(s);
  EXPECT_EQ(screen->target_framerate, 10u);
  EXPECT_FALSE(screen->hevc_held);

  // Asked for as H.264 and made by our own encoder: held, first as nobody else is here.
  ASSERT_TRUE(rt_.block_on(session_->set_screen_share("a", false, window_share(window.id(), VideoCodec::VP8, 10))));
  share(VideoCodec::H264, 10);
  ASSERT_TRUE(sending("H264")) << describe(s);
  EXPECT_EQ(screen->hevc_held, (HevcHold{HevcHold::By::Nobody, {}}));
  EXPECT_EQ(screen->target_framerate, 10u);
  // The encoder's own time per picture (published every few seconds) and the capture's rate.
  ASSERT_TRUE(eventually([&] {
    s = stats();
    screen = video_of(s, std::nullopt, "screen_share");
    const uint32_t micros = zorv_win_encoder::published_submit_time_us();
    return screen && micros != 0 && screen->encode_ms == micros / 1000.0 && screen->captured_framerate &&
           *screen->captured_framerate == video::captured_picture_rate().load();
  })) << describe(s);
  EXPECT_GT(*screen->encode_ms, 0.0);
  EXPECT_GE(*screen->captured_framerate, 1u);
  EXPECT_LE(*screen->captured_framerate, 11u);  // the window changes every 30 ms; the share takes 10 a second
  // A change of rate is what the entry asks for from then on.
  ASSERT_TRUE(rt_.block_on(session_->change_screen_share("a", window_share(window.id(), VideoCodec::H264, 5))));
  s = stats();
  screen = video_of(s, std::nullopt, "screen_share");
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->target_framerate, 5u);

  const auto held = [&](const HevcHold& want) {
    return eventually([&] {
      s = stats();
      screen = video_of(s, std::nullopt, "screen_share");
      return screen && screen->hevc_held == want;
    });
  };
  // bob comes and has not said what he reads.
  auto& bob = join_peer("bob");
  EXPECT_TRUE(held(HevcHold{HevcHold::By::Readers, {"bob"}}));
  // He reads H.265, but this library sends it only where it can read it too, and the test's
  // factory cannot: once the session has asked, the encoder side says no.
  send_data(*bob.room, "zorv.codecs", R"({"hevc":true,"red":false})");
  EXPECT_TRUE(held(HevcHold{HevcHold::By::Encoder, {}}));
  EXPECT_EQ(video::can_send_h265_if_known(), false);
  // Someone kept failing on H.265: that comes first.
  session_->own_screen().record_for_testing()->parts.hevc_failing->store(true);
  EXPECT_TRUE(held(HevcHold{HevcHold::By::Stalled, {}}));

  ASSERT_TRUE(rt_.block_on(session_->set_screen_share("a", false, window_share(window.id(), VideoCodec::H264, 5))));
  EXPECT_FALSE(video_of(stats(), std::nullopt, "screen_share"));
  unsetenv("ZORV_ENCODER");
  unsetenv("ZORV_GPU");
}

}  // namespace
}  // namespace zorv_call::session::test
