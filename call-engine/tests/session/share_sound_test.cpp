// The sound of a shared window as bob hears it: the window's program plays 660 Hz while a program
// that has nothing to do with the window plays 440 Hz, both through the test's own PulseAudio
// server; bob's "screen_share_audio" carries only the first.
#include <api/media_stream_interface.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../audio/tone.h"
#include "../audio/wait_until.h"
#include "share_live_fixture.h"
#include "zorv_platform/audio/testing/pulse_daemon.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::track::TrackSource;
using zorv_platform::audio::testing::PulseDaemon;
using zorv_call::testing::amplitude_near;

// A share of `window` with its sound.
ShareSettings window_with_sound(uint64_t window) {
  ShareSettings s;
  s.target = {ShareTarget::Kind::Window, window};
  s.bitrate = 1'000'000;
  s.frame_rate = 10;
  s.height = 360;
  s.sound = true;
  return s;
}

// What bob hears of one track, one channel.
class Heard : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    if (bits != 16 || channels == 0) return;
    const auto* s = static_cast<const int16_t*>(data);
    std::lock_guard lock(mutex_);
    rate_ = rate;
    for (size_t i = 0; i < frames; ++i) samples_.push_back(s[i * channels]);
  }
  // The last `count` samples, once there are so many past a loud one.
  std::vector<int16_t> last(size_t count) {
    std::lock_guard lock(mutex_);
    if (samples_.size() < count) return {};
    return {samples_.end() - static_cast<std::ptrdiff_t>(count), samples_.end()};
  }
  int rate() {
    std::lock_guard lock(mutex_);
    return rate_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  int rate_ = 48000;
};

class ShareSoundLive : public ShareLive {
 public:
  void SetUp() override { setenv("ZORV_SHARE", "test", 1); }
  void TearDown() override {
    PulseDaemon::end_child(window_owner_);
    ShareLive::TearDown();
  }

  std::string tone_file(const std::string& name, double freq, double seconds) {
    auto path = (daemon_.dir() / name).string();
    auto t = zorv_call::testing::tone(freq, 0.4, 48000, static_cast<size_t>(48000 * seconds), 0, 2);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size() * 2));
    return path;
  }
  static std::string paplay(const std::string& file) {
    return "paplay --raw --rate=48000 --channels=2 --format=s16le " + file;
  }

  // A window of a program of its own that plays `file`; its X id.
  std::optional<uint64_t> sounding_window(const std::string& file) {
    const auto id_file = daemon_.dir() / "window-id";
    window_owner_ = PulseDaemon::spawn(std::string(ZORV_SOUNDING_WINDOW) + " " + id_file.string() +
                                       " 'A tone' '" + paplay(file) + "'");
    if (!zorv_call::testing::wait_until([&] { return std::filesystem::exists(id_file); })) return std::nullopt;
    uint64_t id = 0;
    std::ifstream(id_file) >> id;
    return id;
  }

  PulseDaemon daemon_;
  pid_t window_owner_ = -1;
};

TEST_F(ShareSoundLive, BobHearsTheSharedWindowsProgramAndNotAnother) {
  session_joins("r");
  auto& bob = peer_joins("bob");
  auto window = sounding_window(tone_file("window.raw", 660, 20));
  ASSERT_TRUE(window);
  // Not started by the window's program: an orphan of a shell of ours.
  PulseDaemon::run("(" + paplay(tone_file("other.raw", 440, 20)) + " >/dev/null 2>&1 &)");

  auto settings = window_with_sound(*window);
  auto started = rt_.block_on(session->set_screen_share("r", true, settings));
  ASSERT_TRUE(started) << started.error();
  const auto sound_sid = session->own_screen().record_for_testing().value_or(ScreenShareRecord{}).sound_sid;
  ASSERT_TRUE(sound_sid) << "the share went without its sound";

  std::optional<livekit::room::RemoteTrackPublication> sound;
  ASSERT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
    if (!s || s->publication.source() != TrackSource::ScreenShareAudio) return false;
    sound = s->publication;
    return true;
  }));
  EXPECT_EQ(sound->name(), "screen_share_audio");
  auto track = sound->track();
  ASSERT_TRUE(track);
  auto* audio = static_cast<webrtc::AudioTrackInterface*>(track->inner()->rtc_track->rtc_track());
  Heard heard;
  audio->AddSink(&heard);
  // Two seconds of sound once it is loud, well inside the twenty the players play.
  std::vector<int16_t> part;
  EXPECT_TRUE(zorv_call::testing::wait_until([&] {
    part = heard.last(static_cast<size_t>(heard.rate()) * 2);
    return !part.empty() && amplitude_near(part, 660, heard.rate()) > 0.2;
  }, 15s));
  audio->RemoveSink(&heard);
  ASSERT_FALSE(part.empty());
  EXPECT_GT(amplitude_near(part, 660, heard.rate()), 0.2);
  EXPECT_LT(amplitude_near(part, 440, heard.rate()), 0.02);
}

TEST_F(ShareSoundLive, TogglingTheSoundGivesANewSoundTrackAndAFrameRateChangeKeepsBoth) {
  session_joins("r");
  auto window = sounding_window(tone_file("window.raw", 660, 20));
  ASSERT_TRUE(window);
  auto settings = window_with_sound(*window);
  ASSERT_TRUE(rt_.block_on(session->set_screen_share("r", true, settings)));
  struct Sids {
    std::string video;
    std::optional<std::string> sound;
  };
  auto sids = [&] {
    const auto share = session->own_screen().record_for_testing();
    return Sids{share->sid, share->sound_sid};
  };
  // The sound tracks the server holds for alice.
  auto sound_tracks = [&] {
    std::vector<std::string> out;
    for (const auto& t : alice_tracks())
      if (t.source == livekit_protocol::TrackSource::ScreenShareAudio) out.push_back(t.sid);
    return out;
  };
  const auto first = sids();
  ASSERT_TRUE(first.sound);
  (void)events_now();

  auto change = [&](uint32_t frame_rate, bool sound) {
    auto next = settings;
    next.frame_rate = frame_rate;
    next.sound = sound;
    auto changed = rt_.block_on(session->change_screen_share("r", next));
    ASSERT_TRUE(changed) << changed.error();
  };
  change(5, true);
  EXPECT_EQ(sids().video, first.video);
  EXPECT_EQ(sids().sound, first.sound);

  change(5, false);
  EXPECT_EQ(sids().video, first.video);
  EXPECT_FALSE(sids().sound);
  EXPECT_TRUE(eventually([&] { return sound_tracks().empty(); }));

  change(5, true);
  const auto again = sids();
  EXPECT_EQ(again.video, first.video);
  ASSERT_TRUE(again.sound);
  EXPECT_NE(*again.sound, *first.sound);
  EXPECT_TRUE(eventually([&] { return sound_tracks() == std::vector<std::string>{*again.sound}; }));
  EXPECT_TRUE(of_kind<event::ScreenShare>(events_now()).empty());  // the share itself went on
}

}  // namespace
}  // namespace zorv_call::session::test
